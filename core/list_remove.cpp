/*
 * Takes items out of a list and returns the removed string, which still lies in the list's block.
 */
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_list.h"

const char *YLIBCListRemove(YLIBC_STRLIST *pList, int index)
{
    if (pList == nullptr || pList->nItem <= 0 || index < 0 || index >= pList->nItem) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    const char *szItem = pList->rgszItem[index];
    --pList->nItem;
    // Only the pointer slot is counted back. The string's bytes stay in the block until a grow
    // drops them, which is why the returned pointer remains readable.
    pList->nFree += static_cast<int32_t>(sizeof(char *));
    memmove(&pList->rgszItem[index], &pList->rgszItem[index + 1],
            sizeof(char *) * static_cast<size_t>(pList->nItem - index));
    return szItem;
}

const char *YLIBCListRemoveFirst(YLIBC_STRLIST *pList)
{
    if (pList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return YLIBCListRemove(pList, 0);
}

const char *YLIBCListRemoveLast(YLIBC_STRLIST *pList)
{
    if (pList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    // On an empty list this asks for index -1, which Remove refuses with ERR_BAD_PARAMETER.
    return YLIBCListRemove(pList, pList->nItem - 1);
}
