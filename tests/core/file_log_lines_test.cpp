// The diagnostics that maintainers search the device's syslog for.
#include <syslog.h>

#include <string>

#include <gtest/gtest.h>

#include "testbed.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

// True when some syslog line has the given priority, starts with prefix (rfind at position 0 is a
// starts-with test) and contains rest anywhere. Matching on the file-name prefix keeps line
// numbers out of the expectations.
bool HasLine(const bed::Run &r, int priority, const std::string &prefix,
             const std::string &rest)
{
    for (const auto &line : r.syslog) {
        if (line.priority == priority && line.text.rfind(prefix, 0) == 0 &&
            line.text.find(rest) != std::string::npos)
            return true;
    }
    return false;
}

// Three failures must each leave a line: a null path to Touch, Touch on a directory, and a
// 600-byte value whose read fails. The check logs that read failure at LOG_DEBUG, quoting the
// nested error code and the file it came from.
TEST(FileLogLines, TouchAndCheckSayWhatFailed)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.dir("/tmp/adir").file("/tmp/conf", "toolong=" + std::string(600, 'y') + "\n");
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(YLIBCFileTouch(nullptr), -1);
        EXPECT_EQ(YLIBCFileTouch("/tmp/adir"), -1);
        EXPECT_EQ(YLIBCFileCheckKeyValue("/tmp/conf", "toolong", "y", 1), 0);
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(HasLine(r, LOG_ERR, "file_touch.cpp:", " Bad parameters"));
    EXPECT_TRUE(HasLine(r, LOG_ERR, "file_touch.cpp:",
                        " file exist: /tmp/adir, errno=Is a directory"));
    EXPECT_TRUE(HasLine(r, LOG_DEBUG, "file_check_key_value.cpp:",
                        " YLIBCFileGetKeyValue(toolong) failed [0x0100 file_get_key_value.cpp:"));
}

} // namespace
