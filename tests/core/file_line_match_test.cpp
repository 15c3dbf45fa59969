// The line matcher: anywhere, prefix, suffix, without regard to case.
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/malloc_fail.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

using coretest::HasError;

// Each row gives a text, a pattern, the flags and the 1 or 0 that YLIBCFileLineMatch must return,
// so the table reads as the matcher's rules; a row whose text starts with '#' or ';' must give 0
// for any pattern, while " #x" shows that only the first byte decides this.
TEST(FileLineMatch, Table)
{
    // Short alias for the caseless flag, used in the caseless rows and combined with MATCH_PREFIX
    // or MATCH_SUFFIX in some of them.
    const int CI = MATCH_CASE_INSENSITIVE;
    const struct {
        const char *szText;
        const char *szPattern;
        int flags;
        int expected;
    } rgCase[] = {
        // anywhere
        {"hello world", "lo w", 0, 1},
        {"hello", "xyz", 0, 0},
        {"hello", "hello!", 0, 0},
        {"hello", "", 0, 1},
        {"", "", 0, 1},
        {"ab\xff", "\xff", 0, 1}, // bytes, when case does not matter
        // comments never match, whatever the pattern
        {"#hello", "hello", 0, 0},
        {";x", "x", 0, 0},
        {"#x", "", 0, 0},
        {"#x", "#", MATCH_PREFIX, 0},
        {" #x", "#x", 0, 1},
        // prefix, and prefix over suffix
        {"log.txt", "log", MATCH_PREFIX, 1},
        {"x.log", "log", MATCH_PREFIX, 0},
        {"lo", "log", MATCH_PREFIX, 0},
        {"log.txt", "log", MATCH_PREFIX | MATCH_SUFFIX, 1},
        {"x.log", "log", MATCH_PREFIX | MATCH_SUFFIX, 0},
        // suffix, up to the last newline
        {"x.log", "log", MATCH_SUFFIX, 1},
        {"x.log\n", "log", MATCH_SUFFIX, 1},
        {"a.log\nx.log\n", "log", MATCH_SUFFIX, 1},
        {"x.log\nmore", "log", MATCH_SUFFIX, 1},
        {"x.log\n\n", "log", MATCH_SUFFIX, 0},
        {"x.log\r\n", "log", MATCH_SUFFIX, 0},
        {"log.txt", "log", MATCH_SUFFIX, 0},
        {"og", "log", MATCH_SUFFIX, 0},
        {"\nlog", "log", MATCH_SUFFIX, 0},
        {"x", "", MATCH_SUFFIX, 1},
        // caseless: both sides upper-cased, possibly longer
        {"ABC", "b", CI, 1},
        {"STRASSE", "\xc3\x9f", CI, 1},
        {"Gr\xc3\xbc\xc3\x9f" "e", "GR\xc3\x9cSSE", CI, 1},
        {"Gr\xc3\xbc\xc3\x9f" "e", "GR\xc3\x9cSSE", 0, 0},
        {"stra\xc3\x9f" "e.txt", "STRASS", CI | MATCH_PREFIX, 1},
        {"file.LOG\n", "log", CI | MATCH_SUFFIX, 1},
        {"ABC", "b", 0, 0},
        // other bits change nothing
        {"ab", "b", 0x1, 1},
        {"ab", "a", 0x8 | ENUM_FILES | ENUM_DIRS, 1},
        {"x.log", "log", MATCH_SUFFIX | 0x1 | 0x8 | 0x800, 1},
    };
    for (const auto &c : rgCase) {
        // The trace prints text, pattern and flags, so a failing row can be told apart from the
        // others in the output.
        SCOPED_TRACE(std::string("[") + c.szText + "] [" + c.szPattern + "] 0x" +
                     std::to_string(c.flags));
        EXPECT_EQ(YLIBCFileLineMatch(c.szText, c.szPattern, c.flags), c.expected);
    }
}

// Every failure is expected to come back as 0, the same as a mismatch, with the cause left in the
// error record. The ill-formed rows expect the error from unicode_utf8str_upper.cpp, so only
// caseless matching converts the input. Without the caseless flag the earlier row with a lone 0xff
// byte matches byte for byte.
TEST(FileLineMatch, FailuresAreMismatches)
{
    const struct {
        const char *szName;
        const char *szText;
        const char *szPattern;
        int flags;
        int code;
        const char *szFile;
    } rgCase[] = {
        {"no text", nullptr, "a", 0, ERR_BAD_PARAMETER, "file_line_match.cpp"},
        {"no pattern", "a", nullptr, 0, ERR_BAD_PARAMETER, "file_line_match.cpp"},
        {"negative flags", "a", "a", -1, ERR_BAD_PARAMETER, "file_line_match.cpp"},
        {"ill-formed text", "a\xff", "a", MATCH_CASE_INSENSITIVE, ERR_UNICODE,
         "unicode_utf8str_upper.cpp"},
        {"ill-formed pattern", "a", "a\xc3", MATCH_CASE_INSENSITIVE, ERR_UNICODE,
         "unicode_utf8str_upper.cpp"},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        // Clearing the record first means HasError sees only what this call records.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileLineMatch(c.szText, c.szPattern, c.flags), 0);
        EXPECT_TRUE(HasError(c.code, c.szFile));
    }

    // skip is the number of allocations let through before one fails. If the call makes N
    // allocations, skips 0 to N-1 must each give 0 with ERR_OUT_OF_MEMORY. At skip N the call
    // finishes with the failure still pending, returns 1 and ends the loop. Both flag sets run
    // because each may allocate a different number of times.
    for (int flags : {0, MATCH_CASE_INSENSITIVE}) {
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", allocations before the failing one: " +
                         std::to_string(skip));
            YLIBCErrorSet(0, nullptr, 0);
            coretest::FailMallocAfter(skip);
            const int result = YLIBCFileLineMatch("x.log", "log", flags);
            if (coretest::MallocFailurePending()) {
                EXPECT_EQ(result, 1);
                // The call is expected to allocate at least twice. With exactly two allocations,
                // skips 0 and 1 fail and skip 2 is the first to leave the failure pending.
                EXPECT_GT(skip, 1);
                break;
            }
            EXPECT_EQ(result, 0);
            EXPECT_EQ(YLIBCErrorGet(), ERR_OUT_OF_MEMORY);
        }
    }
}

} // namespace
