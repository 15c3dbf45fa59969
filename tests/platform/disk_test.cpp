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
        bed::Run r = bed::run(RaidDevice(fRaid), [] {
            disk_test::SetSentinelError();
            char szDev[32];
            memset(szDev, 'x', sizeof(szDev));
            if (YARVDiskSysDevicePathGet(szDev, sizeof(szDev)) != 0)
                return 1;
            printf("%s", szDev);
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
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, 5), 0);
        EXPECT_EQ(std::string(szDev, 8), std::string("/dev\0xxx", 8));
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, 1), 0);
        EXPECT_EQ(szDev[0], '\0');
        EXPECT_EQ(YARVDiskSysDevicePathGet(nullptr, 8), -1);
        memset(szDev, 'x', sizeof(szDev));
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, 0), -1);
        EXPECT_EQ(YARVDiskSysDevicePathGet(szDev, -1), -1);
        EXPECT_EQ(szDev[0], 'x');
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const std::string msg = "out put szDevPath can not be NULL and path length can't be zero";
    EXPECT_EQ(MessagesOf(r, "disk/disk_sys_device_path_get.cpp"), (std::vector<std::string>{msg, msg, msg}));
}

} // namespace
