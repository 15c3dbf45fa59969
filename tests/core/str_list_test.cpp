// The list's block: creation, insertion with gaps and growth, removal,
// lookup and emptying, with the bookkeeping checked after each step.
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/list_check.h"
#include "support/malloc_fail.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

using coretest::Append;
using coretest::HasError;
using coretest::Insert;
using coretest::Items;
using coretest::ListIsSound;
using coretest::ListPtr;
using coretest::MakeList;
using Strings = std::vector<std::string>;

// Bytes in front of the item pointer array. nFree is what remains of nSize after this header, one
// pointer per item and the string bytes; for example, "x" alone in a 512-byte block leaves 512 -
// kHeader - kPointer - 2.
const int kHeader = static_cast<int>(offsetof(YLIBC_STRLIST, rgszItem));
const int kPointer = static_cast<int>(sizeof(char *));

TEST(StrList, AllocTakesAtLeast512Bytes)
{
    const struct {
        int size;
        int expected;
    } rgCase[] = {{-7, 512}, {0, 512}, {100, 512}, {511, 512}, {512, 512}, {700, 700}};
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.size);
        ListPtr list(YLIBCListAlloc(c.size));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->nSize, c.expected);
        EXPECT_EQ(list->nItem, 0);
        EXPECT_EQ(list->nFree, c.expected - kHeader);
        EXPECT_EQ(list->nSortMode, LIST_SORT_NONE);
        EXPECT_TRUE(ListIsSound(list.get()));
    }
    // The next allocation fails; MallocFailurePending then being false proves that YLIBCListAlloc
    // really attempted it.
    coretest::FailMallocAfter(0);
    EXPECT_EQ(YLIBCListAlloc(512), nullptr);
    ASSERT_FALSE(coretest::MallocFailurePending());
    EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "list_alloc.cpp"));
}

TEST(StrList, InsertPastTheEndLeavesGapItems)
{
    ListPtr list = MakeList({});
    // Inserting at 2 into an empty list fills positions 0 and 1 with gaps that point at pszEmpty;
    // a gap costs a pointer but no string bytes.
    ASSERT_EQ(Insert(list, 2, "x"), 2);
    EXPECT_EQ(Items(list.get()), (Strings{"", "", "x"}));
    EXPECT_EQ(list->rgszItem[0], list->pszEmpty);
    EXPECT_EQ(list->rgszItem[1], list->pszEmpty);
    // Three pointers and "x" with its NUL.
    EXPECT_EQ(list->nFree, 512 - kHeader - 3 * kPointer - 2);
    EXPECT_TRUE(ListIsSound(list.get()));
    // Gaps share pszEmpty, and the test expects Find to skip them, so "" is not found.
    EXPECT_EQ(YLIBCListFind(list.get(), ""), -1);

    // Into the middle, at the front, past the end again.
    EXPECT_EQ(Insert(list, 1, "m"), 1);
    // Prepend takes the address of the list pointer because it may replace the block, so ListPtr
    // gives up ownership for the call and takes back whatever comes out.
    YLIBC_STRLIST *pList = list.release();
    EXPECT_EQ(YLIBCListPrepend(&pList, "p"), 0);
    list.reset(pList);
    EXPECT_EQ(Append(list, "z"), 5);
    EXPECT_EQ(Insert(list, 7, "q"), 7);
    EXPECT_EQ(Items(list.get()), (Strings{"p", "", "m", "", "x", "z", "", "q"}));
    // Eight pointers, but only five stored strings of two bytes each; the three gaps add nothing
    // to the count.
    EXPECT_EQ(list->nFree, 512 - kHeader - 8 * kPointer - 5 * 2);
    EXPECT_TRUE(ListIsSound(list.get()));
    EXPECT_EQ(YLIBCListFind(list.get(), "x"), 4);
    EXPECT_EQ(YLIBCListFind(list.get(), "q"), 7);
    EXPECT_EQ(YLIBCListFind(list.get(), "y"), -1);
}

