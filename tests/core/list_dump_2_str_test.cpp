// Joining a list's items into a caller's buffer.
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/list_check.h"
#include "testbed.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

using coretest::HasError;
using coretest::ListPtr;
using coretest::MakeList;

// Each row builds a fresh list, clears the recorded error and calls YLIBCListDump2Str with cbBuf
// bytes; the row fixes the return value, the error on failure, the text, the zeroed rest of the
// buffer and the untouched guard bytes.
TEST(ListDump2Str, JoinsOrStopsAtTheBufferEnd)
{
    const struct {
        const char *szName;
        std::vector<std::string> items;
        int gapAt; // an item inserted past the end first, leaving gaps; -1 none
        const char *szSeparator;
        // The size handed to the call counts the terminating NUL: "a<br>b" is 6 bytes, so 7 fits
        // and returns 6, while 6 returns -1 and keeps only "a".
        int cbBuf;
        // The length written, or -1 once the next item with its separator would not fit.
        int expected;
        const char *szText;
    } rgCase[] = {
        {"fits exactly", {"a", "b"}, -1, "<br>", 7, 6, "a<br>b"},
        {"one byte short", {"a", "b"}, -1, "<br>", 6, -1, "a"},
        {"first item too long", {"abc"}, -1, ",", 3, -1, ""},
        {"empty list", {}, -1, "<br>", 8, 0, ""},
        {"empty separator", {"ab", "cd", "e"}, -1, "", 6, 5, "abcde"},
        {"gaps add only the separator", {}, 2, ",", 8, 3, ",,x"},
        {"a lone empty item", {}, 0, ",", 1, 0, ""},
        {"stops after the fitting items", {"aa", "bb", "cc"}, -1, "-", 7, -1, "aa-bb"},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        ListPtr list = MakeList(c.items);
        if (c.gapAt >= 0) {
            // Insert into an empty list returns the index it used; at index 2 the "x" leaves two
            // empty slots that dump as bare separators (",,x", length 3), while index 0 puts one
            // empty item that dumps to "" and fits a 1-byte buffer.
            ASSERT_EQ(coretest::Insert(list, c.gapAt, c.gapAt == 0 ? "" : "x"), c.gapAt);
        }
        // Four 'z' bytes past cbBuf act as a guard, checked below.
        std::vector<char> buf(static_cast<size_t>(c.cbBuf) + 4, 'z');
        // Clearing first means HasError sees only what this call recorded.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCListDump2Str(list.get(), c.szSeparator, buf.data(), c.cbBuf), c.expected);
        if (c.expected < 0) {
            EXPECT_TRUE(HasError(ERR_OUTPUT_TOO_LONG, "list_dump_2_str.cpp"));
        }
        EXPECT_STREQ(buf.data(), c.szText);
        // The whole buffer is cleared, and not a byte beyond it is touched.
        for (int i = static_cast<int>(strlen(c.szText)); i < c.cbBuf; ++i)
            ASSERT_EQ(buf[static_cast<size_t>(i)], '\0') << i;
        EXPECT_EQ(std::string(buf.data() + c.cbBuf, 4), "zzzz");
    }
}

TEST(ListDump2Str, LongListIntoTheCallersBuffer)
{
    // As the pre-check joins its lists: many items, a 2048-byte buffer.
    std::vector<std::string> items;
    std::string joined;
    for (int i = 0; i < 300; ++i) {
        items.push_back("item" + std::to_string(i));
        joined += (i ? "<br>" : "") + items.back();
    }
    ListPtr list = MakeList(items);
    // The extra byte is room for the NUL.
    std::vector<char> buf(joined.size() + 1);
    EXPECT_EQ(YLIBCListDump2Str(list.get(), "<br>", buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(joined.size()));
    EXPECT_EQ(std::string(buf.data()), joined);

    char szSmall[2048];
    // The 300 joined items need far more than 2048 bytes, so the call fails but still leaves a
    // prefix.
    EXPECT_EQ(YLIBCListDump2Str(list.get(), "<br>", szSmall, sizeof(szSmall)), -1);
    const std::string partial = szSmall;
    EXPECT_LT(partial.size(), sizeof(szSmall));
    EXPECT_EQ(joined.compare(0, partial.size(), partial), 0);
    EXPECT_EQ(joined.compare(partial.size(), 4, "<br>"), 0); // whole items only
}

// Run inside the bed so its syslog can be read; every bad argument must give -1 and
// ERR_BAD_PARAMETER, and none may write into szBuf.
TEST(ListDump2Str, BadArgumentsAreLogged)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        ListPtr list = MakeList({"a"});
        char szBuf[8] = "keep";
        const struct {
            const char *szName;
            YLIBC_STRLIST *pList;
            const char *szSeparator;
            char *szBuf;
            int cbBuf;
        } rgCase[] = {
            {"no list", nullptr, ",", szBuf, 8},   {"no separator", list.get(), nullptr, szBuf, 8},
            {"no buffer", list.get(), ",", nullptr, 8}, {"size 0", list.get(), ",", szBuf, 0},
            {"negative size", list.get(), ",", szBuf, -1},
        };
        for (const auto &c : rgCase) {
            SCOPED_TRACE(c.szName);
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(YLIBCListDump2Str(c.pList, c.szSeparator, c.szBuf, c.cbBuf), -1);
            EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, "list_dump_2_str.cpp"));
        }
        // Not even the zero or negative sizes cleared the buffer.
        EXPECT_STREQ(szBuf, "keep");
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(r.exit_code, 0);
    int nLogged = 0;
    for (const auto &line : r.syslog) {
        // rfind at position 0 is a prefix test: the line must start with the source file's name
        // and a colon.
        if (line.priority == LOG_ERR && line.text.rfind("list_dump_2_str.cpp:", 0) == 0 &&
            line.text.find(" Parameter error") != std::string::npos)
            ++nLogged;
    }
    // One logged line for each of the five cases.
    EXPECT_EQ(nLogged, 5);
}

} // namespace
