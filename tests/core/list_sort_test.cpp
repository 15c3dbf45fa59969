// Lists kept in order: strcmp() order and the caseless collation order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/list_check.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

using coretest::HasError;
using coretest::Insert;
using coretest::Items;
using coretest::ListIsSound;
using coretest::ListPtr;
using coretest::MakeList;
using Strings = std::vector<std::string>;

// The mode is set while the list is still empty, so every item goes in through the sorted
// insertion.
ListPtr SortedList(int mode)
{
    ListPtr list = MakeList({});
    list->nSortMode = mode;
    return list;
}

// Traced: "c" goes to 0, "a" (asked for at 5) to 0, "b" to 1, "Z" (0x5A, below 'a') to 0, é (first
// byte 0xC3) to 4 after "c", and "" to 0.
TEST(ListSort, StrcmpOrderIgnoresTheIndex)
{
    ListPtr list = SortedList(LIST_SORT_STRCMP);
    const struct {
        const char *sz;
        int index;
        int expected;
    } rgStep[] = {
        {"c", 0, 0}, {"a", 5, 0}, {"b", 0, 1}, {"Z", 2, 0}, {"\xc3\xa9", 0, 4}, {"", 3, 0},
    };
    for (const auto &step : rgStep) {
        SCOPED_TRACE(step.sz);
        EXPECT_EQ(Insert(list, step.index, step.sz), step.expected);
        EXPECT_TRUE(ListIsSound(list.get()));
    }
    // Bytes, not letters: upper case first, the two-byte é last.
    EXPECT_EQ(Items(list.get()), (Strings{"", "Z", "a", "b", "c", "\xc3\xa9"}));
    EXPECT_EQ(YLIBCListFind(list.get(), "b"), 3);
    EXPECT_EQ(YLIBCListFind(list.get(), "bb"), -1);
    // A miss returns the bitwise complement of where the key belongs: "bb" belongs after "b" at 3,
    // so ~4; "\xff" sorts past é's 0xC3, so ~6.
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), list->nItem - 1, 0, "bb", 0), ~4);
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), list->nItem - 1, 0, "zz", 0), ~5);
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), list->nItem - 1, 0, "\xff", 0), ~6);

    // A duplicate goes in front of the item that the search meets.
    const char *szOldB = YLIBCListGet(list.get(), 3);
    // The returned 3 and the old item's pointer now at 4 show the existing string was shifted, not
    // copied.
    EXPECT_EQ(Insert(list, 0, "b"), 3);
    EXPECT_EQ(Items(list.get()), (Strings{"", "Z", "a", "b", "b", "c", "\xc3\xa9"}));
    EXPECT_EQ(YLIBCListGet(list.get(), 4), szOldB);
}

// ~0 is -1, so an empty range reports both "not found" and "insert at 0" in either comparison
// mode.
TEST(ListSort, SearchOfAnEmptyRange)
{
    ListPtr list = SortedList(LIST_SORT_STRCMP);
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), -1, 0, "a", 0), -1);
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), -1, 0, "a", 1), -1);
    EXPECT_EQ(YLIBCListFind(list.get(), "a"), -1);
}

// "ALPHA", inserted after "alpha", compares equal to it and so lands in front of it.
TEST(ListSort, CaselessListFollowsTheCollation)
{
    ListPtr list = SortedList(LIST_SORT_CASE);
    for (const char *sz : {"foxtrot", "\xc3\xa9" "clair", "Delta", "alpha", "Bravo", "ALPHA"})
        EXPECT_GE(Insert(list, 0, sz), 0) << sz;
    // Not byte order: é sits among the e's, and case does not count.
    EXPECT_EQ(Items(list.get()),
              (Strings{"ALPHA", "alpha", "Bravo", "Delta", "\xc3\xa9" "clair", "foxtrot"}));
    EXPECT_TRUE(ListIsSound(list.get()));
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), list->nItem - 1, 0, "DELTA", 1), 3);
    // "charlie" falls between "Bravo" at 2 and "Delta" at 3, hence ~3.
    EXPECT_EQ(YLIBCListBinarySearch(list.get(), list->nItem - 1, 0, "charlie", 1), ~3);

    YLIBCErrorSet(0, nullptr, 0);
    // Find refuses a caseless list with ERR_BAD_PARAMETER even though "Delta" is in it.
    EXPECT_EQ(YLIBCListFind(list.get(), "Delta"), -1);
    EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, "list_find.cpp"));
}

TEST(ListSort, CaselessListRefusesWhatItCannotCompare)
{
    const char *szIllFormed = "ab\xff";
    // The empty list is refused too: the key itself is rejected even when there is nothing to
    // compare it with.
    for (const Strings &items : {Strings{}, Strings{"alpha", "Delta", "foxtrot"}}) {
        SCOPED_TRACE(items.size());
        ListPtr list = SortedList(LIST_SORT_CASE);
        for (const auto &item : items)
            ASSERT_GE(Insert(list, 0, item.c_str()), 0);
        // A refused insert must not take any of the list's free space.
        const int32_t cbFree = list->nFree;
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(Insert(list, 0, szIllFormed), -1);
        EXPECT_TRUE(HasError(ERR_UNICODE, "unicode_utf8str_case_cmp.cpp"));
        EXPECT_EQ(Items(list.get()), items);
        EXPECT_EQ(list->nFree, cbFree);
        EXPECT_TRUE(ListIsSound(list.get()));
    }

    // An item that slipped in before the mode was set breaks the search:
    // the insertion is refused, not put in a wrong place.
    ListPtr list = MakeList({"alpha", "b\xff", "zulu"});
    // The mode changes after unsorted inserts, so "b\xff" already sits where a search for "bravo"
    // must compare against it.
    list->nSortMode = LIST_SORT_CASE;
    EXPECT_EQ(Insert(list, 0, "bravo"), -1);
    EXPECT_TRUE(HasError(ERR_UNICODE, "unicode_utf8str_case_cmp.cpp"));
    EXPECT_EQ(Items(list.get()), (Strings{"alpha", "b\xff", "zulu"}));
}

} // namespace
