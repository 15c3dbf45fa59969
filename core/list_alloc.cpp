/*
 * Creates, frees and empties string lists held in one malloc'd block. The header and pointer slots
 * grow up from the start, the strings grow down from the end, and nFree counts the gap between
 * them.
 */
#include <cstdlib>

#include "internal/str_list.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

void ycore::ListInit(YLIBC_STRLIST *pList, int32_t cbSize)
{
    pList->nSize = cbSize;
    pList->nItem = 0;
    pList->nFree = cbSize - static_cast<int32_t>(kListHeader);
    pList->nSortMode = LIST_SORT_NONE;
    pList->pszTop = ListEnd(pList);
    // The block's last byte is a shared empty string for gap slots. The first string stored ends
    // on that byte with its own terminator, so the byte stays '\0'.
    pList->pszEmpty = pList->pszTop - 1;
    *pList->pszEmpty = '\0';
}

YLIBC_STRLIST *YLIBCListAlloc(int cbSize)
{
    // Requests below 512 bytes are raised to it, and the raised size is recorded.
    if (cbSize < ycore::kListMinSize)
        cbSize = ycore::kListMinSize;
    auto *pList = static_cast<YLIBC_STRLIST *>(malloc(static_cast<size_t>(cbSize)));
    if (pList == nullptr) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    ycore::ListInit(pList, cbSize);
    return pList;
}

void YLIBCListFree(YLIBC_STRLIST *pList)
{
    free(pList);
}

YLIBC_STRLIST *YLIBCListClear(YLIBC_STRLIST *pList)
{
    if (pList == nullptr)
        return nullptr;
    // The sort mode and the empty-string byte are kept. Only the items and their space are given
    // back.
    pList->nItem = 0;
    pList->nFree = pList->nSize - static_cast<int32_t>(ycore::kListHeader);
    pList->pszTop = ycore::ListEnd(pList);
    return pList;
}
