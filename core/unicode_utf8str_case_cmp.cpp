/*
 * Compares two UTF-8 strings without case by upper-casing both into UTF-16 and ordering them with
 * the shared collator. Returns -1, 0 or 1, and -2 on any error.
 */
#include <unicode/ucol.h>

#include "internal/holders.h"
#include "internal/unicode_upper.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

int YLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB)
{
    if (szA == nullptr || szB == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *pCollator = YLIBCUnicodeOpenCollator();
    if (pCollator == nullptr)
        return -2;
    ycore::MallocPtr<UChar> upperA;
    ycore::MallocPtr<UChar> upperB;
    int32_t cchA = 0;
    int32_t cchB = 0;
    int code = ycore::Utf8ToUpperUtf16(szA, &upperA, &cchA);
    if (code == 0)
        code = ycore::Utf8ToUpperUtf16(szB, &upperB, &cchB);
    // kUpperRecorded returns -2 without setting an error here; any other nonzero code is set as
    // the error.
    if (code == ycore::kUpperRecorded)
        return -2;
    if (code != 0) {
        YLIBC_ERROR_SET(code);
        return -2;
    }
    switch (ucol_strcoll(pCollator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    // Anything but LESS or EQUAL, that is GREATER, gives 1.
    default:
        return 1;
    }
}
