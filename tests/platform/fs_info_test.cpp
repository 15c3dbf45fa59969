// Mounted file systems described and listed, in the bed: tmpfs, ext2/3/4
// on loop devices and proc for real; kinds this kernel cannot mount through
// a mount table of the case's own (statfs stays real).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "support/malloc_fail.h"
#include "testbed.h"
#include "yarv_fs.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

using disk_test::MessagesOf;
using disk_test::RanClean;
using Strings = std::vector<std::string>;

// These are the source file names that MessagesOf uses to pick out each function's log lines.
constexpr char kInfoSource[] = "fs_info_get.cpp";
constexpr char kEnumSource[] = "fs_path_enum.cpp";

// A list of the core library, released at the end of the scope.
struct List {
    // The list starts from YLIBCListAlloc(512). Appends take &p because the list may be replaced
    // when it grows.
    YLIBC_STRLIST *p = YLIBCListAlloc(512);
    explicit List(const Strings &items = {})
    {
        for (const std::string &item : items)
            EXPECT_GE(YLIBCListAppend(&p, item.c_str()), 0);
    }
    ~List() { YLIBCListFree(p); }
    // Copies the list's nItem strings into a vector, in list order.
    Strings items() const
    {
        Strings out;
        for (int i = 0; i < p->nItem; ++i)
            out.push_back(p->rgszItem[i]);
        return out;
    }
};

// What FSInfoGetAll gave for each path, the array released.
struct Described {
    // -2 differs from both the -1 failure result and any record count, so a result that was never
    // set shows up.
    int32_t result = -2;
    bool array = false;
    // Records are copied by value before their memory is freed.
    std::map<std::string, FS_INFO> records; // by path; paths without a record are absent
};

Described DescribeAll(const Strings &paths)
{
    List list(paths);
    Described d;
    // rgp starts as a non-null pointer to unrelated memory. A false array flag therefore proves
    // FSInfoGetAll wrote nullptr, and a true flag proves it wrote an array.
    FS_INFO **rgp = reinterpret_cast<FS_INFO **>(&d); // must be overwritten
    d.result = FSInfoGetAll(list.p, &rgp);
    d.array = rgp != nullptr;
    if (rgp == nullptr)
        return d;
    // The returned array lines up with the input list: slot i belongs to paths[i] and holds null
    // where that path has no record.
    for (size_t i = 0; i < paths.size(); ++i) {
        if (rgp[i] != nullptr) {
            d.records[paths[i]] = *rgp[i];
            FSInfoFree(rgp[i]);
        }
    }
    // Each record is released with FSInfoFree and the array itself with free.
    free(rgp);
    return d;
}

