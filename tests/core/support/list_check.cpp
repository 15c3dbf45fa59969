/*
 * Helpers for YLIBC_STRLIST blocks. ListIsSound checks that the block's byte accounting and
 * pointers agree. Items copies the strings out in order. MakeList, Insert and Append call the list
 * functions through a ListPtr, so the holder ends up owning whatever block those calls return.
 */
#include "support/list_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace coretest {

::testing::AssertionResult ListIsSound(const YLIBC_STRLIST *pList)
{
    if (pList == nullptr)
        return ::testing::AssertionFailure() << "no list";
    const char *pBase = reinterpret_cast<const char *>(pList);
    const char *pEnd = pBase + pList->nSize;
    const int64_t header = offsetof(YLIBC_STRLIST, rgszItem);
    // Every byte is header, item pointer, free space or string area (pszTop to the end). With
    // header H, 2 items and 10 string bytes in a 512-byte block, nFree must be 512 - H -
    // 2*sizeof(char *) - 10. The sum is taken in int64_t so corrupt counts cannot overflow before
    // the comparison below.
    const int64_t total = header + int64_t{pList->nItem} * int64_t{sizeof(char *)} + pList->nFree +
                          (pEnd - pList->pszTop);
    if (pList->nSize < 512 || pList->nItem < 0 || pList->nFree < 0)
        return ::testing::AssertionFailure() << "size " << pList->nSize << ", items " << pList->nItem
                                             << ", free " << pList->nFree;
    if (total != pList->nSize)
        return ::testing::AssertionFailure() << "bytes accounted " << total << ", size " << pList->nSize;
    // The block's last byte is the shared empty string, and pszEmpty must point there.
    if (pList->pszEmpty != pEnd - 1 || *pList->pszEmpty != '\0')
        return ::testing::AssertionFailure() << "last byte not the NUL of pszEmpty";
    if (pList->pszTop < pBase + header || pList->pszTop > pEnd)
        return ::testing::AssertionFailure() << "pszTop outside the block";
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = pList->rgszItem[i];
        // An item at pszEmpty (pEnd - 1) passes, because it lies inside the string area.
        if (sz < pList->pszTop || sz >= pEnd)
            return ::testing::AssertionFailure() << "item " << i << " outside the string area";
        // The search is bounded by the block's end, so an unterminated item is detected without
        // reading past the block.
        if (memchr(sz, '\0', static_cast<size_t>(pEnd - sz)) == nullptr)
            return ::testing::AssertionFailure() << "item " << i << " unterminated";
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> Items(const YLIBC_STRLIST *pList)
{
    std::vector<std::string> items;
    for (int i = 0; i < pList->nItem; ++i)
        items.emplace_back(pList->rgszItem[i]);
    return items;
}

ListPtr MakeList(const std::vector<std::string> &items, int size)
{
    ListPtr list(YLIBCListAlloc(size));
    EXPECT_NE(list, nullptr);
    for (const auto &item : items)
        EXPECT_GE(Append(list, item.c_str()), 0) << item;
    return list;
}

int Insert(ListPtr &list, int index, const char *sz)
{
    // The list call takes the address of a raw pointer and may replace the block. Releasing first
    // and resetting afterwards stops the holder from freeing the block the call is working on, and
    // gives it whichever block comes back.
    YLIBC_STRLIST *pList = list.release();
    const int result = YLIBCListInsert(&pList, index, sz);
    list.reset(pList);
    return result;
}

int Append(ListPtr &list, const char *sz)
{
    YLIBC_STRLIST *pList = list.release();
    const int result = YLIBCListAppend(&pList, sz);
    list.reset(pList);
    return result;
}

} // namespace coretest