TEST(StrList, EmptyStringFirstIsAGap)
{
    // It lands on the block's last byte, the shared empty string: kept as
    // the list has always done it.
    ListPtr list = MakeList({"", "a", ""});
    // The first "" is stored on the block's last byte, which is pszEmpty itself, so it becomes a
    // gap; the second "" gets a byte of its own and Find returns 2.
    EXPECT_EQ(list->rgszItem[0], list->pszEmpty);
    EXPECT_NE(list->rgszItem[2], list->pszEmpty);
    EXPECT_EQ(YLIBCListFind(list.get(), ""), 2);
    EXPECT_TRUE(ListIsSound(list.get()));
}

TEST(StrList, GrowthDoublesAndKeepsTheItems)
{
    ListPtr list = MakeList({});
    Strings expected;
    std::vector<int> sizes;
    for (int i = 0; i < 100; ++i) {
        // 18 letters, a digit and '!' make 20 characters, so each item costs 21 string bytes plus
        // a pointer; 100 of them outgrow 2048 bytes with 8-byte pointers, which gives three
        // doublings.
        const std::string item = std::string(18, 'a' + i % 26) + std::to_string(i % 10) + "!";
        YLIBC_STRLIST *pBefore = list.get();
        const int32_t cbBefore = list->nSize;
        ASSERT_EQ(Append(list, item.c_str()), i);
        expected.push_back(item);
        if (list->nSize != cbBefore) {
            sizes.push_back(list->nSize);
            // Each growth moves to a new block, so the old pointer must differ.
            EXPECT_NE(list.get(), pBefore);
        }
        ASSERT_TRUE(ListIsSound(list.get())) << i;
    }
    EXPECT_EQ(sizes, (std::vector<int>{1024, 2048, 4096}));
    EXPECT_EQ(Items(list.get()), expected);
}

TEST(StrList, GrowthCopiesOnlyLiveStringsAndKeepsGaps)
{
    ListPtr list = MakeList({std::string(100, 'a'), std::string(100, 'b'), "c"});
    // With three items, inserting at 4 leaves a gap at 3, which becomes position 2 once item 0 is
    // removed.
    ASSERT_EQ(Insert(list, 4, "e"), 4);
    // Removed strings stay in the block until it is replaced.
    ASSERT_STREQ(YLIBCListRemove(list.get(), 0), std::string(100, 'a').c_str());
    const int32_t cbFreeBefore = list->nFree;
    // Expand carries the sort mode over unchanged; STRCMP is set here only to see that it
    // survives.
    list->nSortMode = LIST_SORT_STRCMP; // carried over, not interpreted
    YLIBC_STRLIST *pNew = YLIBCListExpand(list.release());
    ASSERT_NE(pNew, nullptr);
    list.reset(pNew);
    EXPECT_EQ(list->nSize, 1024);
    EXPECT_EQ(list->nSortMode, LIST_SORT_STRCMP);
    EXPECT_EQ(Items(list.get()), (Strings{std::string(100, 'b'), "c", "", "e"}));
    EXPECT_EQ(list->rgszItem[2], list->pszEmpty);
    // Item 0 ends on the block's last byte.
    EXPECT_EQ(list->rgszItem[0] + 100, list->pszEmpty);
    EXPECT_EQ(list->nFree, 1024 - kHeader - 4 * kPointer - (101 + 2 + 2));
    // The new block has 512 more bytes, and the removed string's 101 bytes are not copied; the
    // removed pointer had already been returned by Remove.
    EXPECT_EQ(list->nFree, cbFreeBefore + 512 + 101); // the removed string's bytes came back
    EXPECT_TRUE(ListIsSound(list.get()));
}

