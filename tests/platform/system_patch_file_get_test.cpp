// The patch directory's file list, in the bed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "testbed.h"
#include "yarv_fs.h"

namespace {

using disk_test::MessagesOf;
using disk_test::RanClean;
using Names = std::set<std::string>;

// Source file whose syslog messages the tests compare.
constexpr char kSource[] = "lib/system/system_patch_file_get.cpp";
// Each name takes one fixed slot of this many bytes in the output buffer.
constexpr int kSlot = SYSTEM_PATCH_NAME_SIZE;

void MakeFile(const std::string &path)
{
    // O_EXCL makes a name made twice fail the assertion, which returns from MakeFile only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

void MakeFiles(const std::string &dir, int count, const std::string &stem = "file")
{
    // mkdir's result is ignored, so MakeFiles(dir, 0) only makes the folder.
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i)
        MakeFile(dir + "/" + stem + std::to_string(i));
}

// The names stored, and whether the bytes past them kept their filler.
struct Listing {
    int result;
    int32_t count;
    Names names;
    bool restUntouched;
};

Listing List(const char *szDir, int32_t cb, int32_t bufBytes = 4096)
{
    // Filler fills the whole buffer, which may be longer than cb, so bytes the call must not write
    // can be checked.
    std::vector<char> buf(static_cast<size_t>(bufBytes), '\x5A');
    Listing l;
    // Starts at -99, so a count the call left alone gives no names and no used bytes.
    l.count = -99;
    l.result = YARVSystemPatchFileGet(szDir, reinterpret_cast<char(*)[kSlot]>(buf.data()), cb, &l.count);
    // Reading stops at the buffer's end even when the count claims more slots.
    for (int32_t i = 0; i < l.count && i * kSlot < bufBytes; ++i)
        l.names.insert(std::string(buf.data() + i * kSlot));
    // Everything after count whole slots must keep its filler: a partial slot and any bytes past
    // cb included.
    size_t used = l.count > 0 ? static_cast<size_t>(l.count) * kSlot : 0;
    l.restUntouched = std::all_of(buf.begin() + static_cast<long>(used), buf.end(), [](char c) { return c == '\x5A'; });
    return l;
}

TEST(SystemPatchFileGet, RegularFilesLessTheSkipList)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        const std::string dir = "/p";
        mkdir(dir.c_str(), 0755);
        // Every skip-list name exists but must not be listed.
        for (const auto &szSkip : SystemPatchSkipList)
            MakeFile(dir + "/" + szSkip);
        MakeFile(dir + "/HDA1.tgz");
        MakeFile(dir + "/checksum.yarv.old");
        MakeFile(dir + "/VERSION");
        // A 63-character name is listed; NamesThatDoNotFit shows that 64 no longer fit.
        MakeFile(dir + "/" + std::string(63, 'n'));
        // A folder, a symlink and a fifo: none is a regular file, so none may be listed.
        mkdir((dir + "/packages").c_str(), 0755);
        EXPECT_EQ(symlink("VERSION", (dir + "/link").c_str()), 0);
        EXPECT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);

        // Set before a successful listing, which must not record an error.
        disk_test::SetSentinelError();
        Listing l = List(dir.c_str(), 2048);
        EXPECT_EQ(l.result, 0);
        // The four regular files outside the skip list.
        EXPECT_EQ(l.count, 4);
        EXPECT_EQ(l.names, (Names{"HDA1.tgz", "checksum.yarv.old", "VERSION", std::string(63, 'n')}));
        EXPECT_TRUE(l.restUntouched);
        EXPECT_TRUE(disk_test::SentinelErrorKept());

        // Nothing to list: 0 names.
        mkdir("/empty", 0755);
        l = List("/empty", 2048);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.count, 0);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // A successful listing sends no syslog message at all.
    EXPECT_TRUE(r.syslog.empty());
}

