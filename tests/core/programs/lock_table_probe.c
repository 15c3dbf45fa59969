/* A C program linked against the core library's archive as a device
 * program would be: it calls only the routines named below, so whatever
 * runs before main comes from the objects those calls pull in.
 *
 * Built twice: as it is, and with YOX_TAKE_ALL_KEYS, where a pre-init
 * function takes every thread key before the library's constructors run. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ylibc_error.h"
#include "ylibc_lock_table.h"

#ifdef YOX_TAKE_ALL_KEYS
static int gfOwnKeyZero;
static int gKeysTaken;

static void TakeAllKeys(int argc, char **argv, char **envp)
{
    pthread_key_t key;
    (void)argc;
    (void)argv;
    (void)envp;
    while (pthread_key_create(&key, NULL) == 0) {
        ++gKeysTaken;
        if (key == 0)
            gfOwnKeyZero = 1;
    }
}
__attribute__((section(".preinit_array"), used)) static void (*const gpTakeAllKeys)(int, char **, char **) =
    TakeAllKeys;
#endif

/* Forks; the child answers whether fd is still open there. */
static const char *ChildSeesOpen(int fd)
{
    pid_t pid;
    int status = 0;
    fflush(NULL);
    pid = fork();
    if (pid == 0)
        _exit(fcntl(fd, F_GETFD) != -1 ? 0 : 1);
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "fork failed";
    return WEXITSTATUS(status) == 0 ? "open" : "closed";
}

int main(void)
{
    int rgFd[2];
    FILE *fp;
    LOCK_TABLE_ENTRY *pTable;
    if (pipe(rgFd) != 0 || (fp = fdopen(rgFd[1], "w")) == NULL)
        return 2;
#ifdef YOX_TAKE_ALL_KEYS
    {
        /* Another library's data under key 0, the key's value when it was
         * never created: taken for a table, its stream would be closed. */
        static LOCK_TABLE_ENTRY rgForeign[LOCK_TABLE_ROWS + 1];
        rgForeign[0].fp = fp;
        rgForeign[0].lockId = 0x800;
        printf("keys taken: %s\n", gKeysTaken > 0 ? "yes" : "no");
        printf("key 0 ours: %s\n", gfOwnKeyZero ? "yes" : "no");
        if (gfOwnKeyZero)
            pthread_setspecific(0, rgForeign);
        pTable = YLIBCFileLockTableGet();
        printf("get: %s 0x%04X\n", pTable == NULL ? "null" : "table", (unsigned)YLIBCErrorGet());
        printf("release: %d\n", YLIBCFileLockTableRelease());
        printf("foreign stream in a child: %s\n", ChildSeesOpen(rgFd[1]));
        printf("foreign stream here: %s\n", rgForeign[0].fp == fp && fcntl(rgFd[1], F_GETFD) != -1 ? "open" : "closed");
    }
#else
    pTable = YLIBCFileLockTableGet();
    if (pTable == NULL)
        return 3;
    pTable[3].fp = fp;
    printf("stream in a child: %s\n", ChildSeesOpen(rgFd[1]));
    printf("stream here: %s\n", fcntl(rgFd[1], F_GETFD) != -1 ? "open" : "closed");
#endif
    return 0;
}