TEST(StrList, FailedGrowthKeepsTheLastGoodBlock)
{
    // A string of 1500 bytes needs two doublings of a 512-byte list.
    const std::string big(1500, 'g');
    // skip 0 fails the first growth, so the 512-byte block stays at the same address; skip 1 lets
    // the growth to 1024 succeed and fails the next one, so the 1024-byte block is kept.
    for (int skip = 0; skip < 2; ++skip) {
        SCOPED_TRACE("growths before the failing one: " + std::to_string(skip));
        ListPtr list = MakeList({"a", "b"});
        YLIBC_STRLIST *pBefore = list.get();
        coretest::FailMallocAfter(skip);
        EXPECT_EQ(Insert(list, 1, big.c_str()), -1);
        ASSERT_FALSE(coretest::MallocFailurePending());
        EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "list_insert.cpp"));
        EXPECT_EQ(list->nSize, 512 << skip);
        if (skip == 0) {
            EXPECT_EQ(list.get(), pBefore);
        }
        EXPECT_EQ(Items(list.get()), (Strings{"a", "b"}));
        EXPECT_TRUE(ListIsSound(list.get()));
        // The list still works afterwards.
        EXPECT_EQ(Insert(list, 1, big.c_str()), 1);
        EXPECT_EQ(list->nSize, 2048);
        EXPECT_EQ(Items(list.get()), (Strings{"a", big, "b"}));
    }

    ListPtr list = MakeList({"a"});
    coretest::FailMallocAfter(0);
    // A failed Expand returns null and leaves the list it was given whole and still owned by the
    // caller.
    EXPECT_EQ(YLIBCListExpand(list.get()), nullptr);
    ASSERT_FALSE(coretest::MallocFailurePending());
    EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "list_expand.cpp"));
    EXPECT_EQ(Items(list.get()), (Strings{"a"}));
    EXPECT_TRUE(ListIsSound(list.get()));
}

TEST(StrList, ItemOfTheListItselfSurvivesTheGrowth)
{
    // Moving items around within one list: the string handed in lies in the
    // block that the insertion replaces (the sanitizer build sees a read of
    // the freed block).
    const std::string first(150, 'f');
    const std::string second(150, 's');
    ListPtr list = MakeList({first, second});
    // Less than room for two 150-character copies, so the first Append fits and the second forces
    // a growth while its source string still lies in the old block.
    ASSERT_LT(list->nFree, 2 * 160);
    const int32_t cbBefore = list->nSize;
    ASSERT_EQ(Append(list, YLIBCListGet(list.get(), 0)), 2);
    ASSERT_EQ(list->nSize, cbBefore);
    ASSERT_EQ(Append(list, YLIBCListGet(list.get(), 1)), 3);
    ASSERT_GT(list->nSize, cbBefore);
    EXPECT_EQ(Items(list.get()), (Strings{first, second, first, second}));

    // A removed item moved to the front, across another growth.
    const int32_t cbGrown = list->nSize;
    // Moves the last item to the front until the block grows again; Remove leaves the string's
    // bytes in the block, so szMoved points into the block that the growing Insert replaces.
    while (list->nSize == cbGrown) {
        const char *szMoved = YLIBCListRemove(list.get(), list->nItem - 1);
        ASSERT_NE(szMoved, nullptr);
        const std::string moved = szMoved;
        ASSERT_EQ(Insert(list, 0, szMoved), 0);
        EXPECT_EQ(YLIBCListGet(list.get(), 0), moved);
    }
    EXPECT_TRUE(ListIsSound(list.get()));
    EXPECT_EQ(list->nItem, 4);
}

TEST(StrList, PositionNoBlockCanHoldFailsLikeFailedGrowth)
{
    // Positions whose pointer array, together with the header, cannot fit in an int32 block size;
    // 300000000 pointers overflow it only with 8-byte pointers, so it is added just there.
    std::vector<int> rgIndex = {INT_MAX, INT_MAX / kPointer};
    if (kPointer == 8)
        rgIndex.push_back(300000000);
    for (int index : rgIndex) {
        SCOPED_TRACE(index);
        ListPtr list = MakeList({"a", "b"});
        YLIBC_STRLIST *pBefore = list.get();
        EXPECT_EQ(Insert(list, index, "x"), -1);
        EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "list_insert.cpp"));
        EXPECT_EQ(list.get(), pBefore);
        EXPECT_EQ(list->nSize, 512);
        EXPECT_EQ(Items(list.get()), (Strings{"a", "b"}));
        EXPECT_TRUE(ListIsSound(list.get()));
    }
}

TEST(StrList, RemoveGivesBackThePointerOnly)
{
    ListPtr list = MakeList({"a", "b", "c", "d"});
    const int32_t cbFree = list->nFree;
    const char *szA = YLIBCListRemove(list.get(), 0);
    EXPECT_STREQ(szA, "a");
    EXPECT_EQ(list->nFree, cbFree + kPointer);
    EXPECT_STREQ(YLIBCListRemoveLast(list.get()), "d");
    EXPECT_STREQ(YLIBCListRemove(list.get(), 1), "c");
    EXPECT_STREQ(szA, "a"); // still in the block
    EXPECT_EQ(Items(list.get()), (Strings{"b"}));
    EXPECT_STREQ(YLIBCListRemoveFirst(list.get()), "b");
    EXPECT_EQ(list->nItem, 0);
    EXPECT_TRUE(ListIsSound(list.get()));
}