// The tmpfs source string becomes the reported device, for example "vol8". The options set size
// and nr_inodes, and the mkdir result is ignored so a directory can be mounted over twice.
bool MountTmpfs(const std::string &dir, const std::string &source, const std::string &options, unsigned long flags = 0)
{
    mkdir(dir.c_str(), 0755);
    bool ok = mount(source.c_str(), dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
    EXPECT_TRUE(ok) << "mount tmpfs on " << dir << ": " << strerror(errno);
    return ok;
}

bool MountDevice(const std::string &dev, const std::string &dir, const std::string &type, unsigned long flags = 0)
{
    mkdir(dir.c_str(), 0755);
    bool ok = mount(dev.c_str(), dir.c_str(), type.c_str(), flags, nullptr) == 0;
    EXPECT_TRUE(ok) << "mount " << dev << " as " << type << ": " << strerror(errno);
    return ok;
}

void MakeFile(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << path;
    close(fd);
}

// Multiplies f_blocks by f_bsize from statfs64; this is the figure ullTotalBytes must match for
// the block devices.
uint64_t TotalBytes(const std::string &dir)
{
    struct statfs64 st;
    EXPECT_EQ(statfs64(dir.c_str(), &st), 0) << dir;
    return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
}

// Replaces the mount table the library reads with the given text; statfs on the listed paths still
// hits the real file systems.
void OwnTable(const std::string &text)
{
    std::string why;
    ASSERT_TRUE(bed::own_mount_table(text, &why)) << why;
}

TEST(FSInfoGetAll, RealMountsOfEveryKindHere)
{
    REQUIRE_LOOP_BED();
    bed::Device dev;
    dev.block_device("/dev/sdq1", "ext2", 4096)
        .block_device("/dev/sdq2", "ext3", 8192)
        .block_device("/dev/sdq3", "ext4", 8192)
        .block_device("/dev/sdq4", "ext2", 4096)
        .block_device("/dev/sdq5", "ext2", 4096);
    bed::Run r = bed::run(dev, [] {
        // Any failed mount returns 1 before any library call is made.
        if (!MountTmpfs("/volume7", "tmpfs", "size=2000k,nr_inodes=100") ||
            !MountTmpfs("/volume8", "vol8", "size=1000k,nr_inodes=50", MS_RDONLY) ||
            !MountDevice("/dev/sdq1", "/mnt/e2", "ext2") || !MountDevice("/dev/sdq2", "/mnt/e3", "ext3") ||
            !MountDevice("/dev/sdq3", "/mnt/e4", "ext4") || !MountDevice("/dev/sdq4", "/mnt/e2as4", "ext4") ||
            !MountDevice("/dev/sdq5", "/mnt/e2ro", "ext2", MS_RDONLY))
            return 1;
        // Two files plus 8192 bytes on /volume7 are what lower the free space by 8 * 1024 and the
        // free inodes by 3.
        MakeFile("/volume7/a");
        MakeFile("/volume7/b");
        std::string block(8192, 'x');
        int fd = open("/volume7/a", O_WRONLY);
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(fd);
        mkdir("/plain", 0755);

        disk_test::SetSentinelError();
        // Seven of these eleven paths are mount points. /proc gets no record, /plain is a plain
        // directory, "/volume7/" differs from the mount point by its trailing slash, and /nowhere
        // does not exist.
        const Strings paths = {"/volume7", "/volume8",  "/mnt/e2", "/mnt/e3",   "/mnt/e4", "/mnt/e2as4",
                               "/mnt/e2ro", "/proc",    "/plain",  "/volume7/", "/nowhere"};
        Described d = DescribeAll(paths);
        EXPECT_EQ(d.result, 7);
        EXPECT_EQ(d.records.size(), 7u);
        EXPECT_TRUE(disk_test::SentinelErrorKept());

        const FS_INFO &v7 = d.records["/volume7"];
        EXPECT_STREQ(v7.szMountPoint, "/volume7");
        EXPECT_STREQ(v7.szDevice, "tmpfs");
        EXPECT_EQ(v7.ullTotalBytes, 2000u * 1024u);
        // 2000 * 1024 total minus the 8192 bytes written gives 1992 * 1024 available.
        EXPECT_EQ(v7.ullAvailBytes, (2000u - 8u) * 1024u);
        EXPECT_EQ(v7.ullTotalInodes, 100u);
        EXPECT_EQ(v7.ullFreeInodes, 100u - 3u); // the root and two files
        EXPECT_EQ(v7.mountMode, FS_MOUNT_RW);
        // tmpfs is reported with the ext code.
        EXPECT_EQ(v7.fsType, FS_TYPE_EXT);

        const FS_INFO &v8 = d.records["/volume8"];
        EXPECT_STREQ(v8.szDevice, "vol8");
        EXPECT_EQ(v8.ullTotalBytes, 1000u * 1024u);
        EXPECT_EQ(v8.ullTotalInodes, 50u);
        EXPECT_EQ(v8.mountMode, FS_MOUNT_RO);

        // ext2 and ext3 both give FS_TYPE_EXT and ext4 gives FS_TYPE_EXT4. /dev/sdq4 is formatted
        // ext2 but mounted as ext4 and is reported as EXT4, so the mount type decides. MS_RDONLY
        // mounts are reported read-only.
        const struct {
            const char *szPath, *szDevice;
            int32_t fsType, mode;
        } blocks[] = {
            {"/mnt/e2", "/dev/sdq1", FS_TYPE_EXT, FS_MOUNT_RW},    {"/mnt/e3", "/dev/sdq2", FS_TYPE_EXT, FS_MOUNT_RW},
            {"/mnt/e4", "/dev/sdq3", FS_TYPE_EXT4, FS_MOUNT_RW},   {"/mnt/e2as4", "/dev/sdq4", FS_TYPE_EXT4, FS_MOUNT_RW},
            {"/mnt/e2ro", "/dev/sdq5", FS_TYPE_EXT, FS_MOUNT_RO},
        };
        for (const auto &b : blocks) {
            const FS_INFO &info = d.records[b.szPath];
            EXPECT_STREQ(info.szDevice, b.szDevice) << b.szPath;
            EXPECT_EQ(info.fsType, b.fsType) << b.szPath;
            EXPECT_EQ(info.mountMode, b.mode) << b.szPath;
            // Total bytes are checked against a direct statfs64 rather than a fixed number, since
            // the usable size depends on how the image was formatted.
            EXPECT_EQ(info.ullTotalBytes, TotalBytes(b.szPath)) << b.szPath;
            EXPECT_GT(info.ullTotalInodes, 0u) << b.szPath;
            EXPECT_LE(info.ullFreeInodes, info.ullTotalInodes) << b.szPath;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.syslog.empty());
}

TEST(FSInfoGetAll, OrderOfTheListAndRepeatedMounts)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        if (!MountTmpfs("/m1", "one", "size=400k") || !MountTmpfs("/m2", "two", "size=800k") ||
            !MountTmpfs("/m3", "three", "size=1200k") || !MountTmpfs("/twice", "first", "size=100k") ||
            !MountTmpfs("/twice", "second", "size=300k", MS_RDONLY))
            return 1;
        // The list order must not change any record. The mixed list adds an absent path and names
        // /m1 twice, and still yields four records.
        Strings inOrder = {"/m1", "/m2", "/twice", "/m3"};
        Strings reversed(inOrder.rbegin(), inOrder.rend());
        Strings mixed = {"/m3", "/absent", "/m1", "/twice", "/m2", "/m1"};
        Described a = DescribeAll(inOrder);
        Described b = DescribeAll(reversed);
        Described c = DescribeAll(mixed);
        EXPECT_EQ(a.result, 4);
        EXPECT_EQ(b.result, 4);
        EXPECT_EQ(c.result, 4); // the same path twice: one record, in the slot searched first
        for (const std::string &path : inOrder) {
            EXPECT_EQ(memcmp(&a.records[path], &b.records[path], sizeof(FS_INFO)), 0) << path;
            EXPECT_EQ(memcmp(&a.records[path], &c.records[path], sizeof(FS_INFO)), 0) << path;
        }
        // The later mount over the same directory is the one described.
        EXPECT_STREQ(a.records["/twice"].szDevice, "second");
        // The second tmpfs, 300k and read-only, hides the first, so its size and mode are
        // reported.
        EXPECT_EQ(a.records["/twice"].ullTotalBytes, 300u * 1024u);
        EXPECT_EQ(a.records["/twice"].mountMode, FS_MOUNT_RO);

        // An empty list: no records, an array all the same.
        Described e = DescribeAll({});
        // An empty list gives a result of 0 but still a non-null array.
        EXPECT_EQ(e.result, 0);
        EXPECT_TRUE(e.array);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.syslog.empty());
}

TEST(FSInfoGetAll, KindsFromATableOfTheCasesOwn)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        if (!MountTmpfs("/volume1", "tmpfs", "size=400k") || !MountTmpfs("/g", "tmpfs", "size=400k") ||
            !MountTmpfs("/c", "tmpfs", "size=400k") || !MountTmpfs("/with blank", "tmpfs", "size=400k") ||
            !MountTmpfs("/x4", "tmpfs", "size=400k"))
            return 1;
        // The aufs line gives no record although /volume1 is a real tmpfs. The "corrupt" option
        // turns rw into read-only. \040 in a mount point stands for a blank. The ext4 type on a
        // tmpfs wins over the magic. /nowhere is not mounted, so its statfs fails, and proc gets
        // no record.
        OwnTable("none /volume1 aufs rw,relatime 0 0\n"
                 "server:/vol /g fuse.glusterfs rw,user_id=0 0 0\n"
                 "/dev/sdz1 /c ext3 rw,relatime,errors=continue,corrupt 0 0\n"
                 "/dev/sdz2 /with\\040blank ext3 ro,relatime 0 0\n"
                 "/dev/sdz3 /x4 ext4 rw 0 0\n"
                 "/dev/sdz4 /nowhere ext3 rw 0 0\n"
                 "proc /proc proc rw 0 0\n");
        Described d = DescribeAll({"/volume1", "/g", "/c", "/with blank", "/x4", "/nowhere", "/proc"});
        // Four records result: /g, /c, "/with blank" and /x4.
        EXPECT_EQ(d.result, 4);
        EXPECT_EQ(d.records.count("/volume1"), 0u);
        EXPECT_EQ(d.records["/g"].fsType, FS_TYPE_GLUSTERFS);
        EXPECT_STREQ(d.records["/g"].szDevice, "server:/vol");
        EXPECT_EQ(d.records["/c"].mountMode, FS_MOUNT_RO);
        EXPECT_EQ(d.records["/c"].fsType, FS_TYPE_EXT);
        EXPECT_STREQ(d.records["/with blank"].szMountPoint, "/with blank");
        EXPECT_EQ(d.records["/with blank"].ullTotalBytes, 400u * 1024u);
        EXPECT_EQ(d.records["/with blank"].mountMode, FS_MOUNT_RO);
        EXPECT_EQ(d.records["/x4"].fsType, FS_TYPE_EXT4); // the type decides, whatever the magic
        EXPECT_EQ(d.records.count("/nowhere"), 0u);
        EXPECT_EQ(d.records.count("/proc"), 0u);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Only the failed statfs is logged; the entries skipped by kind (aufs, proc) leave no message.
    EXPECT_EQ(MessagesOf(r, kInfoSource), Strings{"Failed to statfs /nowhere"});
}

