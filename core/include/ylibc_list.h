/* The library's list of strings: item pointers and the strings themselves
 * in one heap block, grown by doubling. */
#ifndef YLIBC_LIST_H
#define YLIBC_LIST_H

#include <stdint.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* nSortMode: insertion order, strcmp() order, or the caseless collation
 * order of YLIBCUnicodeUTF8StrCaseCmp. Set it before the first insertion. */
#define LIST_SORT_NONE   0
#define LIST_SORT_STRCMP 1
#define LIST_SORT_CASE   0x10

/* The block starts with this header; the item pointers grow upward from
 * rgszItem, the strings downward from the end. Its last byte is always NUL
 * (pszEmpty), the string of every gap item. Owners read nItem and may set
 * nSortMode; everything else belongs to the list routines. */
typedef struct YLIBC_STRLIST {
    int32_t nSize;     /* bytes in the whole block, at least 512 */
    int32_t nItem;
    int32_t nFree;     /* bytes between the last item pointer and pszTop */
    int32_t nSortMode;
    char *pszTop;      /* lowest string byte; the end of the block when none */
    char *pszEmpty;
    char *rgszItem[];
} YLIBC_STRLIST;

/* max(cbSize, 512) bytes, empty; NULL when out of memory. */
YLIBC_STRLIST *YLIBCListAlloc(int cbSize);
void YLIBCListFree(YLIBC_STRLIST *pList);
/* Empties the list; size and sort mode stay. */
YLIBC_STRLIST *YLIBCListClear(YLIBC_STRLIST *pList);

/* The item's string, or NULL. Strings taken from a list stay valid until
 * the list grows, is cleared or freed. */
const char *YLIBCListGet(YLIBC_STRLIST *pList, int index);

/* Stores a copy of szString and gives the index where it stands, or -1.
 * The block may be replaced: *ppList then points at the new one. An index
 * past the end fills the slots between with gap items ("" that Find
 * skips). Sorted lists ignore the index. */
int YLIBCListInsert(YLIBC_STRLIST **ppList, int index, const char *szString);
int YLIBCListAppend(YLIBC_STRLIST **ppList, const char *szString);
int YLIBCListPrepend(YLIBC_STRLIST **ppList, const char *szString);

/* The removed item's string (still in the block), or NULL. */
const char *YLIBCListRemove(YLIBC_STRLIST *pList, int index);
const char *YLIBCListRemoveFirst(YLIBC_STRLIST *pList);
const char *YLIBCListRemoveLast(YLIBC_STRLIST *pList);

/* Index of an item equal by strcmp(), or -1. Refused for LIST_SORT_CASE. */
int YLIBCListFind(YLIBC_STRLIST *pList, const char *szString);

/* Joins the items with szSeparator into szBuf. The length, or -1 when the
 * text does not fit (szBuf then holds what was joined so far). */
int YLIBCListDump2Str(YLIBC_STRLIST *pList, const char *szSeparator, char *szBuf, int cbBuf);

/* Over the items low..high of a sorted list: the index of an equal item,
 * or ~(the index where szString belongs). fIgnoreCase compares by
 * YLIBCUnicodeUTF8StrCaseCmp. No argument is checked. */
int YLIBCListBinarySearch(YLIBC_STRLIST *pList, int high, int low, const char *szString,
                          int fIgnoreCase);

/* A block of twice the size holding the same items, or NULL; the old block
 * is freed on success only. */
YLIBC_STRLIST *YLIBCListExpand(YLIBC_STRLIST *pList);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
