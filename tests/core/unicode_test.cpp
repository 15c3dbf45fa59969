// Upper-casing and caseless comparison of UTF-8 and UTF-16 text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/malloc_fail.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace {

using coretest::HasError;

// Four letters of three upper-case code points each: the upper-case form
// outgrows the UTF-16 buffer sized from the source.
const char kDialytikaTonos4[] = "\xce\x90\xce\x90\xce\x90\xce\x90";
const char kUpperDialytikaTonos[] = "\xce\x99\xcc\x88\xcc\x81";

TEST(UnicodeUTF8StrUpper, FullCaseMapping)
{
    const std::string upper4 = std::string(kUpperDialytikaTonos) + kUpperDialytikaTonos +
                               kUpperDialytikaTonos + kUpperDialytikaTonos;
    // cbTarget counts bytes including the terminator. When it is too small, as with "abc" in 3
    // bytes, the call still returns the 3 bytes needed but leaves only an empty string.
    const struct {
        const char *szName;
        const char *szSource;
        int cbTarget;
        int expected;
        const char *szTarget; // NULL: no target passed
    } rgCase[] = {
        {"fits", "abc", 4, 3, "ABC"},
        {"one byte short", "abc", 3, 3, ""},
        {"length only", "abc", 0, 3, nullptr},
        {"empty", "", 4, 0, ""},
        {"empty, length only", "", 0, 0, nullptr},
        {"sharp s", "\xc3\x9f", 3, 2, "SS"},
        {"sharp s, short", "\xc3\x9f", 2, 2, ""},
        {"U+0390", "\xce\x90", 7, 6, kUpperDialytikaTonos},
        {"four U+0390", kDialytikaTonos4, 64, 24, upper4.c_str()},
        {"mixed", "Gr\xc3\xbc\xc3\x9f" "e 1;#", 16, 11, "GR\xc3\x9cSSE 1;#"},
        {"already upper", "ABC", 4, 3, "ABC"},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        std::vector<char> buf(static_cast<size_t>(c.cbTarget) + 1, 'z');
        // A NULL target is taken only with size 0, as a length query; with size 8 it is refused
        // below.
        char *szTarget = c.szTarget != nullptr ? buf.data() : nullptr;
        EXPECT_EQ(YLIBCUnicodeUTF8StrUpper(c.szSource, szTarget, c.cbTarget), c.expected);
        if (c.szTarget != nullptr) {
            EXPECT_STREQ(buf.data(), c.szTarget);
        }
        EXPECT_EQ(buf.back(), 'z'); // nothing written past the size
    }
}

TEST(UnicodeUTF8StrUpper, FailuresLeaveTheTarget)
{
    const struct {
        const char *szName;
        const char *szSource;
        int cbTarget;
        bool fTarget;
        int code;
    } rgCase[] = {
        {"no source", nullptr, 8, true, ERR_BAD_PARAMETER},
        {"negative size", "abc", -1, true, ERR_BAD_PARAMETER},
        {"size without target", "abc", 8, false, ERR_BAD_PARAMETER},
        {"stray byte", "ab\xff", 8, true, ERR_UNICODE},
        {"cut sequence", "ab\xc3", 8, true, ERR_UNICODE},
        {"overlong", "\xc0\xaf", 8, true, ERR_UNICODE},
        {"surrogate", "\xed\xa0\x80", 8, true, ERR_UNICODE},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        char szBuf[8] = "keep";
        YLIBCErrorSet(0, nullptr, 0);
        // Every refusal, including ill-formed UTF-8 found mid-string, must come before anything is
        // written to the target.
        EXPECT_EQ(YLIBCUnicodeUTF8StrUpper(c.szSource, c.fTarget ? szBuf : nullptr, c.cbTarget), -1);
        EXPECT_TRUE(HasError(c.code, "unicode_utf8str_upper.cpp"));
        EXPECT_STREQ(szBuf, "keep");
    }
}

TEST(UnicodeUTF8StrUpper, EveryFailedAllocationIsReported)
{
    // The UTF-16 copy, the upper-case buffer, its growth, the UTF-8 result.
    const char *rgszFile[] = {"unicode_utf8str_upper.cpp", "unicode_utf8str_upper.cpp",
                              "unicode_utf16str_upper.cpp", "unicode_utf8str_upper.cpp"};
    // Skips 0 to 3 reach each of the four allocations in turn. Skip 2 fails inside the UTF-16
    // routine, so the error names that file rather than the caller's.
    for (int skip = 0; skip < 4; ++skip) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(skip));
        char szBuf[32] = "keep";
        coretest::FailMallocAfter(skip);
        EXPECT_EQ(YLIBCUnicodeUTF8StrUpper(kDialytikaTonos4, szBuf, sizeof(szBuf)), -1);
        // Fails the case if the call made fewer allocations than skip + 1, which would leave the
        // error check meaningless.
        ASSERT_FALSE(coretest::MallocFailurePending());
        EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, rgszFile[skip]));
        EXPECT_STREQ(szBuf, "keep");
    }
}

