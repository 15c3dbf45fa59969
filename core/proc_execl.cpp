/*
 * Runs a program with a NULL-ended argument list and returns its exit code. Child status is kept
 * from before the fork until after the wait, and restored on every path. On a daemon fork it
 * returns as soon as the intermediate child has ended.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "internal/child_status.h"
#include "internal/proc_child.h"
#include "ylibc_credentials.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

// The child's end: the vector is the path and the arguments; a program
// that does not run ends the child with 255.
[[noreturn]] void RunProgram(const char *szPath, unsigned int flags, va_list args)
{
    // The argument vector is built after the fork, so the parent allocates nothing. Exec failure
    // and a program exiting 255 look the same to the parent.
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
    const ycore::SigchldFound found = ycore::KeepChildStatus();

    int ret;
    int pid = YLIBCProcFork(flags);
    if (pid == 0) {
        va_list args;
        va_start(args, flags);
        // RunProgram never returns, so the child needs no va_end.
        RunProgram(szPath, flags, args);
    }
    if (pid < 0) {
        ret = -1;
    } else if (flags & PROC_FLAG_DAEMON) {
        ret = 0; // the program runs on in the grandchild
    } else {
        int status = 0;
        // ECHILD means the child was reaped elsewhere. Its code is unknown and is reported as 0.
        if (!ycore::WaitForChild(pid, &status))
            ret = errno == ECHILD ? 0 : -1;
        else if (WIFSIGNALED(status))
            ret = -1;
        else
            ret = WEXITSTATUS(status);
    }

    ycore::RestoreSigchld(found);
    // Only fork failure, a lost wait or death by a signal give -1. Exit codes run from 0 to 255.
    if (ret == -1)
        YLIBC_ERROR_SET(ERR_FAILED);
    return ret;
}

int YLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4)
{
    // The trailing null ends the variable argument list even when all four arguments are given.
    return YLIBCProcExecl(szPath, 0xbb, szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}
