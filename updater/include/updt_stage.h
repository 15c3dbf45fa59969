/* The system-file stage of the update: the System Migration copy of the
 * patch files on the system partition, the system archive (extracted or
 * moved) with its checksum line, and the packages, all staged on the data
 * volume for the next boot. */
#ifndef UPDT_STAGE_H
#define UPDT_STAGE_H

#include "updt_version.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Errors of the stage, both with the stage letter C and the rollback. */
#define UPDT_ERR_STAGE_ARCHIVE 26   /* the archive step failed; staged files already removed */
#define UPDT_ERR_STAGE_MIGRATION 61 /* the System Migration copy failed on a dual-head model */

/* Names staged on the volume (gszVolumePath). */
#define UPDT_STAGE_MIGRATION_DIR "/tmpRoot/.yarv/patch"
#define UPDT_STAGE_TAR "YarvUpgrade.tar"
#define UPDT_STAGE_TGZ "YarvUpgrade.tar.gz"
#define UPDT_STAGE_PACKAGES "YarvUpgradePackages"
#define UPDT_STAGE_INDEXDB "YarvUpgradeIndexdb.txz"
#define UPDT_STAGE_HDPACK "YarvUpgradeYarvhdpackImg.txz"

/* Runs in the patch directory (gszUpdaterDir) and stages onto
 * gszVolumePath; pPatchInfo gives the four extracted sizes, fExtract is
 * -x (extract, never move). 0, UPDT_ERR_STAGE_ARCHIVE or
 * UPDT_ERR_STAGE_MIGRATION. Writes the C records between the run's C:0
 * and C:100. */
int UPDTStageSystemFiles(const UPDT_PATCH_INFO *pPatchInfo, int fExtract);

/* Removes the five staged names from gszVolumePath, each when present;
 * the volume's checksum.yarv stays. Failures are only logged. */
void UPDTRemoveUpgradeFiles(void);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