TEST(SystemPatchFileGet, NamesThatDoNotFit)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        MakeFiles("/n32", 32);
        MakeFiles("/n33", 33);
        MakeFiles("/n4", 4);
        MakeFiles("/n3", 3);
        // The test expects 32 names to fit in 2048 bytes, and a 33rd not.
        Listing l = List("/n32", 2048);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.count, 32);
        EXPECT_EQ(l.names.size(), 32u);

        // The 33rd has no slot: the 32 before it stay.
        l = List("/n33", 2048);
        // -7 when a name finds no slot; the names stored before it and their count stay.
        EXPECT_EQ(l.result, -7);
        EXPECT_EQ(l.count, 32);
        EXPECT_EQ(l.names.size(), 32u);
        EXPECT_TRUE(l.restUntouched);

        // Only whole slots count.
        l = List("/n4", 3 * kSlot + 63);
        EXPECT_EQ(l.result, -7);
        EXPECT_EQ(l.count, 3);
        EXPECT_TRUE(l.restUntouched);
        l = List("/n3", 3 * kSlot + 63);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.count, 3);

        // A name of 64 characters or more is never cut.
        MakeFiles("/long", 0);
        MakeFile("/long/" + std::string(70, 'x'));
        l = List("/long", 2048);
        // A name that can never fit fails at once: count 0 and nothing written.
        EXPECT_EQ(l.result, -7);
        EXPECT_EQ(l.count, 0);
        EXPECT_TRUE(l.restUntouched);
        MakeFiles("/long64", 0);
        MakeFile("/long64/" + std::string(64, 'x'));
        l = List("/long64", 2048);
        EXPECT_EQ(l.result, -7);
        EXPECT_EQ(l.count, 0);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const std::string msg = "not enough space for rgszPathInfo[][]";
    // One message each for /n33, /n4, /long and /long64; successful listings send none.
    EXPECT_EQ(MessagesOf(r, kSource), (std::vector<std::string>{msg, msg, msg, msg}));
}

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectory)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        mkdir("/p", 0755);
        MakeFile("/p/a");
        char buf[2][kSlot];
        // 'z' marks the buffer, so any write by a rejected call shows.
        memset(buf, 'z', sizeof(buf));
        int32_t count = 17;
        // Each NULL argument, and a zero size too, gives -1 with the same message and leaves count
        // and buffer alone.
        EXPECT_EQ(YARVSystemPatchFileGet(nullptr, buf, sizeof(buf), &count), -1);
        EXPECT_EQ(YARVSystemPatchFileGet("/p", nullptr, sizeof(buf), &count), -1);
        EXPECT_EQ(YARVSystemPatchFileGet("/p", buf, 0, &count), -1);
        EXPECT_EQ(YARVSystemPatchFileGet("/p", buf, sizeof(buf), nullptr), -1);
        EXPECT_EQ(count, 17);
        EXPECT_EQ(buf[0][0], 'z');
        // A folder that cannot be opened gives -5 and its own message.
        EXPECT_EQ(YARVSystemPatchFileGet("/missing", buf, sizeof(buf), &count), -5);
        EXPECT_EQ(count, 17);
        EXPECT_EQ(buf[0][0], 'z');
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const std::string msg = "parameter cannot be NULL";
    EXPECT_EQ(MessagesOf(r, kSource),
              (std::vector<std::string>{msg, msg, msg, msg, "failed to open /missing directory"}));
}

// An ext2 made without file types in its directory entries: the listing
// says DT_UNKNOWN for every entry, and the files must still be found.
TEST(SystemPatchFileGet, UntypedDirectoryEntries)
{
    // Needs a bed that can mount a block device image.
    REQUIRE_LOOP_BED();
    bed::Device dev;
    dev.block_device("/dev/sdq1", "ext2-nofiletype", 2048)
        .device_file("/dev/sdq1", "/patch/VERSION", "x")
        .device_file("/dev/sdq1", "/patch/rd.bin", "x")
        .device_file("/dev/sdq1", "/patch/hda1.tgz", "x")
        .device_file("/dev/sdq1", "/patch/packages/pkg.spk", "x");
    bed::Run r = bed::run(dev, [] {
        mkdir("/mnt", 0755);
        // A nonzero return ends the body early; 1 and 2 tell a failed mount from a failed opendir.
        if (mount("/dev/sdq1", "/mnt", "ext2", 0, nullptr) != 0)
            return 1;
        EXPECT_EQ(symlink("VERSION", "/mnt/patch/link"), 0);
        DIR *pDir = opendir("/mnt/patch");
        if (pDir == nullptr)
            return 2;
        while (const struct dirent *pEntry = readdir(pDir))
            EXPECT_EQ(pEntry->d_type, DT_UNKNOWN) << "the fixture gives types: " << pEntry->d_name;
        closedir(pDir);

        Listing l = List("/mnt/patch", 2048);
        EXPECT_EQ(l.result, 0);
        // hda1.tgz, the packages folder and the link are all expected to be left out, with entry
        // types unavailable.
        EXPECT_EQ(l.names, (Names{"VERSION", "rd.bin"}));
        umount("/mnt");
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

} // namespace