TEST(FSInfoGet, OnePath)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.volume("/volume1", 2000);
    bed::Run r = bed::run(dev, [] {
        disk_test::SetSentinelError();
        FS_INFO *pInfo = nullptr;
        // One record for a mount point gives a result of 1. A path that is not a mount point gives
        // 0 and sets the output to nullptr.
        EXPECT_EQ(FSInfoGet("/volume1", &pInfo), 1);
        if (pInfo == nullptr)
            return 2;
        EXPECT_STREQ(pInfo->szMountPoint, "/volume1");
        EXPECT_EQ(pInfo->ullTotalBytes, 2000u * 1024u);
        FSInfoFree(pInfo);
        // The output is preset to a non-null value so that nullptr afterwards proves the call
        // wrote it.
        pInfo = reinterpret_cast<FS_INFO *>(&pInfo);
        EXPECT_EQ(FSInfoGet("/etc", &pInfo), 0);
        EXPECT_EQ(pInfo, nullptr);
        EXPECT_TRUE(disk_test::SentinelErrorKept());
        pInfo = reinterpret_cast<FS_INFO *>(&pInfo);
        // A null path or a null output pointer returns -1 without touching the output; each logs
        // "bad parameter", giving the two messages below.
        EXPECT_EQ(FSInfoGet(nullptr, &pInfo), -1);
        EXPECT_EQ(pInfo, reinterpret_cast<FS_INFO *>(&pInfo));
        EXPECT_EQ(FSInfoGet("/volume1", nullptr), -1);
        // FSInfoFree accepts nullptr.
        FSInfoFree(nullptr);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(MessagesOf(r, kInfoSource), (Strings{"bad parameter", "bad parameter"}));
}

TEST(FSInfoGetAll, Failures)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.volume("/volume1", 400).volume("/volume2", 400);
    bed::Run r = bed::run(dev, [] {
        List list({"/volume1", "/volume2"});
        FS_INFO **rgp = reinterpret_cast<FS_INFO **>(&list);
        // A null list returns -1 and still sets the output to nullptr. A null output pointer also
        // returns -1, and each logs "null input found".
        EXPECT_EQ(FSInfoGetAll(nullptr, &rgp), -1);
        EXPECT_EQ(rgp, nullptr);
        EXPECT_EQ(FSInfoGetAll(list.p, nullptr), -1);

        // The array, then the second record, cannot be had.
        YLIBCErrorSet(0, nullptr, 0);
        rgp = reinterpret_cast<FS_INFO **>(&list);
        // No allocation succeeds, so the pointer-array calloc fails. With 2 the array and the
        // /volume1 record succeed and the /volume2 record fails; the whole result is then dropped
        // and the output is nullptr.
        coretest::FailMallocAfter(0);
        EXPECT_EQ(FSInfoGetAll(list.p, &rgp), -1);
        // No pending failure means the armed allocation failure was actually reached.
        EXPECT_FALSE(coretest::MallocFailurePending());
        EXPECT_EQ(rgp, nullptr);
        EXPECT_EQ(YLIBCErrorGet(), ERR_OUT_OF_MEMORY);
        EXPECT_STREQ(YLIBCErrorGetFile(), "fs_info_get.cpp");
        rgp = reinterpret_cast<FS_INFO **>(&list);
        coretest::FailMallocAfter(2);
        EXPECT_EQ(FSInfoGetAll(list.p, &rgp), -1);
        EXPECT_FALSE(coretest::MallocFailurePending());
        EXPECT_EQ(rgp, nullptr);

        // FSInfoGet passes the failure on without touching the output.
        FS_INFO *pInfo = reinterpret_cast<FS_INFO *>(&list);
        // The armed failure makes FSInfoGet fail with -1, and the output keeps its preset value.
        coretest::FailMallocAfter(1); // the list, then the array
        EXPECT_EQ(FSInfoGet("/volume1", &pInfo), -1);
        EXPECT_EQ(pInfo, reinterpret_cast<FS_INFO *>(&list));
        coretest::MallocFailurePending();

        // Without /proc there is no mount table.
        if (umount2("/proc", MNT_DETACH) != 0)
            return 1;
        rgp = reinterpret_cast<FS_INFO **>(&list);
        EXPECT_EQ(FSInfoGetAll(list.p, &rgp), -1);
        EXPECT_EQ(rgp, nullptr);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(MessagesOf(r, kInfoSource),
              (Strings{"null input found in FSInfoGetAll()", "null input found in FSInfoGetAll()",
                       "Failed to calloc for FS_INFO pointer array", "Failed to calloc for /volume2",
                       "Failed to calloc for FS_INFO pointer array", "FSInfoGetAll(): rgpFSInfo is NULL",
                       "Failed to open /proc/mounts, errno=No such file or directory"}));
}

// Ten lines: prefix look-alikes (/volume, /volumes, /volumeUSB1/...), ro and rw, an aufs entry, a
// "defaults" entry with neither rw nor ro, /volume1 twice, and a capitalised /Volume5.
constexpr char kEnumTable[] = "tmpfs /volume1 tmpfs rw,relatime 0 0\n"
                              "tmpfs /volume2 tmpfs ro,relatime 0 0\n"
                              "tmpfs /volumeUSB1/usbshare1 vfat rw,relatime 0 0\n"
                              "tmpfs /volume tmpfs rw 0 0\n"
                              "tmpfs /volumes tmpfs rw 0 0\n"
                              "none /volume3 aufs rw 0 0\n"
                              "tmpfs /tmp tmpfs rw 0 0\n"
                              "tmpfs /volume4 tmpfs defaults 0 0\n"
                              "tmpfs /volume1 tmpfs rw 0 0\n"
                              "tmpfs /Volume5 tmpfs ro 0 0\n";

// The paths FSPathEnum finds are appended after the given items, and all items are returned.
Strings Enumerated(const FS_PATH_ENUM_FILTER *pFilter, const Strings &before = {})
{
    List list(before);
    EXPECT_EQ(FSPathEnum(pFilter, &list.p), 0);
    return list.items();
}

TEST(FSPathEnum, FiltersOverTheMountTable)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        OwnTable(kEnumTable);
        disk_test::SetSentinelError();
        // With no filter, every entry except the aufs /volume3 is listed, in table order and with
        // the duplicate /volume1 kept.
        EXPECT_EQ(Enumerated(nullptr), (Strings{"/volume1", "/volume2", "/volumeUSB1/usbshare1", "/volume",
                                                "/volumes", "/tmp", "/volume4", "/volume1", "/Volume5"}));
        FS_PATH_ENUM_FILTER filter = {"/volume", FS_MOUNT_RW};
        // The prefix is a plain case-sensitive string match, so /volume and /volumes match and
        // /Volume5 and /tmp do not. /volume4, whose options name neither rw nor ro, is left out
        // under any mode flag and included only when flags is 0.
        EXPECT_EQ(Enumerated(&filter),
                  (Strings{"/volume1", "/volumeUSB1/usbshare1", "/volume", "/volumes", "/volume1"}));
        filter.flags = FS_MOUNT_RW | FS_MOUNT_RO;
        EXPECT_EQ(Enumerated(&filter),
                  (Strings{"/volume1", "/volume2", "/volumeUSB1/usbshare1", "/volume", "/volumes", "/volume1"}));
        filter.flags = 0;
        EXPECT_EQ(Enumerated(&filter), (Strings{"/volume1", "/volume2", "/volumeUSB1/usbshare1", "/volume",
                                                "/volumes", "/volume4", "/volume1"}));
        filter = {nullptr, FS_MOUNT_RO};
        // A null prefix matches every path, leaving only the read-only entries.
        EXPECT_EQ(Enumerated(&filter), (Strings{"/volume2", "/Volume5"}));
        filter = {"/volumeUSB", FS_MOUNT_RW};
        // Items already in the list stay in front; the found paths follow them.
        EXPECT_EQ(Enumerated(&filter, {"/kept", "/kept too"}), (Strings{"/kept", "/kept too", "/volumeUSB1/usbshare1"}));
        EXPECT_TRUE(disk_test::SentinelErrorKept());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.syslog.empty());
}

