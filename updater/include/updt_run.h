/* The update itself: the check of the patch, the flash stage of the boot
 * layout, the system files, and on failure the rollback; the clean-up and
 * the final progress record always close it. */
#ifndef UPDT_RUN_H
#define UPDT_RUN_H

#include "updt_state.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Error numbers of the run that no other stage hands out. */
#define UPDT_ERR_CWD 1          /* the current directory cannot be opened */
#define UPDT_ERR_RETURN_DIR 2   /* the clean-up cannot return to it */
#define UPDT_ERR_PATCH_DIR 3    /* the patch directory cannot be entered or named */
#define UPDT_ERR_SMALL_UNIQUE 12
#define UPDT_ERR_BACKUP 15
#define UPDT_ERR_INSTALL 16
#define UPDT_ERR_FIS 18
#define UPDT_ERR_INIT 19
#define UPDT_ERR_FLASH_WRITE 20
#define UPDT_ERR_VERIFY 21
#define UPDT_ERR_MTD_BUFFER 23

/* The platform call that allocates (1) and releases (0) the MTD driver's
 * buffer; ENOSYS: a kernel without it, which needs none. */
#define UPDT_MTD_BUFFER_SYSCALL 405

#define UPDT_NO_FLASH_MARKER "noflashupdate"
#define UPDT_BOOTLOADER_SCRIPT "uboot_do_upd.sh"
#define UPDT_EMMC_BOOT_DEVICE "/dev/sda4"
#define UPDT_UPGRADE_ENTRY "yox-upgrade"

/* Runs the update from the patch directory that szArgv0 names. The error
 * number (0 on success) is the exit status. */
int UPDTRunUpdate(const char *szArgv0, const UPDT_RUN_FLAGS *pFlags);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
