// What system() returned, as the status a caller reports.
#ifndef UPDT_INTERNAL_SHELL_STATUS_H
#define UPDT_INTERNAL_SHELL_STATUS_H

#include <sys/wait.h>

namespace updt {

// A command line's exit status, or 128 + the signal that killed it (what a
// shell would show); -1 when no child could be run or waited for.
inline int ShellStatus(int status)
{
    if (status == -1)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace updt

#endif
