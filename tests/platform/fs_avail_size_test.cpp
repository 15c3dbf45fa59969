// The room left on the file system that holds a path.
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "testbed.h"
#include "yarv_fs.h"

namespace {

TEST(FSGetFSAvailSize, BytesOfTheFileSystemThatHoldsThePath)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.volume("/volume1", 2000).dir("/volume1/share/dir");
    bed::Run r = bed::run(dev, [] {
        disk_test::SetSentinelError();
        // The volume is set up with 2000 and reports 2000 * 1024 bytes free, and any path inside
        // it gives the same figure.
        EXPECT_EQ(FSGetFSAvailSize("/volume1"), 2000u * 1024u);
        EXPECT_EQ(FSGetFSAvailSize("/volume1/share/dir"), 2000u * 1024u);
        int fd = open("/volume1/f", O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        std::string block(40960, 'x');
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(fd);
        // Writing 40960 bytes, which is 40 * 1024, lowers the free space to 1960 * 1024.
        EXPECT_EQ(FSGetFSAvailSize("/volume1/f"), (2000u - 40u) * 1024u);
        // A path that does not exist returns 0 without logging. Only the null path logs "bad
        // parameter", which gives the single syslog entry checked below.
        EXPECT_EQ(FSGetFSAvailSize("/volume1/missing"), 0u);
        EXPECT_EQ(FSGetFSAvailSize(nullptr), 0u);
        EXPECT_TRUE(disk_test::SentinelErrorKept());
        return 0;
    });
    ASSERT_TRUE(disk_test::RanClean(r));
    ASSERT_EQ(r.syslog.size(), 1u);
    EXPECT_TRUE(std::regex_match(r.syslog[0].text, std::regex(R"(fs_get_fs_avail_size\.cpp\(\d+\)bad parameter)")))
        << r.syslog[0].text;
}

} // namespace
