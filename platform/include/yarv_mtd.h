/* MTD flash devices (/dev/mtdN) and the RedBoot FIS directory kept in one
 * of them: read the directory, read a device's information record, erase,
 * lock or unlock, and the platform driver's two requests that move or
 * resize a partition and rewrite a FIS entry. Each routine opens the
 * device, issues its request and closes it again. Failures go to syslog
 * only; the core library's error state is never touched. */
#ifndef YARV_MTD_H
#define YARV_MTD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include "ylibc_layout.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define FIS_NAME_SIZE 16
#define FIS_DIR_ENTRY_SIZE 256
/* First byte of the entry after the last one: erased flash. */
#define FIS_DIR_END_MARK 0xFF

/* One entry of the FIS directory as stored on the flash (little-endian,
 * the platform's own order). The name comes from the flash: it need not
 * end within its 16 bytes, so read it only with bounded functions. */
typedef struct {
    char name[FIS_NAME_SIZE];
    uint32_t flash_base;
    uint32_t mem_base;    /* not read by the system */
    uint32_t size;        /* bytes of the image's flash partition */
    uint32_t entry_point; /* not read by the system */
    uint32_t data_length; /* bytes of image data */
    uint8_t rest[220];    /* carried along, never interpreted */
} FIS_DIR_ENTRY;

/* New values of the FIS entry with that name. name holds at most 15
 * characters; the rest of the 16 bytes is zero. */
typedef struct {
    char name[FIS_NAME_SIZE];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} FIS_ENTRY_MOD;

/* New place and size of the partition whose device gets the request. */
typedef struct {
    uint32_t offset;
    uint32_t size;
} MTD_PARTITION_MOD;

/* The platform MTD driver's own requests (type 'M', write). */
#define YARV_MTD_IOC_PARTITION_MOD 0x40084D16u /* MTD_PARTITION_MOD, number 22 */
#define YARV_MTD_IOC_FIS_ENTRY_MOD 0x401C4D17u /* FIS_ENTRY_MOD, number 23 */

/* Entry count of the directory of szDev (0 or more), 256 x the count in
 * *pcbRead; -1 on failure (*pcbRead untouched). pEntries NULL with cbBuf 0
 * asks for the size only. */
int YARVMTDGetPartitionInfo(const char *szDev, FIS_DIR_ENTRY *pEntries, int32_t cbBuf, int32_t *pcbRead);
/* The kernel's struct mtd_info_user into pInfo; cbInfo at least 32, all of
 * it zeroed first. */
int YARVMTDGetDeviceInfo(const char *szDev, void *pInfo, uint32_t cbInfo);
int YARVMTDModifyPartitionSize(const char *szDev, uint32_t offset, uint32_t size);
/* szDev: the device that holds the FIS directory. */
int YARVMTDModifyFISEntry(const char *szDev, const FIS_ENTRY_MOD *pMod);
/* The whole device. */
int YARVMTDErasePartition(const char *szDev);
/* [start, start + length), which must lie inside the device. */
int YARVMTDErasePartitionRange(const char *szDev, uint32_t start, uint32_t length);
/* The whole device: fLock 1 locks, any other value unlocks. */
int YARVMTDILock(const char *szDev, int fLock);
int YARVMTDUnlock(const char *szDev);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

/* The records are the driver's and the flash's: their layout is fixed. */
YLIBC_LAYOUT_ASSERT(sizeof(FIS_DIR_ENTRY) == FIS_DIR_ENTRY_SIZE, "FIS_DIR_ENTRY is 256 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_DIR_ENTRY, flash_base) == 16, "FIS_DIR_ENTRY.flash_base");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_DIR_ENTRY, mem_base) == 20, "FIS_DIR_ENTRY.mem_base");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_DIR_ENTRY, size) == 24, "FIS_DIR_ENTRY.size");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_DIR_ENTRY, entry_point) == 28, "FIS_DIR_ENTRY.entry_point");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_DIR_ENTRY, data_length) == 32, "FIS_DIR_ENTRY.data_length");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_DIR_ENTRY, rest) == 36, "FIS_DIR_ENTRY.rest");
YLIBC_LAYOUT_ASSERT(sizeof(FIS_ENTRY_MOD) == 28, "FIS_ENTRY_MOD is 28 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_ENTRY_MOD, flash_base) == 16, "FIS_ENTRY_MOD.flash_base");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_ENTRY_MOD, size) == 20, "FIS_ENTRY_MOD.size");
YLIBC_LAYOUT_ASSERT(offsetof(FIS_ENTRY_MOD, data_length) == 24, "FIS_ENTRY_MOD.data_length");
YLIBC_LAYOUT_ASSERT(sizeof(MTD_PARTITION_MOD) == 8, "MTD_PARTITION_MOD is 8 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(MTD_PARTITION_MOD, size) == 4, "MTD_PARTITION_MOD.size");
YLIBC_LAYOUT_ASSERT(sizeof(struct mtd_info_user) == 32, "mtd_info_user is 32 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(struct mtd_info_user, size) == 8, "mtd_info_user.size");
YLIBC_LAYOUT_ASSERT(offsetof(struct mtd_info_user, erasesize) == 12, "mtd_info_user.erasesize");
YLIBC_LAYOUT_ASSERT(sizeof(struct erase_info_user) == 8, "erase_info_user is 8 bytes");
YLIBC_LAYOUT_ASSERT(YARV_MTD_IOC_PARTITION_MOD == _IOW('M', 22, MTD_PARTITION_MOD), "partition request number");
YLIBC_LAYOUT_ASSERT(YARV_MTD_IOC_FIS_ENTRY_MOD == _IOW('M', 23, FIS_ENTRY_MOD), "FIS request number");
YLIBC_LAYOUT_ASSERT(MEMGETINFO == 0x80204D01u && MEMERASE == 0x40084D02u, "MEMGETINFO, MEMERASE");
YLIBC_LAYOUT_ASSERT(MEMLOCK == 0x40084D05u && MEMUNLOCK == 0x40084D06u, "MEMLOCK, MEMUNLOCK");

#endif
