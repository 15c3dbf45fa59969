/*
 * Maps a mount to an FS_TYPE code and a mount mode. The two type names are checked first, so they
 * win over any magic; any other type falls to the first table row whose magic matches.
 */
#include "fs_info_choice.h"

#include <cstring>

#include "yarv_fs.h"

namespace yplatform {

namespace {

// One row pairing a statfs magic with the FS_TYPE code given for it.
struct MagicCode {
    uint32_t magic;
    int32_t code;
};

constexpr MagicCode kMagicCodes[] = {
    {0x4D44u, FS_TYPE_FAT},
    {0xEF53u, FS_TYPE_EXT},
    {0x01021994u, FS_TYPE_EXT}, // tmpfs
    {0x9123683Eu, FS_TYPE_BTRFS},
    {0x2FC12FC1u, FS_TYPE_ZFS},
    {0x5346544Eu, FS_TYPE_NTFS},
    {0x65735546u, FS_TYPE_NTFS}, // any FUSE file system
    {0xFF534D42u, FS_TYPE_CIFS},
    {0x482Bu, FS_TYPE_HFSPLUS},
    {0x9660u, FS_TYPE_ISO9660},
    {0x15013346u, FS_TYPE_UDF},
    {0x24051905u, FS_TYPE_UBIFS},
    {0x61756673u, FS_TYPE_AUFS},
    {0x6969u, FS_TYPE_NFS},
    {0x2011BAB0u, FS_TYPE_EXFAT},
};

} // namespace

// szMountType must not be NULL, since strcmp gets it unchecked; type "ext4" gives FS_TYPE_EXT4
// whatever the magic, and an unmatched magic gives -1.
int32_t FSTypeChoose(const char *szMountType, uint32_t magic)
{
    if (strcmp(szMountType, "ext4") == 0)
        return FS_TYPE_EXT4;
    if (strcmp(szMountType, "fuse.glusterfs") == 0)
        return FS_TYPE_GLUSTERFS;
    for (const MagicCode &entry : kMagicCodes)
        if (entry.magic == magic)
            return entry.code;
    return -1;
}

// strstr finds "corrupt" anywhere in the options, so "rw,corrupt" gives FS_MOUNT_RO.
int32_t FSMountModeChoose(const char *szOptions)
{
    if (strncmp(szOptions, "ro", 2) == 0 || strstr(szOptions, "corrupt") != nullptr)
        return FS_MOUNT_RO;
    return FS_MOUNT_RW;
}

} // namespace yplatform
