/* Mounted file systems (which paths are mount points, of what device,
 * kind, mode and size), the room left on a file system, directory paths
 * made with their parents, and the files of a patch directory. */
#ifndef YARV_FS_H
#define YARV_FS_H

#include <stddef.h>
#include <stdint.h>

#include "ylibc_layout.h"
#include "ylibc_list.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* File-system codes of FS_INFO.fsType. */
#define FS_TYPE_FAT       0
#define FS_TYPE_EXT       1 /* ext2, ext3, ext4 not mounted as "ext4", tmpfs */
#define FS_TYPE_EXT4      2
#define FS_TYPE_BTRFS     3
#define FS_TYPE_ZFS       4
#define FS_TYPE_NTFS      5 /* also any FUSE file system but glusterfs */
#define FS_TYPE_CIFS      6
#define FS_TYPE_HFSPLUS   7
#define FS_TYPE_ISO9660   8
#define FS_TYPE_UDF       9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS     11
#define FS_TYPE_AUFS      13
#define FS_TYPE_NFS       14
#define FS_TYPE_EXFAT     18

/* Mount modes: FS_INFO.mountMode, and the flags of FS_PATH_ENUM_FILTER. */
#define FS_MOUNT_RW 0x1
#define FS_MOUNT_RO 0x2 /* in FS_INFO also a file system marked corrupt */

#define FS_INFO_PATH_SIZE 256

/* One mounted file system; allocated by FSInfoGetAll, released by the
 * caller with FSInfoFree. Sizes are in bytes. */
typedef struct {
    char szMountPoint[FS_INFO_PATH_SIZE]; /* the path as the caller listed it */
    char szDevice[FS_INFO_PATH_SIZE];     /* the mounted source */
    uint64_t ullAvailBytes;               /* available to unprivileged users */
    uint64_t ullTotalBytes;
    int32_t mountMode;                    /* FS_MOUNT_RW or FS_MOUNT_RO */
    int32_t fsType;                       /* FS_TYPE_* */
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

/* Which mount points FSPathEnum lists: szPrefix NULL for any; flags 0 for
 * any mode, else FS_MOUNT_RW and/or FS_MOUNT_RO. */
typedef struct {
    const char *szPrefix;
    int32_t flags;
} FS_PATH_ENUM_FILTER;

/* For each path of pList, at its index in the array handed out through
 * prgpFSInfo, the record of the file system mounted there, or NULL (not a
 * mount point, or a kind without a code). The number of records, or -1
 * (*prgpFSInfo NULL). The caller releases the records with FSInfoFree,
 * then the array with free(). */
int32_t FSInfoGetAll(YLIBC_STRLIST *pList, FS_INFO ***prgpFSInfo);
/* 1 with the record of szPath in *ppInfo, 0 with NULL there when szPath
 * is no mount point (or its kind is unknown), -1 on failure (*ppInfo as it
 * was). */
int32_t FSInfoGet(const char *szPath, FS_INFO **ppInfo);
/* NULL is ignored. */
void FSInfoFree(FS_INFO *pInfo);

/* Bytes available to unprivileged users on the file system that holds
 * szPath; 0 for NULL or when it cannot be asked. */
uint64_t FSGetFSAvailSize(const char *szPath);

/* Appends the mount points that pass the filter (NULL: all) to *ppList,
 * in the mount table's order; 0 or -1. */
int FSPathEnum(const FS_PATH_ENUM_FILTER *pFilter, YLIBC_STRLIST **ppList);

/* Makes szPath with its missing parents; 0 or -1 (error state and errno
 * set). *pszStop (when given) points into szPath at the end of the last
 * component worked on. blReplace: non-directories in the way are removed.
 * uid and gid: owner of the directories made (both -1: unchanged; one -1:
 * the effective id). mode: of the directories made, exactly (-1: 0777
 * under the umask). */
int YARVFSMkdirP(const char *szPath, const char **pszStop, int blReplace, int32_t uid, int32_t gid, int32_t mode);

/* The patch files that the update stages install themselves. */
#define SYSTEM_PATCH_NAME_SIZE 64
#define SYSTEM_PATCH_SKIP_COUNT 5
extern const char SystemPatchSkipList[SYSTEM_PATCH_SKIP_COUNT][SYSTEM_PATCH_NAME_SIZE];

/* The regular files of szDir (in the directory's order, less the skip
 * list), one name per 64-byte slot of rgszPathInfo, whose size in bytes is
 * cb; their number in *pCount. 0; -1 for a bad argument; -5 when the
 * directory cannot be opened (*pCount untouched); -7 when a name does not
 * fit (the names stored so far and their count stay). */
int YARVSystemPatchFileGet(const char *szDir, char rgszPathInfo[][SYSTEM_PATCH_NAME_SIZE], int32_t cb,
                           int32_t *pCount);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

/* The device's programs share FS_INFO: the same layout on both targets (the
 * 64-bit sizes are 8-aligned on armhf as on x86-64). */
YLIBC_LAYOUT_ASSERT(sizeof(FS_INFO) == 552, "FS_INFO is 552 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, szDevice) == 256, "FS_INFO.szDevice");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, ullAvailBytes) == 512, "FS_INFO.ullAvailBytes");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, ullTotalBytes) == 520, "FS_INFO.ullTotalBytes");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, mountMode) == 528, "FS_INFO.mountMode");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, fsType) == 532, "FS_INFO.fsType");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, ullFreeInodes) == 536, "FS_INFO.ullFreeInodes");
YLIBC_LAYOUT_ASSERT(offsetof(FS_INFO, ullTotalInodes) == 544, "FS_INFO.ullTotalInodes");
YLIBC_LAYOUT_ASSERT(sizeof(FS_PATH_ENUM_FILTER) == 2 * sizeof(void *), "FS_PATH_ENUM_FILTER: a pointer, then the flags");
YLIBC_LAYOUT_ASSERT(offsetof(FS_PATH_ENUM_FILTER, flags) == sizeof(void *), "FS_PATH_ENUM_FILTER.flags");

#endif
