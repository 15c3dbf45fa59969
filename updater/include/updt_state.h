/* State of one updater run that several stages read: the variables that
 * start-up, the command line and the update set, and the run flags that
 * main keeps for the task it chooses. */
#ifndef UPDT_STATE_H
#define UPDT_STATE_H

#include <stdint.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_DEFAULT_VOLUME_PATH "/volume1"
#define UPDT_DEFAULT_LANGUAGE "enu"

/* 1: the model boots from eMMC (support_emmc_boot is "yes"). */
extern int gSupportEmmcBoot;
/* 1: /initrd is absent. */
extern int gIsNetworkInstall;
/* 1: -g. */
extern int gIsGroupUpdate;
/* Data volume of the staged files and boot-file backups; -d: the patch
 * directory to check. */
extern char gszVolumePath[32];
/* Language code of the pre-check's texts. */
extern char gszLanguage[8];
/* argv[0] for the pre-check, which finds its texts beside it. */
extern char gszUpdaterPath[1024];
/* Absolute patch directory, the current directory during the update. */
extern char gszUpdaterDir[256];
/* The MTD device of the FIS directory ("/dev/mtd5"); empty on USB boot. */
extern char gszDevMtdPartition[16];

/* Kept by main for the run; filled by the command line. */
typedef struct {
    int32_t fUSBBoot;         /* YARVManutilIsUSBBoot answered 1 */
    int32_t fSmallUpdate;     /* -r */
    int32_t fExtract;         /* -x: extract the system archive, never move it */
    int32_t fEndLetterS;      /* -s: end a successful update with S, not R */
    int32_t fPreCheck;        /* -p */
    int32_t fPreHook;         /* -k pre */
    int32_t fPostHook;        /* -k post */
    int32_t fDiskCheck;       /* -d */
    int32_t fRecoveryCheck;   /* -a */
    char szRecoveryRoot[32];  /* -a's root directory */
} UPDT_RUN_FLAGS;

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
