/*
 * Signal 0 only probes: the result is 1 when the process exists, even one this process may not
 * signal.
 */
#include <signal.h>

#include <cerrno>

#include "ylibc_proc.h"

int YLIBCProcAlive(pid_t pid)
{
    if (kill(pid, 0) == 0)
        return 1;
    return errno == EPERM ? 1 : 0; // someone else's process
}
