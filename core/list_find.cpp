/*
 * Looks up strings in a list. Lists sorted by strcmp are binary-searched, unsorted lists are
 * scanned, and caseless lists are refused here. ListSearch also serves insertion, which needs the
 * place where a missing string belongs.
 */
#include <cstdint>
#include <cstring>

#include "internal/str_list.h"
#include "ylibc_error.h"
#include "ylibc_list.h"
#include "ylibc_unicode.h"

int ycore::ListSearch(YLIBC_STRLIST *pList, int high, int low, const char *szString,
                      int fIgnoreCase, bool *pfFailed)
{
    *pfFailed = false;
    // A high of -1 is an empty list. It returns -1, which is ~0, so insertion goes at index 0.
    if (high == -1)
        return -1;
    while (low <= high) {
        // In 64 bits: low + high overflows for indexes near INT_MAX.
        const int middle = static_cast<int>((static_cast<int64_t>(low) + high) / 2);
        const char *szItem = pList->rgszItem[middle];
        int cmp;
        if (fIgnoreCase) {
            cmp = YLIBCUnicodeUTF8StrCaseCmp(szString, szItem);
            // A result of -2 from the caseless compare means the comparison itself failed. The
            // search stops, and the returned ~low must not be trusted.
            if (cmp == -2) {
                *pfFailed = true;
                break;
            }
        } else {
            cmp = strcmp(szString, szItem);
        }
        if (cmp < 0)
            high = middle - 1;
        else if (cmp > 0)
            low = middle + 1;
        else
            return middle;
    }
    // A miss returns the insertion point complemented. Searching "b" in ["a","c"] ends with low 1,
    // giving -2, and ~(-2) is 1.
    return ~low;
}

int YLIBCListBinarySearch(YLIBC_STRLIST *pList, int high, int low, const char *szString,
                          int fIgnoreCase)
{
    bool fFailed;
    // The failure flag is dropped, so a failed caseless compare comes back shaped like a miss.
    return ycore::ListSearch(pList, high, low, szString, fIgnoreCase, &fFailed);
}

int YLIBCListFind(YLIBC_STRLIST *pList, const char *szString)
{
    if (pList == nullptr || szString == nullptr || pList->nSortMode == LIST_SORT_CASE) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (pList->nSortMode == LIST_SORT_STRCMP) {
        const int index = YLIBCListBinarySearch(pList, pList->nItem - 1, 0, szString, 0);
        // Any negative value (a miss) becomes -1.
        return index < 0 ? -1 : index;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        // Gap slots are skipped, so searching for "" never matches one.
        if (szItem != pList->pszEmpty && strcmp(szItem, szString) == 0)
            return i;
    }
    return -1;
}
