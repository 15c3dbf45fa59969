// The system partition's device and the partition table through the bed's
// sfdisk stand-in.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "testbed.h"
#include "yarv_disk.h"

namespace {

using disk_test::MessagesOf;
using disk_test::RanClean;

// Builds a device whose /etc.defaults/yarvinfo.conf holds a fixed unique key and supportraid set
// to "yes" or "no", which decides which system device path the library reports.
bed::Device RaidDevice(bool fRaid)
{
    bed::Device dev;
    dev.file("/etc.defaults/yarvinfo.conf",
             std::string("unique=\"yox_arm_ds1\"\nsupportraid=\"") + (fRaid ? "yes" : "no") + "\"\n");
    return dev;
}

// Each model in a fresh process: the RAID answer is kept for the run.
TEST(DiskSysDevicePath, RaidAndPlainModels)
{
    REQUIRE_BED();
    for (bool fRaid : {true, false}) {
        // Each pass gets its own bed::run, so the RAID and plain answers are checked in separate
        // runs.
        bed::Run r = bed::run(RaidDevice(fRaid), [] {
            disk_test::SetSentinelError();
            char szDev[32];
            // Filling the buffer with 'x' makes a missing terminator visible in the printed
            // output.
            memset(szDev, 'x', sizeof(szDev));
            if (YARVDiskSysDevicePathGet(szDev, sizeof(szDev)) != 0)
                return 1;
            printf("%s", szDev);
            // Exit code 1 means the call failed and 2 means a successful call overwrote the
            // sentinel error state; RanClean then rejects the run.
            return disk_test::SentinelErrorKept() ? 0 : 2;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(r.out, fRaid ? "/dev/md0" : "/dev/sda1");
        EXPECT_TRUE(r.syslog.empty());
    }
}

TEST(DiskSysDevicePath, ShortBufferCutsAndBadBuffersFail)
{
    REQUIRE_BED();
    bed::Run r = bed::run(RaidDevice(false), [] {
        char szDev[8];
        memset(szDev, 'x', sizeof(szDev));
        // With length 5 the call copies four characters and a terminator, "/dev" then '\0', and
        // leaves bytes 5 to 7 as 'x'. It never writes past the length it is given.
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, 5), 0);
        EXPECT_EQ(std::string(szDev, 8), std::string("/dev\0xxx", 8));
        // Length 1 leaves room only for the terminator, so the result is an empty string and the
        // call still succeeds.
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, 1), 0);
        EXPECT_EQ(szDev[0], '\0');
        // A null buffer, a length of 0 and a length of -1 each return -1 and leave the buffer
        // untouched, which the 'x' still in the first byte shows.
        EXPECT_EQ(YARVDiskSysDevicePathGet(nullptr, 8), -1);
        memset(szDev, 'x', sizeof(szDev));
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, 0), -1);
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, -1), -1);
        EXPECT_EQ(szDev[0], 'x');
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const std::string msg = "out put szDevPath can not be NULL and path length can't be zero";
    // Each of the three rejected calls logs the same message under the path-get source file, so
    // the message appears exactly three times.
    EXPECT_EQ(MessagesOf(r, "disk/disk_sys_device_path_get.cpp"), (std::vector<std::string>{msg, msg, msg}));
}

struct PartitionCase {
    const char *name;
    std::string line; // what sfdisk prints for this partition
    int64_t size;     // -1: failure, outputs untouched
    uint64_t start;
    int id;
};

const std::vector<PartitionCase> &PartitionCases()
{
    // The id column is read as hex, so "fd" gives 0xfd and "83" gives 0x83. The beyond_32_bits row
    // starts at 4294967296, which is 2^32, so start and size need 64 bits. A line that ends at the
    // id fails whether or not it has a newline, so a word must follow the id. A '*' glued to the
    // start number also fails, while a separate '*' boot column is skipped.
    static const std::vector<PartitionCase> cases = {
        {"device_and_system", "/dev/sda3 63 1023 961 fd Linux raid autodetect\n", 961, 63, 0xfd},
        {"blanks_no_device", "   63  1023   961  fd  Linux raid autodetect\n", 961, 63, 0xfd},
        {"tabs", "/dev/sda3\t63\t1023\t961\tfd\tLinux\n", 961, 63, 0xfd},
        {"boot_flag", "/dev/sda1   *   2048 4982527 4980480 fd Linux raid autodetect\n", 4980480, 2048, 0xfd},
        {"empty_entry", "/dev/sda4          0         -          0   0  Empty\n", 0, 0, 0},
        {"beyond_32_bits", "/dev/sdb1 4294967296 12108970637 7814003342 83 Linux\n", 7814003342LL,
         4294967296ULL, 0x83},
        {"id_last_word", "/dev/sda3 63 1023 961 fd\n", -1, 0, 0},
        {"id_last_no_newline", "/dev/sda3 63 1023 961 fd", -1, 0, 0},
        {"no_output", "", -1, 0, 0},
        {"device_only", "/dev/sda3\n", -1, 0, 0},
        {"column_header", "   Device Boot    Start       End   #sectors  Id  System\n", -1, 0, 0},
        {"disk_header", "Disk /dev/sda: 121601 cylinders, 255 heads, 63 sectors/track\n", -1, 0, 0},
        {"word_as_size", "/dev/sda3 63 1023 many fd Linux\n", -1, 0, 0},
        {"word_as_id", "/dev/sda3 63 1023 961 zz Linux\n", -1, 0, 0},
        {"star_in_start", "/dev/sda1 *2048 4982527 4980480 fd Linux\n", -1, 0, 0},
    };
    // The table is static so that both the setup outside the run and the closure inside it, which
    // captures nothing, read the same rows.
    return cases;
}

