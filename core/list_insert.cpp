/*
 * Puts a copy of a string into a list, growing the block by doubling as needed, and may replace
 * *ppList. On sorted lists the given index is ignored and the string goes to its sorted place, so
 * Append and Prepend sort as well.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/str_list.h"
#include "ylibc_error.h"
#include "ylibc_list.h"
#include "ylibc_unicode.h"

int YLIBCListInsert(YLIBC_STRLIST **ppList, int index, const char *szString)
{
    if (ppList == nullptr || *ppList == nullptr || szString == nullptr || index < 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    YLIBC_STRLIST *const pOld = *ppList;

    int position = index;
    if (pOld->nSortMode == LIST_SORT_STRCMP || pOld->nSortMode == LIST_SORT_CASE) {
        const int fIgnoreCase = pOld->nSortMode == LIST_SORT_CASE ? 1 : 0;
        // A string the collator cannot take would break the order of every
        // later insertion, even in an empty list where nothing compares it.
        if (fIgnoreCase && YLIBCUnicodeUTF8StrCaseCmp(szString, szString) != 0)
            return -1;
        bool fFailed;
        position = ycore::ListSearch(pOld, pOld->nItem - 1, 0, szString, fIgnoreCase, &fFailed);
        if (fFailed)
            return -1;
        // A miss returns the insertion point complemented. A hit inserts before the equal item.
        if (position < 0)
            position = ~position;
    }

    // In 64 bits: a position near INT_MAX or a long string must not wrap.
    const uint64_t cbString = strlen(szString) + 1;
    const uint64_t cbPointer = sizeof(char *);
    // Inserting past the end also fills the gap. With 3 items and position 5, three slots are
    // needed: 3 and 4 point at the empty string and 5 holds the new item.
    const uint64_t nSlot = position < pOld->nItem ? 1u
                                                  : static_cast<uint64_t>(position) - pOld->nItem + 1;
    const uint64_t cbNeeded = cbString + nSlot * cbPointer;
    const uint64_t cbLeast = ycore::kListHeader +
                             (static_cast<uint64_t>(pOld->nItem) + nSlot) * cbPointer + cbString;
    // The whole block must fit nSize's int32_t. Otherwise doubling could never make room, and the
    // loop below would end only through ListGrow's refusal.
    if (cbLeast > INT32_MAX) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    // The string may lie in the old block (got from Get or Remove): the old
    // block is freed only once the copy is made.
    YLIBC_STRLIST *pList = pOld;
    // Each pass doubles the block. Blocks between the first and the last are freed at once,
    // because only pOld may still hold szString.
    while (static_cast<uint64_t>(pList->nFree) < cbNeeded) {
        YLIBC_STRLIST *pNew = ycore::ListGrow(pList);
        if (pNew == nullptr) {
            // When growing fails after some growth, the larger block is kept as the list and the
            // old one is freed, so the caller's list stays whole.
            if (pList != pOld) {
                free(pOld);
                *ppList = pList;
            }
            YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (pList != pOld)
            free(pList);
        pList = pNew;
    }

    pList->pszTop -= cbString;
    // memmove, because szString may lie in this same block (a removed or fetched item) and overlap
    // the new top.
    memmove(pList->pszTop, szString, cbString);
    if (position < pList->nItem) {
        // Later pointers shift up one slot. This has room because cbNeeded reserved one pointer.
        memmove(&pList->rgszItem[position + 1], &pList->rgszItem[position],
                sizeof(char *) * static_cast<size_t>(pList->nItem - position));
        ++pList->nItem;
    } else {
        for (int i = pList->nItem; i < position; ++i)
            pList->rgszItem[i] = pList->pszEmpty;
        pList->nItem = position + 1;
    }
    pList->rgszItem[position] = pList->pszTop;
    // cbNeeded already counts the string and every slot added, gap slots included.
    pList->nFree -= static_cast<int32_t>(cbNeeded);

    if (pList != pOld) {
        free(pOld);
        *ppList = pList;
    }
    // The position returned is where the string landed, which differs from index on sorted lists.
    return position;
}

int YLIBCListAppend(YLIBC_STRLIST **ppList, const char *szString)
{
    if (ppList == nullptr || *ppList == nullptr || szString == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    return YLIBCListInsert(ppList, (*ppList)->nItem, szString);
}

int YLIBCListPrepend(YLIBC_STRLIST **ppList, const char *szString)
{
    if (ppList == nullptr || *ppList == nullptr || szString == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    return YLIBCListInsert(ppList, 0, szString);
}
