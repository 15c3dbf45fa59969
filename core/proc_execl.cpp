#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "internal/proc_child.h"
#include "ylibc_credentials.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

// The child's end: the vector is the path and the arguments; a program
// that does not run ends the child with 255.
[[noreturn]] void RunProgram(const char *szPath, unsigned int flags, va_list args)
{
    char **rgszArgv = ycore::ArgvFromList(szPath, args);
    if (rgszArgv == nullptr)
        _exit(255);
    if ((flags & PROC_FLAG_RUN_AS_OWNER) && !SwitchCredentialsByExecutable(szPath, 1))
        _exit(255);
    execv(szPath, rgszArgv);
    _exit(255);
}

} // namespace

int YLIBCProcExecl(const char *szPath, unsigned int flags, ...)
{
    // A child that is never a zombie cannot be waited for: its status would
    // be lost (an ignored SIGCHLD survives exec from whoever started us).
    struct sigaction saFound;
    sigaction(SIGCHLD, nullptr, &saFound);
    const bool fIgnored = !(saFound.sa_flags & SA_SIGINFO) && saFound.sa_handler == SIG_IGN;
    const bool fNoWait = !fIgnored && (saFound.sa_flags & SA_NOCLDWAIT);
    if (fIgnored || fNoWait) {
        struct sigaction sa = saFound;
        if (fIgnored)
            sa.sa_handler = SIG_DFL;
        sa.sa_flags &= ~SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
    }

    int ret;
    int pid = YLIBCProcFork(flags);
    if (pid == 0) {
        va_list args;
        va_start(args, flags);
        RunProgram(szPath, flags, args);
    }
    if (pid < 0) {
        ret = -1;
    } else if (flags & PROC_FLAG_DAEMON) {
        ret = 0; // the program runs on in the grandchild
    } else {
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0)
            ret = errno == ECHILD ? 0 : -1;
        else if (WIFSIGNALED(status))
            ret = -1;
        else
            ret = WEXITSTATUS(status);
    }

    if (fIgnored) {
        sigaction(SIGCHLD, &saFound, nullptr);
    } else if (fNoWait) {
        struct sigaction sa;
        sigaction(SIGCHLD, nullptr, &sa);
        sa.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
    }
    if (ret == -1)
        YLIBC_ERROR_SET(ERR_FAILED);
    return ret;
}

int YLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4)
{
    return YLIBCProcExecl(szPath, 0xbb, szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}
