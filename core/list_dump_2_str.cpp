/*
 * Joins a list's items with a separator into a caller's buffer and returns the length written.
 */
#include <cstdint>
#include <cstring>

#include "internal/ylog.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

int YLIBCListDump2Str(YLIBC_STRLIST *pList, const char *szSeparator, char *szBuf, int cbBuf)
{
    if (pList == nullptr || szSeparator == nullptr || szBuf == nullptr || cbBuf <= 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        YLOG("Parameter error");
        return -1;
    }
    // Zeroing the buffer first means the text is always terminated, and an empty list gives ""
    // with 0.
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    const size_t cchSeparator = strlen(szSeparator);
    // One pass: the running total is also where the next piece goes.
    size_t cchTotal = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        const size_t cchItem = strlen(szItem);
        const size_t cchSep = i > 0 ? cchSeparator : 0;
        // Using >= keeps one byte for the terminator. With cbBuf 8, items "ab" and "cd" and
        // separator ", ", the second step checks 4 < 6 and writes 6 characters. A gap slot adds an
        // empty piece between two separators.
        if (cchSep + cchItem >= static_cast<size_t>(cbBuf) - cchTotal) {
            YLIBC_ERROR_SET(ERR_OUTPUT_TOO_LONG);
            return -1;
        }
        memcpy(szBuf + cchTotal, szSeparator, cchSep);
        memcpy(szBuf + cchTotal + cchSep, szItem, cchItem);
        cchTotal += cchSep + cchItem;
    }
    return static_cast<int>(cchTotal);
}
