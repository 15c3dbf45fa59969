/* The flash engine of the MSys flash: one device, /dev/mtd0, that the
 * platform's driver formats into 16 KiB units and divides into eight
 * partitions /dev/mtd0 to /dev/mtd7. The driver can only format and
 * re-partition the whole flash at once, so an image that outgrows its
 * partition re-partitions all of it, and every partition is then written
 * again, from the patch or from its dump b@ckup/mtd_<name>.
 *
 * Rows of gBootPartTable, entries and devices are matched by position:
 * row i is entry i and /dev/mtd<i>. The caller fills eight named rows
 * (names of at most 15 characters) and makes the dumps before the write. */
#ifndef UPDT_MSYS_H
#define UPDT_MSYS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include "updt_patchinfo.h"
#include "yarv_mtd.h"
#include "ylibc_layout.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_MSYS_PARTITIONS 8
#define UPDT_MSYS_UNIT 0x4000u
/* Units of the whole flash: a plan may use at most this many. */
#define UPDT_MSYS_UNITS 967

/* One partition as the driver reports it. */
typedef struct {
    uint32_t size;        /* bytes */
    uint32_t data_length; /* bytes */
} UPDT_MSYS_PART_INFO;

/* The driver's requests, all on /dev/mtd0 opened read-write. */
/* Reads UPDT_MSYS_PART_INFO[8], partition 0 first. */
#define UPDT_MSYS_IOC_GET_INFO 0x80044D1Au
/* The argument is the unit count itself, not a pointer to it. */
#define UPDT_MSYS_IOC_FORMAT 0x40044D18u
/* Points to eight unit counts (uint32_t), partition 0 first. */
#define UPDT_MSYS_IOC_PARTITION 0x40044D19u

/* Reads the eight partitions into pEntries (room for 8): name (row i's
 * part), flash_base (the sizes before it), size and data_length. 8, or
 * -1; rows 0 to 7 must all be named. */
int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *pEntries);
/* Fills the eight rows from the entries and the patch files; sets
 * gEraseBlockSize to the unit. 0, or -1 (also when the images and the
 * data of the partitions the patch does not bring exceed the flash). */
int UPDTMSysInitPatchInfo(const FIS_DIR_ENTRY *pEntries, int cEntries);
/* Formats the flash and divides it into eight partitions of those unit
 * counts (cBlocks must be 8). 0, or -1. */
int UPDTMSysFormat(const uint32_t *pBlocks, int cBlocks);
/* Writes the marked rows with dd; when an image does not fit, first
 * re-partitions (setting *pfRepartitioned to 1 before the format) and
 * then rewrites every partition. 0, or -1 at the first failure. */
int UPDTMSysDoPatch(const FIS_DIR_ENTRY *pEntries, int cEntries, int *pfRepartitioned);
/* Puts every partition back from its dump, after re-partitioning to the
 * old sizes (the entries read before the update) when fRepartitioned is
 * 1. 0, or -1 at the first failure. */
int UPDTMSysRollBack(const FIS_DIR_ENTRY *pEntries, int cEntries, int fRepartitioned);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

/* The driver's records and request numbers are fixed on every target. */
YLIBC_LAYOUT_ASSERT(sizeof(UPDT_MSYS_PART_INFO) == 8, "UPDT_MSYS_PART_INFO is 8 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(UPDT_MSYS_PART_INFO, data_length) == 4, "UPDT_MSYS_PART_INFO.data_length");
YLIBC_LAYOUT_ASSERT(sizeof(UPDT_MSYS_PART_INFO[UPDT_MSYS_PARTITIONS]) == 64, "the partition table is 64 bytes");
YLIBC_LAYOUT_ASSERT(UPDT_MSYS_IOC_GET_INFO == _IOR('M', 26, uint32_t), "partition information request");
YLIBC_LAYOUT_ASSERT(UPDT_MSYS_IOC_FORMAT == _IOW('M', 24, uint32_t), "format request");
YLIBC_LAYOUT_ASSERT(UPDT_MSYS_IOC_PARTITION == _IOW('M', 25, uint32_t), "partition request");
YLIBC_LAYOUT_ASSERT((uint64_t)UPDT_MSYS_UNITS * UPDT_MSYS_UNIT == 15843328u, "967 units of 16 KiB");

#endif
