/*
 * Upper-cases a UTF-8 string by going to UTF-16 and back, and copies the result to szTarget when
 * it fits. Every success returns the byte length of the upper-cased text, so a null target with
 * cbTarget 0 only measures it, and a short target gets an empty string.
 */
#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>

#include "internal/holders.h"
#include "internal/unicode_upper.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

int YLIBCUnicodeUTF8StrUpper(const char *szSource, char *szTarget, int cbTarget)
{
    if (szSource == nullptr || cbTarget < 0 || (szTarget == nullptr && cbTarget > 0)) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // An empty source skips the conversion and returns 0.
    if (*szSource == '\0') {
        if (cbTarget > 0)
            *szTarget = '\0';
        return 0;
    }
    ycore::MallocPtr<UChar> upper;
    int32_t cchUpper = 0;
    const int code = ycore::Utf8ToUpperUtf16(szSource, &upper, &cchUpper);
    if (code == ycore::kUpperRecorded)
        return -1;
    if (code != 0) {
        YLIBC_ERROR_SET(code);
        return -1;
    }

    // A UTF-16 unit never takes more than three bytes of UTF-8.
    if (cchUpper > (INT32_MAX - 1) / 3) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int32_t cbUtf8 = cchUpper * 3 + 1;
    ycore::MallocPtr<char> utf8(static_cast<char *>(malloc(static_cast<size_t>(cbUtf8))));
    if (!utf8) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t cbResult = 0;
    u_strToUTF8(utf8.get(), cbUtf8, &cbResult, upper.get(), cchUpper, &err);
    if (U_FAILURE(err) || cbResult >= cbUtf8) {
        YLIBC_ERROR_SET(ERR_UNICODE);
        return -1;
    }
    if (cbTarget > 0) {
        // The copy needs cbResult bytes plus the terminator: with cbTarget 5, a 4-byte result
        // fits, while a 5-byte one leaves an empty string.
        if (cbResult < cbTarget)
            memcpy(szTarget, utf8.get(), static_cast<size_t>(cbResult) + 1);
        else
            *szTarget = '\0';
    }
    return cbResult;
}
