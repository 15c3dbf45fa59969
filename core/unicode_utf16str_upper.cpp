/*
 * Upper-cases a UTF-16 string into a caller's malloc'd buffer, growing it with realloc and
 * converting again when it is too small. Returns the length without the terminator.
 */
#include <cstdint>
#include <cstdlib>

#include <unicode/ustring.h>

#include "ylibc_error.h"
#include "ylibc_unicode.h"

int YLIBCUnicodeUTF16StrUpper(const UChar *pSource, UChar **ppTarget, int cchTarget)
{
    if (pSource == nullptr || ppTarget == nullptr || *ppTarget == nullptr || cchTarget <= 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode err = U_ZERO_ERROR;
    const int32_t cch = u_strToUpper(*ppTarget, cchTarget, pSource, -1, "", &err);
    // Success needs room for the terminator too: with cchTarget 4, a result of 4 units fills the
    // buffer without one and is redone.
    if (U_SUCCESS(err) && cch < cchTarget)
        return cch;
    // Too short: ICU reports the overflow, or fills the buffer without a
    // terminator (a warning, not a failure).
    if ((err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) || cch < 0 || cch == INT32_MAX) {
        YLIBC_ERROR_SET(ERR_UNICODE);
        return -1;
    }
    // cch is the full length ICU needs; one more unit holds the terminator.
    auto *pGrown = static_cast<UChar *>(
        realloc(*ppTarget, (static_cast<size_t>(cch) + 1) * sizeof(UChar)));
    if (pGrown == nullptr) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppTarget = pGrown;
    err = U_ZERO_ERROR;
    const int32_t cchAgain = u_strToUpper(pGrown, cch + 1, pSource, -1, "", &err);
    // A second result longer than the first means the buffer is still short.
    if (U_FAILURE(err) || cchAgain > cch) {
        YLIBC_ERROR_SET(ERR_UNICODE);
        return -1;
    }
    return cchAgain;
}
