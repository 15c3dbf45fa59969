// Command lines run through a real /bin/sh that prints its arguments one per
// line: whatever a name holds, it reaches the command as one argument.
#include "internal/shell_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string RunShell(const char *szLine)
{
    std::string out;
    FILE *pipe = popen(szLine, "r");
    if (pipe == nullptr)
        return "popen failed";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(ShellLine, EveryNameReachesTheCommandAsOneArgument)
{
    const char *rgszNames[] = {"plain",     "with blank", "it's",       "\"double\"", "$HOME",
                               "`id`",      "$(id)",      "new\nline",  "semi;colon", "star*",
                               "'",         "''",         "back\\slash", "-n",        "",
                               "a\tb  c"};
    for (const char *szName : rgszNames) {
        char szLine[512];
        ASSERT_TRUE(ycore::ShellLine(szLine, sizeof(szLine), "printf '%%s\\n' %s %s", szName, "end"))
            << szName;
        EXPECT_EQ(RunShell(szLine), std::string(szName) + "\nend\n") << szLine;
    }
}

TEST(ShellLine, NumbersAreFormattedAsPrintfFormatsThem)
{
    char szLine[128];
    ASSERT_TRUE(ycore::ShellLine(szLine, sizeof(szLine), "dd if=%s bs=%d count=%lu skip=%lld %x %05u %c %%",
                                 "/dev/mtd1", 65536, 7UL, -3LL, 255U, 42U, 'q'));
    EXPECT_STREQ(szLine, "dd if='/dev/mtd1' bs=65536 count=7 skip=-3 ff 00042 q %");
    ASSERT_TRUE(ycore::ShellLine(szLine, sizeof(szLine), "%zu %zd %jd", static_cast<size_t>(9),
                                 static_cast<ssize_t>(-9), static_cast<intmax_t>(1) << 40));
    EXPECT_STREQ(szLine, "9 -9 1099511627776");
}

TEST(ShellLine, ALineThatDoesNotFitIsAFailureAndRunsNothing)
{
    // "rm -f 'abc'" is 11 characters: a 12-byte buffer holds it, 11 bytes do not.
    char szLine[12];
    EXPECT_TRUE(ycore::ShellLine(szLine, 12, "rm -f %s", "abc"));
    EXPECT_STREQ(szLine, "rm -f 'abc'");
    EXPECT_FALSE(ycore::ShellLine(szLine, 11, "rm -f %s", "abc"));
    EXPECT_STREQ(szLine, "");
    // The closing quote alone would not fit: the line is refused, not cut.
    EXPECT_FALSE(ycore::ShellLine(szLine, 11, "rm -f %s", "abcd"));
    EXPECT_STREQ(szLine, "");
    // A quote doubles into four characters; its growth counts too.
    EXPECT_FALSE(ycore::ShellLine(szLine, 12, "rm -f %s", "'b"));
    EXPECT_STREQ(szLine, "");
    // An empty line is what system() would see: it runs nothing.
    EXPECT_EQ(RunShell(szLine), "");
}

TEST(ShellLine, RefusesWhatItCannotQuoteSafely)
{
    char szLine[64] = "untouched";
    const char *volatile szNull = nullptr;
    EXPECT_FALSE(ycore::ShellLine(szLine, sizeof(szLine), "cat %s", szNull));
    EXPECT_STREQ(szLine, "");
    // A width or precision would cut or pad a name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const char *szFormats[] = {"cat %.3s", "cat %10s", "cat %f", "cat %"};
    for (const char *szFormat : szFormats) {
        strcpy(szLine, "untouched");
        EXPECT_FALSE(ycore::ShellLine(szLine, sizeof(szLine), szFormat, "name")) << szFormat;
        EXPECT_STREQ(szLine, "") << szFormat;
    }
#pragma GCC diagnostic pop
    EXPECT_FALSE(ycore::ShellLine(szLine, 0, "x"));
    EXPECT_FALSE(ycore::ShellLine(nullptr, 8, "x"));
}

// A %c of 0 would end the line inside the command: "rm -rf /" of a longer
// path. Padded or not, it fails the whole line.
TEST(ShellLine, ANulFromAConversionFailsTheLine)
{
    char szLine[64] = "untouched";
    EXPECT_FALSE(ycore::ShellLine(szLine, sizeof(szLine), "rm -rf /%c%s", '\0', "tmp/x"));
    EXPECT_STREQ(szLine, "");
    strcpy(szLine, "untouched");
    EXPECT_FALSE(ycore::ShellLine(szLine, sizeof(szLine), "echo %3c%s", '\0', "tail"));
    EXPECT_STREQ(szLine, "");
    EXPECT_TRUE(ycore::ShellLine(szLine, sizeof(szLine), "echo %3c%s", 'x', "tail"));
    EXPECT_STREQ(szLine, "echo   x'tail'");
}

TEST(ShellQuote, QuotesOrFailsWhole)
{
    char sz[16];
    EXPECT_TRUE(ycore::ShellQuote("a'b", sz, sizeof(sz)));
    EXPECT_STREQ(sz, "'a'\\''b'");
    EXPECT_FALSE(ycore::ShellQuote("a'b", sz, 8));
    EXPECT_STREQ(sz, "");
    EXPECT_FALSE(ycore::ShellQuote(nullptr, sz, sizeof(sz)));
}

// A name that begins with '-' reaches a command as a file, never an
// option; others stay as they are. One that does not fit fails whole.
TEST(OperandName, ADashNameGetsItsDirectoryInFront)
{
    const struct {
        const char *szName, *szWant;
    } rows[] = {{"-n", "./-n"}, {"--", "./--"}, {"-", "./-"}, {"-x/yarvb@ckup", "./-x/yarvb@ckup"},
                {"zImage", "zImage"}, {"a-b", "a-b"}, {"/volume1", "/volume1"}, {"", ""}};
    for (const auto &row : rows) {
        char sz[32] = "untouched";
        EXPECT_TRUE(ycore::OperandName(row.szName, sz, sizeof(sz))) << row.szName;
        EXPECT_STREQ(sz, row.szWant);
    }
    char sz[6] = "xxxx";
    EXPECT_TRUE(ycore::OperandName("-ab", sz, 6));
    EXPECT_STREQ(sz, "./-ab");
    EXPECT_FALSE(ycore::OperandName("-ab", sz, 5));
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(ycore::OperandName("abcd", sz, 5));
    EXPECT_FALSE(ycore::OperandName(nullptr, sz, sizeof(sz)));
    EXPECT_STREQ(sz, "");
    EXPECT_FALSE(ycore::OperandName("a", nullptr, 4));
}

} // namespace