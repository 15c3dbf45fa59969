/* Disks and volume paths: the device of the system partition, a disk
 * partition's place and type as sfdisk lists it, and what a path under a
 * volume mount point says about its volume. */
#ifndef YARV_DISK_H
#define YARV_DISK_H

#include <stdint.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Volume types: single bits (0x10 and 0x20 are not used). */
#define VOLUME_TYPE_INTERNAL 0x01 /* /volume<n>, its snapshots /volume<n>.snap_<m> */
#define VOLUME_TYPE_X        0x02 /* /volumeX<n> */
#define VOLUME_TYPE_USB      0x04 /* /volumeUSB<n>/usbshare... */
#define VOLUME_TYPE_SATA     0x08 /* /volumeSATA[<n>]/satashare[<c>-<d>] */
#define VOLUME_TYPE_GLUSTER  0x40 /* /volumeGluster<n> */

typedef struct {
    int32_t volNumber;
    int32_t volType;
} VOLUME_PATH_ID;

#define VOLUME_ROOT_SIZE 128

typedef struct {
    char szRoot[VOLUME_ROOT_SIZE]; /* NUL-terminated, cut to 127 characters */
    int32_t volType;
} VOLUME_PATH_ROOT;

/* "/dev/md0" on RAID models, else "/dev/sda1", cut to the buffer (still
 * 0). -1 for a NULL buffer or a size of 0. */
int YARVDiskSysDevicePathGet(char *szDevPath, int cbDevPath);

/* Size in sectors of partition partNo of szDisk ("sda" or "/dev/sda"), its
 * start sector in *pullStart and its type id in *pId (either pointer may
 * be NULL); -1 on any failure, the outputs then untouched. */
int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pullStart, int *pId);

/* 1 with *pId filled for a supported volume path, 0 when the path is not
 * one (*pId untouched), -1 for a NULL argument (error 0x0D00). */
int YARVVolumePathParse(const char *szPath, VOLUME_PATH_ID *pId);

/* 0 with *pRoot filled with the root of the volume or share that szPath
 * lies on; -1 when no rule matches or for a NULL argument (0x0D00). */
int YARVVolumePathRootParse(const char *szPath, VOLUME_PATH_ROOT *pRoot);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
