// Block layout helpers shared by the list routines.
#ifndef YCORE_INTERNAL_STR_LIST_H
#define YCORE_INTERNAL_STR_LIST_H

#include <cstddef>
#include <cstdint>

#include "ylibc_list.h"

namespace ycore {

constexpr int32_t kListMinSize = 512;
constexpr size_t kListHeader = offsetof(YLIBC_STRLIST, rgszItem);

static_assert(kListHeader == (sizeof(void *) == 4 ? 24 : 32), "list header as the device has it");
static_assert(offsetof(YLIBC_STRLIST, pszTop) == 16, "four 32-bit counters lead the header");

inline char *ListEnd(YLIBC_STRLIST *pList)
{
    return reinterpret_cast<char *>(pList) + pList->nSize;
}

// An empty list in a fresh block of cbSize bytes.
void ListInit(YLIBC_STRLIST *pList, int32_t cbSize);

// The items in a block of twice the size, removed strings dropped; the old
// block stays untouched. NULL when the block cannot be had (its size would
// not fit 32 bits, or malloc failed); nothing is recorded.
YLIBC_STRLIST *ListGrow(YLIBC_STRLIST *pList);

// YLIBCListBinarySearch; *pfFailed tells whether a caseless comparison
// failed (the error state then holds its reason).
int ListSearch(YLIBC_STRLIST *pList, int high, int low, const char *szString, int fIgnoreCase,
               bool *pfFailed);

} // namespace ycore

#endif
