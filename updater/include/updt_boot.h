/* Install of the boot images into the boot partition mounted on
 * /tmp/bootmnt: marking the rows the patch brings, their backup in
 * yarvb@ckup under the volume, the copy with a rebuilt checksum.yarv, and
 * the restore after a failed install or verification. */
#ifndef UPDT_BOOT_H
#define UPDT_BOOT_H

#include <stdint.h>

#include "updt_patchinfo.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_BOOT_BACKUP_DIR "yarvb@ckup"
#define UPDT_CHECKSUM_FILE "checksum.yarv"
#define UPDT_CHECKSUM_TMP "/tmp/checksum.yarv.tmp"
/* Beside UPDT_BOOT_BACKUP_DIR, root's only: an install that the backup
 * guards is under way. */
#define UPDT_BOOT_INSTALL_MARK "yarvb@ckup.installing"

/* Sets fneedupdate on the rows whose file the patch (the current
 * directory) holds. -1 at the first required row it lacks, or a file that
 * cannot be examined; the rows after it are untouched. */
int YARVBootInitPatch(PATCHINFO *rgRows, int32_t cRows);

/* Copies the boot partition's files of the marked rows into yarvb@ckup;
 * every row's earlier backup goes first, so what is there is this run's.
 * An earlier backup that passes its own checksum.yarv stays instead when
 * UPDT_BOOT_INSTALL_MARK shows an install cut short. Then (re)makes that
 * mark, durably. -1 when the directory cannot be made, a required row not
 * copied or the mark not made. */
int YARVBootBackupPatch(PATCHINFO *rgRows, int32_t cRows);

/* Copies the marked rows' files onto the boot partition under their part
 * names and, unless fSmallUpdate, rebuilds its checksum.yarv from the
 * patch's lines of those names; then syncs. 0; -1 when a step fails; the
 * version reader's error number when a VERSION file cannot be read. */
int YARVBootInstallPatch(PATCHINFO *rgRows, int32_t cRows, int32_t fSmallUpdate);

/* Puts each marked row's backup back, or removes the row's file when this
 * run made none. Every row is tried; -1 when any failed. The install mark
 * is made first when it is not there, and goes when no row failed. */
int YARVBootRestorePatch(PATCHINFO *rgRows, int32_t cRows);

/* The installed files are verified (or, where the run checks nothing, in
 * place): the install mark goes, durably. 0, or -1 when it stays. */
int YARVBootInstallConfirmed(void);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
