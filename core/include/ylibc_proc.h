/* Child processes and pipe streams of the core library. */
#ifndef YLIBC_PROC_H
#define YLIBC_PROC_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* The fork flag word of YLIBCProcFork and YLIBCProcExecl. */
#define PROC_FLAG_NULL_STDIO     0x1u   /* child: 0, 1 and 2 on /dev/null */
#define PROC_FLAG_CLOSE_LOCKS    0x2u   /* child: closes the thread's lock-file streams */
#define PROC_FLAG_CLOSE_FDS      0x4u   /* child: as 0x2, then every descriptor from 3 up */
#define PROC_FLAG_CLEAN_ENV      0x8u   /* child: empty environment but for PATH */
#define PROC_FLAG_CHDIR_ROOT     0x10u  /* child: directory "/" */
#define PROC_FLAG_SETSID         0x20u  /* child: new session */
#define PROC_FLAG_DAEMON         0x40u  /* the program runs in a grandchild, not waited for */
#define PROC_FLAG_RESET_PRIORITY 0x80u  /* child: nice value 0 */
#define PROC_FLAG_RUN_AS_OWNER   0x100u /* YLIBCProcExecl only: the executable owner's credentials */

/* One open pipe stream. */
typedef struct _POPEN_ENTRY {
    FILE *fp;
    int32_t pid;
    struct _POPEN_ENTRY *next;
} POPEN_ENTRY;

/* Every open pipe stream, newest first, guarded by gPopenLock (0 free, 1 held). */
extern POPEN_ENTRY *gPopenList;
extern int32_t gPopenLock;

/* Parent: the child's id (1 with PROC_FLAG_DAEMON once the intermediate child
 * ended well); child: 0; -1 on failure (0x9700 when fork fails). */
int YLIBCProcFork(unsigned int flags);
/* Runs szPath with the arguments (a null ends them) in a child prepared by
 * the flag word and waits for it: its exit status 0 to 255, or -1 (0x2A00). */
int YLIBCProcExecl(const char *szPath, unsigned int flags, ...);
/* YLIBCProcExecl with the flag word 0xbb; a null argument ends the list. */
int YLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4);
/* fork() with the child's 0, 1 and 2 on /dev/null; streams are not flushed. */
int YLIBCProcForkCloseIO(void);

/* A stream to the program's output (mode "r", with B: standard error too,
 * with E: standard error only) or input ("w"); "e" keeps close-on-exec,
 * "p" runs the program as the executable's owner. Null on failure. */
FILE *YLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[]);
/* The vector is szPath followed by the arguments; a null ends them. */
FILE *YLIBCProcPopen(const char *szPath, const char *szMode, ...);
/* The child's raw wait status (exit code times 256), 0 when it is no child
 * of the caller any more, -1 on failure. */
int YLIBCProcPclose(FILE *pFile);
void YLIBCProcPopenLock(void);
void YLIBCProcPopenUnlock(void);
/* Runs before main, before YLIBCFileLockTableInit. */
void YLIBCProcPopenInit(void);

/* 1 when the process exists (also another user's), else 0. */
int YLIBCProcAlive(pid_t pid);
/* The number in the file, 0 when it holds none, -1 when it cannot be opened. */
int YLIBCProcPidFileRead(const char *szPath);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
