/*
 * Checks YLIBCStringTrimSpace, which strips leading and trailing TAB, LF, CR and space and then
 * one enclosing pair of double quotes. Every case runs through three calling forms: in place with
 * a NULL target, into a separate buffer, and into the source itself. Each form must return the
 * trimmed length. The second test checks the refusals: a missing source, or a target inside the
 * source past its first byte, gives -1 with ERR_BAD_PARAMETER.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

TEST(StringTrimSpace, TrimsBlanksThenOnePairOfQuotes)
{
    const struct {
        const char *szIn;
        const char *szOut;
    } rgCase[] = {
        {" \t\"x\"\r\n", "x"},
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"  a b  ", "a b"},
        {"\"\"", ""},
        {"\"", "\""},          // a lone quote is one and the same character
        {"\"a", "\"a"},
        {"'a'", "'a'"},         // single quotes are not special
        {"\"\"a\"\"", "\"a\""}, // only one pair
        {"\" a \"", " a "},    // blanks inside the quotes stay
        {"\v x \f", "\v x \f"}, // only TAB, LF, CR and space are blanks
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(std::string("[") + c.szIn + "]");
        char szInPlace[64];
        // Copied into a writable buffer because the call rewrites its argument, and string
        // literals cannot be written.
        snprintf(szInPlace, sizeof(szInPlace), "%s", c.szIn);
        EXPECT_EQ(YLIBCStringTrimSpace(szInPlace, nullptr), static_cast<int>(strlen(c.szOut)));
        EXPECT_STREQ(szInPlace, c.szOut);

        char szSource[64];
        snprintf(szSource, sizeof(szSource), "%s", c.szIn);
        char szTarget[64];
        // Prefilled with 'z' so the comparison below fails unless the call wrote the terminator
        // itself.
        memset(szTarget, 'z', sizeof(szTarget));
        EXPECT_EQ(YLIBCStringTrimSpace(szSource, szTarget), static_cast<int>(strlen(c.szOut)));
        EXPECT_STREQ(szTarget, c.szOut);
        EXPECT_STREQ(szSource, c.szIn);

        snprintf(szSource, sizeof(szSource), "%s", c.szIn);
        // A target equal to the source is accepted, unlike one that starts further into it.
        EXPECT_EQ(YLIBCStringTrimSpace(szSource, szSource), static_cast<int>(strlen(c.szOut)));
        EXPECT_STREQ(szSource, c.szOut);
    }
}

TEST(StringTrimSpace, RefusesATargetInsideTheSource)
{
    char szSource[] = "  abc  ";
    const struct {
        const char *szName;
        char *szSource;
        char *szTarget;
    } rgCase[] = {
        {"no source", nullptr, nullptr},
        {"second byte", szSource, szSource + 1},
        {"terminator", szSource, szSource + strlen(szSource)},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        // Cleared so HasError can only see an error set by this call.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCStringTrimSpace(c.szSource, c.szTarget), -1);
        EXPECT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "string_trim_space.cpp"));
        // The refused call must leave the source untouched.
        EXPECT_STREQ(szSource, "  abc  ");
    }
}

} // namespace
