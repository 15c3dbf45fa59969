/*
 * Tests two helpers. YLIBCStrSep splits a writable buffer in place and, in these cases, skips
 * empty fields, returning null when there are no more fields or an argument is null.
 * YLIBCFileLineKeyMatch returns 1 when a line's key field equals the wanted key exactly, and 0
 * otherwise, recording ERR_BAD_PARAMETER for a null argument. The key field is the first non-empty
 * '='-separated field, with blanks and quotes trimmed. Fields copies the text into a vector
 * because YLIBCStrSep writes into the buffer and moves the position through it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

// Collects every field YLIBCStrSep returns until it gives null.
std::vector<std::string> Fields(const char *szText, const char *szDelim)
{
    std::string text = szText;
    // A writable copy with a terminating byte is needed, because the fields are cut in place.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *pos = buf.data();
    std::vector<std::string> out;
    while (char *szField = YLIBCStrSep(&pos, szDelim))
        out.emplace_back(szField);
    return out;
}

TEST(StrSep, GivesTheNonEmptyFields)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Fields("a=b", "="), (V{"a", "b"}));
    // Leading, doubled and trailing delimiters give no empty fields.
    EXPECT_EQ(Fields("==a==b=", "="), (V{"a", "b"}));
    EXPECT_EQ(Fields("a,b;c", ",;"), (V{"a", "b", "c"}));
    // Input made only of delimiters, or empty input, gives no fields at all.
    EXPECT_EQ(Fields("===", "="), V{});
    EXPECT_EQ(Fields("", "="), V{});

    char szText[] = "x";
    char *pos = szText;
    EXPECT_EQ(YLIBCStrSep(nullptr, "="), nullptr);
    EXPECT_EQ(YLIBCStrSep(&pos, nullptr), nullptr);
    // A null position, as well as a null position address or null delimiters, gives null.
    pos = nullptr;
    EXPECT_EQ(YLIBCStrSep(&pos, "="), nullptr);
}

TEST(FileLineKeyMatch, MatchesTheTrimmedKeyField)
{
    const struct {
        const char *szLine;
        const char *szKey;
        int match;
    } rgCase[] = {
        {"a=b\n", "a", 1},
        {"a\n", "a", 1}, // no '=': the whole line is the key field
        {"a", "a", 1},
        {"==a=b", "a", 1},
        {" \t a  =b", "a", 1},
        {"\"a\"=b", "a", 1},
        {" \"a\" =b", "a", 1},
        {"A=b", "a", 0}, // case-sensitive
        {"ab=c", "a", 0},
        {"a=b", "a ", 0}, // the wanted key is not trimmed
        {"#a=b", "#a", 0},
        {";a=b", ";a", 0},
        {" #a=b", "#a", 1}, // only the very first byte makes a comment
        {"  \n", "", 1},    // a blank line matches only the empty key
        {"  \n", "a", 0},
        {"=", "", 0},
        {"b=a", "a", 0},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(std::string("[") + c.szLine + "] key [" + c.szKey + "]");
        std::string line = c.szLine;
        // The line is passed as a writable copy, since the function takes a non-const line.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        EXPECT_EQ(YLIBCFileLineKeyMatch(buf.data(), c.szKey), c.match);
    }

    char szLine[] = "a=b";
    YLIBCErrorSet(0, nullptr, 0);
    // A null line or a null key gives 0 and records ERR_BAD_PARAMETER, so it looks like a
    // non-match to callers that check only the result.
    EXPECT_EQ(YLIBCFileLineKeyMatch(nullptr, "a"), 0);
    EXPECT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "file_line_key_match.cpp"));
    YLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCFileLineKeyMatch(szLine, nullptr), 0);
    EXPECT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "file_line_key_match.cpp"));
}

} // namespace
