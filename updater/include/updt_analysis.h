/* Whether the patch in the patch directory may be installed on this
 * system, and the mount of the system partition on /tmpRoot that the disk
 * check, the update and the System Migration copy share. */
#ifndef UPDT_ANALYSIS_H
#define UPDT_ANALYSIS_H

#include <stdint.h>

#include "updt_version.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Error numbers of the analysis (the updater's exit status). */
#define UPDT_ERR_MOUNT_ROOT 5     /* the system partition cannot be mounted on /tmpRoot */
#define UPDT_ERR_BUILD 10         /* the patch's build is not newer than the system's */
#define UPDT_ERR_UNIQUE 12        /* the platform identities differ */
#define UPDT_ERR_MAJOR 13         /* a major version below 2, or no memory */
#define UPDT_ERR_SPACE 16         /* system partition or volume too small */
#define UPDT_ERR_UPGRADE_FIRST 20 /* minimum build or incompatible packages */

#define UPDT_ROOT_MOUNT_PATH "/tmpRoot"

/* The incompatible packages: rows of (directory under /var/packages,
 * display name), UPDT_INCOMPATIBLE_PACKAGE_COUNT of them in order, then a
 * row of two NULLs. The last row also adds the warning to the message. */
#define UPDT_INCOMPATIBLE_PACKAGE_COUNT 13
extern const char *const UpdtIncompatiblePackageList[UPDT_INCOMPATIBLE_PACKAGE_COUNT + 1][2];

/* The error number of the analysis, 0 when the patch is accepted; the
 * patch record is zeroed and filled. On a network install /tmpRoot is
 * unmounted before every return. */
int UPDTAnalyzePatch(int fNetworkInstall, UPDT_PATCH_INFO *pPatchInfo);

/* 0 when the patch may replace that system, else -1 with *pErr set to 13,
 * 20 or 10. fDisk: pSysInfo is the system installed on the disk. NULL
 * arguments: -1, *pErr untouched. */
int UPDTCheckVersion(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, int fNetworkInstall,
                     int fDisk, int *pErr);

/* 1 when the system partition holds llSizeKB plus the margin, else 0. */
int UPDTIsSysPartitionSufficient(int64_t llSizeKB);

/* 1 when partition 1 of /dev/sda with that many sectors can be resized. */
int UPDTIsSysPartitionResizable(int64_t llSectors);

/* 0 when szDevPath is mounted on /tmpRoot (also when it already was),
 * else the failing command's status: its exit status, 128 + the signal
 * that ended it, or 255 when it could not be run. */
int UPDTMountRootPartition(const char *szDevPath);

/* The status of "/bin/umount -f" (network install) or "/bin/umount -R"
 * of szPath, judged as above. */
int UPDTUmount(const char *szPath);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
