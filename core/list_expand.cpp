/*
 * Moves a list into a block twice its size, copying only the strings that items point at. Bytes
 * left behind by removals are dropped, and gap slots point to the new block's own empty string.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/str_list.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

YLIBC_STRLIST *ycore::ListGrow(YLIBC_STRLIST *pList)
{
    // Doubling 512 gives 1024. Above INT32_MAX/2 the doubled size would overflow nSize.
    if (pList->nSize > INT32_MAX / 2)
        return nullptr;
    const int32_t cbNew = pList->nSize * 2;
    auto *pNew = static_cast<YLIBC_STRLIST *>(malloc(static_cast<size_t>(cbNew)));
    if (pNew == nullptr)
        return nullptr;
    ListInit(pNew, cbNew);
    pNew->nItem = pList->nItem;
    pNew->nSortMode = pList->nSortMode;
    // The used space is every pointer slot plus each copied string. Gap slots add no string bytes.
    int32_t cbUsed = static_cast<int32_t>(sizeof(char *)) * pList->nItem;
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        if (szItem == pList->pszEmpty) {
            pNew->rgszItem[i] = pNew->pszEmpty;
            continue;
        }
        // The live strings took at most the old block, so they fit.
        const size_t cb = strlen(szItem) + 1;
        pNew->pszTop -= cb;
        memcpy(pNew->pszTop, szItem, cb);
        pNew->rgszItem[i] = pNew->pszTop;
        cbUsed += static_cast<int32_t>(cb);
    }
    // ListInit left nFree as the block minus the header, so subtracting the used space leaves only
    // the true gap.
    pNew->nFree -= cbUsed;
    return pNew;
}

YLIBC_STRLIST *YLIBCListExpand(YLIBC_STRLIST *pList)
{
    if (pList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    YLIBC_STRLIST *pNew = ycore::ListGrow(pList);
    if (pNew == nullptr) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    free(pList);
    return pNew;
}