TEST(StrList, OutOfRangeAndMissingArgumentsAreRefused)
{
    ListPtr list = MakeList({"a", "b"});
    ListPtr empty = MakeList({});
    YLIBC_STRLIST *pList = list.get();
    YLIBC_STRLIST *pNull = nullptr;
    const struct {
        const char *szName;
        const char *szFile;
        std::function<bool()> call;
    } rgCase[] = {
        {"Get at nItem", "list_get.cpp", [&] { return YLIBCListGet(pList, 2) == nullptr; }},
        {"Get at -1", "list_get.cpp", [&] { return YLIBCListGet(pList, -1) == nullptr; }},
        {"Get of no list", "list_get.cpp", [&] { return YLIBCListGet(nullptr, 0) == nullptr; }},
        {"Remove at nItem", "list_remove.cpp", [&] { return YLIBCListRemove(pList, 2) == nullptr; }},
        {"Remove at -1", "list_remove.cpp", [&] { return YLIBCListRemove(pList, -1) == nullptr; }},
        {"Remove from empty", "list_remove.cpp",
         [&] { return YLIBCListRemove(empty.get(), 0) == nullptr; }},
        {"RemoveFirst from empty", "list_remove.cpp",
         [&] { return YLIBCListRemoveFirst(empty.get()) == nullptr; }},
        {"RemoveLast from empty", "list_remove.cpp",
         [&] { return YLIBCListRemoveLast(empty.get()) == nullptr; }},
        {"RemoveLast of no list", "list_remove.cpp",
         [&] { return YLIBCListRemoveLast(nullptr) == nullptr; }},
        {"Insert at -1", "list_insert.cpp", [&] { return YLIBCListInsert(&pList, -1, "x") == -1; }},
        {"Insert no string", "list_insert.cpp",
         [&] { return YLIBCListInsert(&pList, 0, nullptr) == -1; }},
        {"Insert no list", "list_insert.cpp", [&] { return YLIBCListInsert(&pNull, 0, "x") == -1; }},
        {"Insert no address", "list_insert.cpp",
         [&] { return YLIBCListInsert(nullptr, 0, "x") == -1; }},
        {"Append no string", "list_insert.cpp",
         [&] { return YLIBCListAppend(&pList, nullptr) == -1; }},
        {"Prepend no list", "list_insert.cpp", [&] { return YLIBCListPrepend(&pNull, "x") == -1; }},
        {"Find no string", "list_find.cpp", [&] { return YLIBCListFind(pList, nullptr) == -1; }},
        {"Expand no list", "list_expand.cpp", [&] { return YLIBCListExpand(nullptr) == nullptr; }},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        // The error is reset before each call, so a stale ERR_BAD_PARAMETER from an earlier case
        // cannot pass the check.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_TRUE(c.call());
        EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, c.szFile));
    }
    // No refused call may replace or change the list.
    EXPECT_EQ(pList, list.get());
    EXPECT_EQ(Items(list.get()), (Strings{"a", "b"}));
    EXPECT_TRUE(ListIsSound(list.get()));
}

TEST(StrList, ClearKeepsSizeAndSortMode)
{
    // A 600-character string forces the list to 1024 bytes before Clear.
    ListPtr list = MakeList({std::string(600, 'x'), "b"});
    ASSERT_EQ(list->nSize, 1024);
    list->nSortMode = LIST_SORT_STRCMP;
    EXPECT_EQ(YLIBCListClear(list.get()), list.get());
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->nSize, 1024);
    // Clear frees all the space behind the header, but it keeps the block size and the sort mode.
    EXPECT_EQ(list->nFree, 1024 - kHeader);
    EXPECT_EQ(list->nSortMode, LIST_SORT_STRCMP);
    EXPECT_TRUE(ListIsSound(list.get()));
    EXPECT_EQ(YLIBCListClear(nullptr), nullptr);
    // The space is whole again: the long string fits without growth.
    EXPECT_EQ(Append(list, std::string(900, 'y').c_str()), 0);
    EXPECT_EQ(list->nSize, 1024);
}

} // namespace
