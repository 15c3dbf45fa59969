/*
 * Opens the root-locale ICU collator on the first call and returns that same one from gCollator
 * afterwards. A failed open is closed, recorded as ERR_OPEN_FAILED, and tried again on the next
 * call.
 */
#include <unicode/ucol.h>

#include "ylibc_error.h"
#include "ylibc_unicode.h"

UCollator *gCollator = nullptr;

UCollator *YLIBCUnicodeOpenCollator(void)
{
    if (gCollator == nullptr) {
        UErrorCode err = U_ZERO_ERROR;
        UCollator *pCollator = ucol_open("", &err);
        if (pCollator == nullptr || U_FAILURE(err)) {
            if (pCollator != nullptr)
                ucol_close(pCollator);
            YLIBC_ERROR_SET(ERR_OPEN_FAILED);
            return nullptr;
        }
        gCollator = pCollator;
    }
    return gCollator;
}
