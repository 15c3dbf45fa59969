/* Rows of what the flash and boot image update installs: one boot file or
 * one flash partition per PATCHINFO row, the process-wide row tables that
 * the update run fills and the constant template of the three boot files. */
#ifndef UPDT_PATCHINFO_H
#define UPDT_PATCHINFO_H

#include <stddef.h>
#include <stdint.h>

#include "ylibc_layout.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

typedef struct {
    /* Boot-file rows: the file's name on the boot partition; MTD rows: the
     * FIS partition's name. NULL ends a row array. */
    const char *part;
    const char *file; /* the source's name in the patch directory */
    /* MTD rows only. */
    uint32_t start;   /* flash address of the partition */
    uint32_t datalen; /* bytes of the image to write */
    uint32_t size;    /* bytes of the partition */
    int32_t balance;  /* erase blocks to spare; negative: the image does not fit */
    int32_t resize;   /* erase blocks given (positive) or taken by the rebalancing */
    /* Set only when 1. */
    int32_t fneedupdate; /* to be written or copied, so backed up and restored */
    int32_t required;    /* the patch must contain the file */
} PATCHINFO;

#define UPDT_PATCHINFO_TABLE_ROWS 32
#define UPDT_BOOT_FILE_ROWS 3

/* Zero at start; the rows after the copied ones stay zero, so the row
 * after the last has no part. */
extern PATCHINFO gBootPartTable[UPDT_PATCHINFO_TABLE_ROWS];
extern int gBootPartCount;
/* eMMC models only: the boot files of the eMMC boot partition. */
extern PATCHINFO gEmmcPartTable[UPDT_PATCHINFO_TABLE_ROWS];
extern int gEmmcPartCount;

/* zImage, rd.gz (from rd.bin) and vendor, the last one optional. */
extern const PATCHINFO gBootFileTemplate[UPDT_BOOT_FILE_ROWS];

YLIBC_API_END
#ifdef __cplusplus
}
#endif

/* Nine fields in this order; 36 bytes on the device. */
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, file) == sizeof(void *), "PATCHINFO.file");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, start) == 2 * sizeof(void *), "PATCHINFO.start");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, datalen) == 2 * sizeof(void *) + 4, "PATCHINFO.datalen");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, size) == 2 * sizeof(void *) + 8, "PATCHINFO.size");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, balance) == 2 * sizeof(void *) + 12, "PATCHINFO.balance");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, resize) == 2 * sizeof(void *) + 16, "PATCHINFO.resize");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, fneedupdate) == 2 * sizeof(void *) + 20, "PATCHINFO.fneedupdate");
YLIBC_LAYOUT_ASSERT(offsetof(PATCHINFO, required) == 2 * sizeof(void *) + 24, "PATCHINFO.required");
#if UINTPTR_MAX == 0xFFFFFFFFu
YLIBC_LAYOUT_ASSERT(sizeof(PATCHINFO) == 36, "PATCHINFO is 36 bytes on a 32-bit target");
#endif

#endif
