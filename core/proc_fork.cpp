#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/child_status.h"
#include "internal/holders.h"
#include "internal/proc_child.h"
#include "internal/ylog.h"
#include "ylibc_error.h"
#include "ylibc_lock_table.h"
#include "ylibc_proc.h"

namespace {

void KeepOnlyPath()
{
    const char *szPath = getenv("PATH");
    ycore::MallocPtr<char> path(szPath != nullptr ? strdup(szPath) : nullptr);
    clearenv();
    if (path)
        setenv("PATH", path.get(), 1);
}

// Every descriptor from 3 to the open-file limit less one; one request
// where the kernel has it, instead of a million closes under a high limit.
void CloseFrom3()
{
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 3)
        return;
    if (close_range(3, static_cast<unsigned>(limit - 1), 0) == 0)
        return;
    for (long fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

} // namespace

int YLIBCProcFork(unsigned int flags)
{
    // Buffered output would otherwise be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        YLIBC_ERROR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0) {
        if (!(flags & PROC_FLAG_DAEMON))
            return pid;
        int status = 0;
        if (!ycore::WaitForChild(pid, &status))
            return errno == ECHILD ? 1 : -1;
        // A killed intermediate child has exit code bits of 0 as well.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
    }

    if (flags & PROC_FLAG_RESET_PRIORITY)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FLAG_CLEAN_ENV)
        KeepOnlyPath();
    if (flags & (PROC_FLAG_CLOSE_LOCKS | PROC_FLAG_CLOSE_FDS))
        YLIBCFileLockTableRelease();
    if (flags & PROC_FLAG_NULL_STDIO)
        ycore::NullStdio();
    if (flags & PROC_FLAG_CLOSE_FDS)
        CloseFrom3();
    if (flags & PROC_FLAG_DAEMON) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            YLOG("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (grandchild > 0)
            _exit(0);
        usleep(1);
    }
    if (flags & PROC_FLAG_SETSID)
        setsid();
    if (flags & PROC_FLAG_CHDIR_ROOT)
        (void)!chdir("/"); // "/" is always there; nobody to report to
    return 0;
}
