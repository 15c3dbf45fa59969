/*
 * Forks, and in the child sends the standard descriptors through NullStdio. The parent gets the
 * pid, or -1 with the failure only logged, not recorded in the error state.
 */
#include <unistd.h>

#include "internal/proc_child.h"
#include "internal/ylog.h"
#include "ylibc_proc.h"

int YLIBCProcForkCloseIO(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        YLOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0)
        ycore::NullStdio();
    return pid;
}
