/*
 * Returns the item's pointer into the list's block, which stays valid only until the block is
 * freed or replaced by a growing insert.
 */
#include "ylibc_error.h"
#include "ylibc_list.h"

const char *YLIBCListGet(YLIBC_STRLIST *pList, int index)
{
    if (pList == nullptr || index < 0 || index >= pList->nItem) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return pList->rgszItem[index];
}
