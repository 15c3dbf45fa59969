/* The boot partition of a USB-boot system: the boot-medium test, the
 * system-wide lock of /dev/yarvboot2 and its mount on /tmp/bootmnt. */
#ifndef YARV_BOOT_H
#define YARV_BOOT_H

#include <stdint.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Non-zero decimal integer: the system booted from USB. */
#define SZF_SYS_HAS_DYN_MODULE "/proc/sys/kernel/yarv_dyn_module"
/* The kernel's count of running installations ("1" raises, "0" lowers). */
#define SZF_SYS_INSTALL_FLAG "/proc/sys/kernel/yarv_install_flag"

#define YARV_BOOT_SEM_KEY 0x09335808
#define SZ_BOOT_DEVICE "/dev/yarvboot2"
#define SZ_BOOT_MOUNT_POINT "/tmp/bootmnt"

/* 1 when the system booted from USB, else 0 (also when unreadable). */
int YARVManutilIsUSBBoot(void);

/* 1 with the semaphore identifier in *pSemId, 0 on failure. */
int YARVBootSemGet(int32_t *pSemId);
/* 1 when the boot lock was signalled, else 0. */
int YARVBootSemSignal(void);
/* Gives back what this process's unlock took: the install flag it raised,
 * then the semaphore it waited on. 0 when lowering the flag failed. */
int YARVBootLockRelease(void);

/* Makes SZ_BOOT_MOUNT_POINT a directory of root's (mode 0777 less the
 * umask when made), which in a sticky /tmp of root's no other user can move
 * or replace, so that a mount through that path cannot be sent elsewhere.
 * Whatever else stands there (a link, a file, another user's directory) is
 * removed first. 0, or -1 with errno when that cannot be done. */
int YARVBootMountPointMake(void);

/* fUnlock 1: take the lock and mount szDevPath (NULL: /dev/yarvboot2) on
 * /tmp/bootmnt, 0 or -1. Any other value: unmount and release, always 0. */
int YARVBootPartitionLockSet(const char *szDevPath, int32_t fUnlock);
int YARVBootPartitionUnlock(void);
int YARVBootPartitionLock(void);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