// Each row is its own partition number of one disk.
TEST(RCPartitionConfigs, ReadsTheListingLine)
{
    REQUIRE_BED();
    bed::Device dev;
    const auto &cases = PartitionCases();
    // Row i is registered as partition i+1, so asking for partition i+1 below reaches exactly that
    // row.
    for (size_t i = 0; i < cases.size(); ++i)
        dev.sfdisk_partition(static_cast<int>(i + 1), cases[i].line);
    bed::Run r = bed::run(dev, [] {
        const auto &cases = PartitionCases();
        for (size_t i = 0; i < cases.size(); ++i) {
            const PartitionCase &c = cases[i];
            disk_test::SetSentinelError();
            // The 777 values show whether outputs were written: a rejected line must leave both
            // unchanged.
            uint64_t ullStart = 777;
            int id = 777;
            EXPECT_EQ(RCPartitionConfigs(static_cast<int>(i + 1), "/dev/sda", &ullStart, &id), c.size) << c.name;
            EXPECT_EQ(ullStart, c.size == -1 ? 777u : c.start) << c.name;
            EXPECT_EQ(id, c.size == -1 ? 777 : c.id) << c.name;
            // Success and failure alike must leave the library's error state as it was.
            EXPECT_TRUE(disk_test::SentinelErrorKept()) << c.name;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.syslog.empty());
    // There is one sfdisk run per row and no reuse between calls; every run goes through
    // /sbin/sfdisk.
    ASSERT_EQ(r.calls_of("sfdisk").size(), cases.size());
    EXPECT_EQ(r.calls_of("sfdisk")[0].path, "/sbin/sfdisk");
}

TEST(RCPartitionConfigs, DiskNamesArgumentsAndOutputs)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.sfdisk_output("/dev/sdb2 63 1023 961 83 Linux\n").standin_fail("sfdisk", 5, 1);
    bed::Run r = bed::run(dev, [] {
        uint64_t ullStart = 0;
        int id = 0;
        // The bare name "sdb" and "/dev/sdb" give the same result; the argv check below shows both
        // become /dev/sdb.
        EXPECT_EQ(RCPartitionConfigs(2, "sdb", &ullStart, &id), 961);
        EXPECT_EQ(RCPartitionConfigs(2, "/dev/sdb", &ullStart, &id), 961);
        // Outputs not asked for are not written.
        EXPECT_EQ(RCPartitionConfigs(2, "sdb", nullptr, &id), 961);
        EXPECT_EQ(id, 0x83);
        ullStart = 5;
        EXPECT_EQ(RCPartitionConfigs(2, "sdb", &ullStart, nullptr), 961);
        EXPECT_EQ(ullStart, 63u);
        // Nothing runs for these.
        EXPECT_EQ(RCPartitionConfigs(0, "sdb", &ullStart, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(-1, "sdb", &ullStart, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(2, nullptr, &ullStart, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(2, std::string(60, 'd').c_str(), &ullStart, &id), -1);
        // The fifth run fails without a line.
        ullStart = 5;
        EXPECT_EQ(RCPartitionConfigs(2, "sdb", &ullStart, &id), -1);
        EXPECT_EQ(ullStart, 5u);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Every run uses -l, -uS, -N with the partition number, and the full device path, even when
    // the caller passed the bare name.
    const std::vector<std::string> expected = {"-l", "-uS", "-N2", "/dev/sdb"};
    const std::vector<bed::Call> calls = r.calls_of("sfdisk");
    ASSERT_EQ(calls.size(), 5u);
    for (const bed::Call &call : calls)
        EXPECT_EQ(call.argv, expected);
}

} // namespace