TEST(UnicodeUTF16StrUpper, GrowsOnlyWhenNeeded)
{
    const UChar rgSource[] = {u'a', u'b', u'c', 0};
    for (int cch = 1; cch <= 5; ++cch) {
        SCOPED_TRACE("capacity " + std::to_string(cch));
        // Capacity counts UChar units including the terminator. "ABC" needs 4, so capacities 1 to
        // 3 must grow and 4 and 5 must not.
        const bool fGrows = cch < 4; // "ABC" and its terminator
        auto *pBuf = static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(cch)));
        ASSERT_NE(pBuf, nullptr);

        // With every allocation failing, only a growth can fail.
        UChar *pBefore = pBuf;
        // Arms the very next allocation to fail.
        coretest::FailMallocAfter(0);
        const int result = YLIBCUnicodeUTF16StrUpper(rgSource, &pBuf, cch);
        // The failure is still pending afterwards exactly when no growth was attempted.
        EXPECT_EQ(coretest::MallocFailurePending(), !fGrows);
        if (fGrows) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "unicode_utf16str_upper.cpp"));
            EXPECT_EQ(pBuf, pBefore); // the old block stays the caller's
        } else {
            EXPECT_EQ(result, 3);
        }

        // Unarmed, the same call must succeed and grow through pBuf where needed, so the free
        // below releases whichever block pBuf ends at.
        EXPECT_EQ(YLIBCUnicodeUTF16StrUpper(rgSource, &pBuf, cch), 3);
        EXPECT_EQ(std::u16string(pBuf), u"ABC");
        free(pBuf);
    }
}

TEST(UnicodeUTF16StrUpper, LongerResultsAndBadArguments)
{
    // Tight capacities: "U+0390" in 2 units needs 4 and must grow. The supplementary letter is a
    // surrogate pair, 2 units plus the terminator, so it fits in 3.
    const struct {
        const char *szName;
        std::u16string source;
        int cch;
        std::u16string expected;
    } rgCase[] = {
        {"one letter in one unit", u"q", 1, u"Q"},
        {"U+0390", u"\u0390", 2, u"\u0399\u0308\u0301"},
        {"sharp s", u"\u00df", 2, u"SS"},
        {"supplementary letter", u"\U00010428", 3, u"\U00010400"},
        {"empty", u"", 1, u""},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        auto *pBuf = static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(c.cch)));
        ASSERT_NE(pBuf, nullptr);
        EXPECT_EQ(YLIBCUnicodeUTF16StrUpper(c.source.c_str(), &pBuf, c.cch),
                  static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::u16string(pBuf), c.expected);
        free(pBuf);
    }

    // A block with room, so each bad case is refused for its argument alone and not for lack of
    // space. pNull is a target that points at no block.
    UChar rgBuf[4] = {u'k', 0};
    UChar *pBuf = rgBuf;
    UChar *pNull = nullptr;
    const struct {
        const char *szName;
        const UChar *pSource;
        UChar **ppTarget;
        int cch;
    } rgBad[] = {
        {"no source", nullptr, &pBuf, 4}, {"no target", u"a", nullptr, 4},
        {"no block", u"a", &pNull, 4},    {"capacity 0", u"a", &pBuf, 0},
        {"capacity -1", u"a", &pBuf, -1},
    };
    for (const auto &c : rgBad) {
        SCOPED_TRACE(c.szName);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCUnicodeUTF16StrUpper(c.pSource, c.ppTarget, c.cch), -1);
        EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, "unicode_utf16str_upper.cpp"));
    }
    // The refusals neither replaced the caller's pointer nor wrote into its block.
    EXPECT_EQ(pBuf, rgBuf);
    EXPECT_EQ(rgBuf[0], u'k');
}

TEST(UnicodeUTF8StrCaseCmp, RootCollationWithoutCase)
{
    const struct {
        const char *szA;
        const char *szB;
        int expected;
    } rgCase[] = {
        {"abc", "ABC", 0},
        {"a", "B", -1},
        {"b", "A", 1},
        {"", "", 0},
        {"", "a", -1},
        {"stra\xc3\x9f" "e", "STRASSE", 0},
        {"\xc3\xa9" "clair", "Delta", 1},  // é among the e's, not after z
        {"\xc3\xa9" "clair", "foxtrot", -1},
        {"\xc3\xa4", "A", 1},             // an accent still counts
        {"item10", "item9", -1},          // no numeric ordering
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(std::string(c.szA) + " / " + c.szB);
        EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp(c.szA, c.szB), c.expected);
        // Swapping the arguments must negate the result, so each case checks both orders.
        EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp(c.szB, c.szA), -c.expected);
    }
}

TEST(UnicodeUTF8StrCaseCmp, FailuresGiveMinusTwo)
{
    const struct {
        const char *szName;
        const char *szA;
        const char *szB;
        int code;
    } rgCase[] = {
        {"no a", nullptr, "a", ERR_BAD_PARAMETER},
        {"no b", "a", nullptr, ERR_BAD_PARAMETER},
        {"ill-formed a", "\xff", "a", ERR_UNICODE},
        {"ill-formed b", "a", "a\xc3", ERR_UNICODE},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp(c.szA, c.szB), -2);
        EXPECT_TRUE(HasError(c.code, "unicode_utf8str_case_cmp.cpp"));
    }
    // The collator is shared once opened, so opening it here keeps any allocation made while
    // setting it up out of the countdown below.
    ASSERT_NE(YLIBCUnicodeOpenCollator(), nullptr);
    // Skips 0 to 3 reach each of the comparison's four allocations, all reported from the
    // comparison's own file.
    for (int skip = 0; skip < 4; ++skip) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(skip));
        coretest::FailMallocAfter(skip);
        EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp("abc", "ABD"), -2);
        ASSERT_FALSE(coretest::MallocFailurePending());
        EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "unicode_utf8str_case_cmp.cpp"));
    }
}

TEST(UnicodeOpenCollator, OneSharedCollator)
{
    UCollator *pCollator = YLIBCUnicodeOpenCollator();
    ASSERT_NE(pCollator, nullptr);
    // The returned collator is the global one, and a later open gives back the same pointer.
    EXPECT_EQ(gCollator, pCollator);
    EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp("a", "b"), -1);
    EXPECT_EQ(YLIBCUnicodeOpenCollator(), pCollator);
}

} // namespace
