// The file-system code and the mount mode FSInfoGetAll chooses, for every
// kind, also those this machine cannot mount.
#include <cstdint>

#include <gtest/gtest.h>

#include "fs_info_choice.h"
#include "yarv_fs.h"

namespace {

using yplatform::FSMountModeChoose;
using yplatform::FSTypeChoose;

struct TypeCase {
    const char *szType;
    uint32_t magic;
    int32_t code;
};

constexpr TypeCase kTypeCases[] = {
    // The mount type decides first.
    {"ext4", 0xEF53u, FS_TYPE_EXT4},
    {"ext4", 0x12345678u, FS_TYPE_EXT4},
    {"fuse.glusterfs", 0x65735546u, FS_TYPE_GLUSTERFS},
    // Then the magic.
    {"vfat", 0x4D44u, FS_TYPE_FAT},
    {"ext2", 0xEF53u, FS_TYPE_EXT},
    {"ext3", 0xEF53u, FS_TYPE_EXT},
    {"tmpfs", 0x01021994u, FS_TYPE_EXT},
    {"btrfs", 0x9123683Eu, FS_TYPE_BTRFS},
    {"zfs", 0x2FC12FC1u, FS_TYPE_ZFS},
    {"ntfs", 0x5346544Eu, FS_TYPE_NTFS},
    {"fuseblk", 0x65735546u, FS_TYPE_NTFS},
    {"fuse.sshfs", 0x65735546u, FS_TYPE_NTFS},
    {"cifs", 0xFF534D42u, FS_TYPE_CIFS},
    {"hfsplus", 0x482Bu, FS_TYPE_HFSPLUS},
    {"iso9660", 0x9660u, FS_TYPE_ISO9660},
    {"udf", 0x15013346u, FS_TYPE_UDF},
    {"ubifs", 0x24051905u, FS_TYPE_UBIFS},
    {"aufs", 0x61756673u, FS_TYPE_AUFS},
    {"nfs", 0x6969u, FS_TYPE_NFS},
    {"exfat", 0x2011BAB0u, FS_TYPE_EXFAT},
    // Kinds without a code.
    {"proc", 0x9FA0u, -1},
    {"sysfs", 0x62656572u, -1},
    {"devpts", 0x1CD1u, -1},
    {"Ext4", 0xEF54u, -1},
    {"fuse.glusterfs2", 0x1u, -1},
    {"", 0u, -1},
};

TEST(FSInfoChoice, TypeByMountTypeThenMagic)
{
    for (const TypeCase &c : kTypeCases)
        EXPECT_EQ(FSTypeChoose(c.szType, c.magic), c.code) << c.szType << " 0x" << std::hex << c.magic;
}

// On the device f_type is a signed 32-bit word: CIFS and btrfs arrive
// negative and must still be known.
TEST(FSInfoChoice, MagicsWithTheHighBitFromASignedWord)
{
    const int32_t cifs = static_cast<int32_t>(0xFF534D42u);
    const int32_t btrfs = static_cast<int32_t>(0x9123683Eu);
    ASSERT_LT(cifs, 0);
    EXPECT_EQ(FSTypeChoose("cifs", static_cast<uint32_t>(cifs)), FS_TYPE_CIFS);
    EXPECT_EQ(FSTypeChoose("btrfs", static_cast<uint32_t>(btrfs)), FS_TYPE_BTRFS);
}

TEST(FSInfoChoice, ModeFromTheOptions)
{
    struct {
        const char *szOptions;
        int32_t mode;
    } const cases[] = {
        {"rw,errors=continue", FS_MOUNT_RW}, {"rw,relatime", FS_MOUNT_RW},   {"ro,relatime", FS_MOUNT_RO},
        {"ro", FS_MOUNT_RO},                 {"rw,corrupt", FS_MOUNT_RO},    {"rw,relatime,corrupt,x", FS_MOUNT_RO},
        {"defaults", FS_MOUNT_RW},           {"", FS_MOUNT_RW},              {"relatime,ro", FS_MOUNT_RW},
        {"r", FS_MOUNT_RW},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FSMountModeChoose(c.szOptions), c.mode) << c.szOptions;
}

} // namespace
