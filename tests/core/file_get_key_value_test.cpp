/*
 * Tests YLIBCFileGetKeyValue, which reads the value of a key from a key=value file into the
 * caller's buffer. It returns the value's length plus one for the terminating byte, 0 with
 * ERR_KEY_NOT_FOUND when there is no value, and -1 on failure. The cases cover comment lines,
 * trimming of blanks, CR and quotes, bit 1 of the flags choosing the last match, and writing the
 * buffer only when the value fits. They also cover a null buffer with size 0 as a size query, and
 * failed allocations.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/malloc_fail.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

using coretest::HasError;
using coretest::TempDir;
using coretest::WriteFile;

// Written into the buffer before each call, so a call that changed the buffer can be seen.
constexpr char kSentinel[] = "untouched";

struct ReadCase {
    const char *szName;
    const char *szContent;
    const char *szKey;
    int flags;
    int result;
    const char *szValue; // when result > 0
};

// Results 0 record key-not-found and leave the buffer as it was.
TEST(FileGetKeyValue, ReadsTheValueOfAKey)
{
    // "bc" returns 3, two bytes plus the terminator. "a=\n" has no value, but a value of only
    // blanks, or of two double quotes, is present and empty and returns 1. In last-match mode, a
    // later line with no value does not override an earlier value.
    const ReadCase rgCase[] = {
        {"plain", "a=b\n", "a", 0, 2, "b"},
        {"last line without newline", "x=1\na=bc", "a", 0, 3, "bc"},
        {"first of several keys", "x=1\na=2\ny=3\n", "y", 0, 2, "3"},
        {"hash comment", "#a=b\n", "a", 0, 0, nullptr},
        {"semicolon comment", ";a=b\n", "a", 0, 0, nullptr},
        {"comment then key", "#a=1\na=2\n", "a", 0, 2, "2"},
        {"blank before hash is no comment", " #a=b\n", "#a", 0, 2, "b"},
        {"no '='", "a\n", "a", 0, 0, nullptr},
        {"'=' at the end of the file", "a=", "a", 0, 0, nullptr},
        {"'=' then newline", "a=\n", "a", 0, 0, nullptr},
        {"blank value", "a= \n", "a", 0, 1, ""},
        {"'=' belongs to the value", "a==b\n", "a", 0, 3, "=b"},
        {"empty pieces before the key", "=a=b\n", "a", 0, 2, "b"},
        {"two double quotes", "a=\"\"\n", "a", 0, 1, ""},
        {"one double quote", "a=\"\n", "a", 0, 2, "\""},
        {"quoted value with blanks", "a=  \" a b \"  \n", "a", 0, 6, " a b "},
        {"key with blanks and CR", " a\t= b \r\n", "a", 0, 2, "b"},
        {"quoted key", "\"a\"=b\n", "a", 0, 2, "b"},
        {"case-sensitive key", "A=b\n", "a", 0, 0, nullptr},
        {"longer key", "ab=c\n", "a", 0, 0, nullptr},
        {"missing key", "b=1\n", "a", 0, 0, nullptr},
        {"empty file", "", "a", 0, 0, nullptr},
        {"first match", "a=1\na=2\n", "a", 0, 2, "1"},
        {"last match", "a=1\na=2\n", "a", 1, 2, "2"},
        {"other flag bits are ignored", "a=1\na=2\n", "a", 6, 2, "1"},
        {"first match without a value", "a=\na=2\n", "a", 0, 0, nullptr},
        {"last match keeps a value over an empty line", "a=1\na=\n", "a", 1, 2, "1"},
        {"last match after an empty line", "a=\na=22\n", "a", 1, 3, "22"},
    };
    TempDir dir;
    const std::string path = dir.Join("VERSION");
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        WriteFile(path, c.szContent);
        char szBuf[32];
        snprintf(szBuf, sizeof(szBuf), "%s", kSentinel);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileGetKeyValue(path.c_str(), c.szKey, szBuf, sizeof(szBuf), c.flags),
                  c.result);
        if (c.result > 0) {
            EXPECT_STREQ(szBuf, c.szValue);
            // Success leaves the error record as cleared above.
            EXPECT_EQ(YLIBCErrorGet(), 0);
        } else {
            EXPECT_STREQ(szBuf, kSentinel);
            EXPECT_TRUE(HasError(ERR_KEY_NOT_FOUND, "file_get_key_value.cpp"));
        }
    }
}

// The buffer size must count the terminator, so "b" needs 2. Any smaller or negative size fails
// with ERR_BUFFER_TOO_SMALL and leaves the sentinel.
TEST(FileGetKeyValue, ChangesTheBufferOnlyWhenTheValueFits)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    const struct {
        const char *szName;
        const char *szContent;
        int flags;
        int cbBuf;
        int result;
        const char *szBuf;
    } rgCase[] = {
        {"exact fit", "a=b\n", 0, 2, 2, "b"},
        {"one byte short", "a=b\n", 0, 1, -1, kSentinel},
        {"size 0", "a=b\n", 0, 0, -1, kSentinel},
        {"negative size", "a=b\n", 0, -4, -1, kSentinel},
        // A fitting earlier value must not be left behind by a later one.
        {"last match too long", "a=1\na=123\n", 1, 2, -1, kSentinel},
        {"last match fits after a long one", "a=123\na=1\n", 1, 2, 2, "1"},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        WriteFile(path, c.szContent);
        char szBuf[32];
        snprintf(szBuf, sizeof(szBuf), "%s", kSentinel);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileGetKeyValue(path.c_str(), "a", szBuf, c.cbBuf, c.flags), c.result);
        EXPECT_STREQ(szBuf, c.szBuf);
        if (c.result < 0) {
            EXPECT_TRUE(HasError(ERR_BUFFER_TOO_SMALL, "file_get_key_value.cpp"));
        }
    }
}

TEST(FileGetKeyValue, SizeQueryAndLongLines)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    const std::string longValue(100000, 'v');
    WriteFile(path, "a=b\nlong=" + longValue + "\n");
    // A null buffer with size 0 returns the size needed: 2 for "b", and 100001 for 100000 'v's.
    // The long line shows that values are not cut at some fixed length.
    EXPECT_EQ(YLIBCFileGetKeyValue(path.c_str(), "a", nullptr, 0, 0), 2);
    EXPECT_EQ(YLIBCFileGetKeyValue(path.c_str(), "long", nullptr, 0, 0), 100001);
    std::string buf(100001, '\0');
    EXPECT_EQ(YLIBCFileGetKeyValue(path.c_str(), "long", &buf[0], 100001, 0), 100001);
    // c_str() stops at the terminator the call wrote, so only the value is compared.
    EXPECT_EQ(buf.c_str(), longValue);
}

// These failures return -1, not 0, and record their own code rather than ERR_KEY_NOT_FOUND.
TEST(FileGetKeyValue, FailsWithoutTakingTheKeyForAbsent)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    WriteFile(path, "a=b\n");
    const std::string missing = dir.Join("missing");
    char szBuf[16];
    const struct {
        const char *szName;
        const char *szPath;
        const char *szKey;
        char *szBuf;
        int cbBuf;
        int flags;
        int code;
    } rgCase[] = {
        {"no path", nullptr, "a", szBuf, sizeof(szBuf), 0, ERR_BAD_PARAMETER},
        {"no key", path.c_str(), nullptr, szBuf, sizeof(szBuf), 0, ERR_BAD_PARAMETER},
        {"negative flags", path.c_str(), "a", szBuf, sizeof(szBuf), -1, ERR_BAD_PARAMETER},
        {"no buffer, a size", path.c_str(), "a", nullptr, 4, 0, ERR_BAD_PARAMETER},
        {"missing file", missing.c_str(), "a", szBuf, sizeof(szBuf), 0, ERR_OPEN_FAILED},
        {"directory", dir.path().c_str(), "a", szBuf, sizeof(szBuf), 0, ERR_OPEN_FAILED},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        snprintf(szBuf, sizeof(szBuf), "%s", kSentinel);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileGetKeyValue(c.szPath, c.szKey, c.szBuf, c.cbBuf, c.flags), -1);
        EXPECT_TRUE(HasError(c.code, "file_get_key_value.cpp"));
        EXPECT_STREQ(szBuf, kSentinel);
    }
}

TEST(FileGetKeyValue, FailedAllocationIsAFailure)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    WriteFile(path, "x=1\na=b\n");
    // skip = 0, 1 and 2 make the first, second and third allocation fail in turn.
    for (int skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(skip));
        char szBuf[16];
        snprintf(szBuf, sizeof(szBuf), "%s", kSentinel);
        coretest::FailMallocAfter(skip);
        const int result = YLIBCFileGetKeyValue(path.c_str(), "a", szBuf, sizeof(szBuf), 0);
        // No armed failure may still be pending after the call, so the call must have reached the
        // failing allocation.
        ASSERT_FALSE(coretest::MallocFailurePending());
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "file_get_key_value.cpp"));
        // Even a failure partway through must leave the buffer untouched.
        EXPECT_STREQ(szBuf, kSentinel);
    }
}

} // namespace