TEST(FSPathEnum, Failures)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        OwnTable(kEnumTable);
        // A null list pointer, or a pointer to a null list, returns -1 and logs "bad parameter" at
        // debug level.
        EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1);
        YLIBC_STRLIST *pNull = nullptr;
        EXPECT_EQ(FSPathEnum(nullptr, &pNull), -1);

        // A list with no room left, whose growth fails: the mount points
        // must not go missing silently.
        List list;
        // Each item takes its bytes, a terminator and one char* slot. A filler of nFree minus one
        // pointer and one byte therefore fills the list exactly, leaving nFree at 0.
        const std::string filler(static_cast<size_t>(list.p->nFree) - sizeof(char *) - 1, 'f');
        EXPECT_GE(YLIBCListAppend(&list.p, filler.c_str()), 0);
        EXPECT_EQ(list.p->nFree, 0);
        coretest::FailMallocAfter(0);
        // The first growth fails, FSPathEnum returns -1, and the list still holds only the filler,
        // with no partial set of paths.
        EXPECT_EQ(FSPathEnum(nullptr, &list.p), -1);
        EXPECT_FALSE(coretest::MallocFailurePending());
        EXPECT_EQ(list.items(), Strings{filler});
        // With room it goes through.
        EXPECT_EQ(FSPathEnum(nullptr, &list.p), 0);
        // The filler plus the nine listed mount points makes 10 items.
        EXPECT_EQ(list.p->nItem, 10);

        if (umount2("/proc", MNT_DETACH) != 0)
            return 1;
        // Without /proc/mounts the call returns -1 and logs the errno text.
        EXPECT_EQ(FSPathEnum(nullptr, &list.p), -1);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(MessagesOf(r, kEnumSource, LOG_DEBUG),
              (Strings{"bad parameter", "bad parameter", "Failed to open /proc/mounts, errno=No such file or directory"}));
}

} // namespace
