/* The MTD flash engine of the RedBoot models: which partitions a patch
 * rewrites and where they lie (moving erase blocks between partitions when
 * an image outgrows its own), the dump of every partition, the erase, write
 * and verification of each changed one with retries, its FIS entry, and the
 * rollback from the dumps. The routines work on gBootPartTable and
 * gBootPartCount; during an update the current directory is the patch
 * directory. */
#ifndef UPDT_FLASH_H
#define UPDT_FLASH_H

#include <stdint.h>

#include "updt_patchinfo.h"
#include "yarv_mtd.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_MTD_PART_ROWS 6
/* Six partitions and the closing pair of two NULL pointers. */
#define UPDT_MTD_DEV_MAP_PAIRS 7

#define UPDT_BOOTLOADER_FILE "RedBoot.msys"
#define UPDT_BOOTLOADER_PART "RedBoot"
#define UPDT_FIS_DIR_PART "FIS Directory"
#define UPDT_IMGBUFF_PATH "/tmp/imgbuff.tmp"
#define UPDT_FLASH_BACKUP_DIR "b@ckup"

/* Partition name to /dev/mtdN. */
typedef struct {
    const char *name;
    const char *dev;
} UPDT_MTD_DEV_MAP;

extern const PATCHINFO gMtdPartTemplate[UPDT_MTD_PART_ROWS];
extern const UPDT_MTD_DEV_MAP gMtdDevMapTemplate[UPDT_MTD_DEV_MAP_PAIRS];
/* The run's copy of the template; ends at the pair without a name. */
extern UPDT_MTD_DEV_MAP gMtdDevMap[UPDT_MTD_DEV_MAP_PAIRS];
/* Bytes of one erase block of the FIS directory's device: the unit of
 * balance and resize. */
extern uint32_t gEraseBlockSize;

/* Weighted work of the flash write: 7.7 per byte to write expected; 5 per
 * byte erased, 1 per byte written or verified done; the erase work of the
 * attempts so far. */
extern uint64_t gProgressTotal;
extern uint64_t gProgressDone;
extern uint64_t gProgressBase;

/* The device of the first map pair of that name (case ignored), a pointer
 * into the map; NULL when there is none. */
const char *SzUPDTGetDeviceByName(const char *szName);
/* Index of the first entry of that name (case ignored), or -1. */
int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *pEntries, int cEntries);
/* 1 for the partitions that never move or change size, else 0. */
int UPDTIsFixedPartition(const char *szName);

/* Fills the rows from the FIS directory and the patch files: place, image
 * length, whether to write, erase blocks to spare. 0, or -1. */
int UPDTInitPatchInfo(const FIS_DIR_ENTRY *pEntries, int cEntries);
/* Lends erase blocks to the rows whose image does not fit and re-places
 * every row that moved or changed size (marking it to be written). -1
 * when a short row finds no donor. */
int ErrUPDTAdjustPartitionSize(PATCHINFO *rgRows, int cRows);

/* Dumps every partition of the directory into b@ckup of the patch
 * directory. 0, or -1 at the first failure. */
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *pEntries, int cEntries);
/* Re-bases, erases, writes and verifies every marked row (three attempts
 * each) and rewrites its FIS entry. 0, or -1. */
int UPDTDoPatch(const FIS_DIR_ENTRY *pEntries, int cEntries);
/* Puts back, from the dumps and the directory as read before the update,
 * every partition that the last UPDTDoPatch touched. Every such row is
 * tried; -1 when any could not be restored. */
int UPDTRollBack(const FIS_DIR_ENTRY *pEntries, int cEntries);

/* Writes the whole source onto an existing destination in chunks. */
int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t cbExpected, int cbChunk);
/* 0 when every byte of the image equals the device's at the same place. */
int UPDTVerifyFile(const char *szImage, const char *szDev, int64_t cbExpected, int cbChunk);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
