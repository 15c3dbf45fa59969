/* A C program linked against the core library's archive that only takes
 * the pipe-stream lock: its children must be able to take it too, so the
 * object that holds the lock must bring the fork handler with it. */
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ylibc_proc.h"

int main(void)
{
    pid_t pid;
    int status = 0;
    YLIBCProcPopenLock();
    fflush(NULL);
    pid = fork();
    if (pid == 0) {
        alarm(5); /* the watchdog */
        YLIBCProcPopenLock();
        YLIBCProcPopenUnlock();
        _exit(0);
    }
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 2;
    YLIBCProcPopenUnlock();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        printf("the child took the lock\n");
    else
        printf("the child hung (status %d)\n", status);
    return 0;
}
