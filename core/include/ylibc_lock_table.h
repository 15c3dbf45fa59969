/* The per-thread table of the system's named lock files. */
#ifndef YLIBC_LOCK_TABLE_H
#define YLIBC_LOCK_TABLE_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define LOCK_YARVINFO      0x800u
#define LOCK_PW            0x10u
#define LOCK_GR            0x20u
#define LOCK_RC            0x80u
#define LOCK_HOST          0x100u
#define LOCK_SMB           0x40u
#define LOCK_EXPORTS       0x200u
#define LOCK_NW            0x400u
#define LOCK_APPLE         0x1000u
#define LOCK_SNMP          0x2000u
#define LOCK_WIN           0x4000u
#define LOCK_TAPEBKP       0x8000u
#define LOCK_CONNECT       0x10000u
#define LOCK_USBIDMAP      0x20000u
#define LOCK_DUSERUID      0x40000u
#define LOCK_DUSERGID      0x80000u
#define LOCK_FSTAB         0x100000u
#define LOCK_HOTSWAP       0x200000u
#define LOCK_SPACE         0x400000u
#define LOCK_TTYS1         0x800000u
#define LOCK_SRVMGR        0x1000000u
#define LOCK_YARVMOUNT     0x2000000u
#define LOCK_LUNBKPTASK    0x4000000u
#define LOCK_LUNBKP_ENV    0x8000000u
#define LOCK_PKG           0x10000000u
#define LOCK_FTP_CURRLOG   0x20000000u
#define LOCK_SSHD_REFERNCE 0x40000000u
#define LOCK_SFTP_CURRLOG  0x80000000u

/* The lock files' rows, then a terminating row (path "", id 0). */
#define LOCK_TABLE_ROWS 28

typedef struct _LOCK_TABLE_ENTRY {
    FILE *fp;           /* null while the thread does not have the file open */
    const char *szPath;
    uint32_t lockId;    /* one bit; 0 only in the terminating row */
    int32_t hold;       /* cleared by YLIBCFileLockTableRelease and in a forked child */
    int32_t state;      /* cleared in a forked child */
} LOCK_TABLE_ENTRY;

extern pthread_key_t gLockTableKey;

/* Runs before main, after YLIBCProcPopenInit. */
void YLIBCFileLockTableInit(void);
/* The calling thread's table (built on first use), or null. */
LOCK_TABLE_ENTRY *YLIBCFileLockTableGet(void);
/* Closes the calling thread's open lock-file streams: 0, or -1. */
int YLIBCFileLockTableRelease(void);
void YLIBCFileLockTableAtforkChild(void);
void YLIBCFileLockTableFree(LOCK_TABLE_ENTRY *pTable);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
