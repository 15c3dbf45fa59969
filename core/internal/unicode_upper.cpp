/*
 * Gives the caseless routines an upper-case UTF-16 copy of UTF-8 text in two malloc'd steps: widen
 * into a buffer sized from the byte count, then upper-case into a second buffer sized from the
 * widened length. Every failure is returned to the caller to record.
 */
#include "unicode_upper.h"

#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>

#include "ylibc_error.h"
#include "ylibc_unicode.h"

int ycore::Utf8ToUpperUtf16(const char *szSource, MallocPtr<UChar> *pUpper, int32_t *pcchUpper)
{
    const size_t cbSource = strlen(szSource);
    // Twice the bytes plus one, in units: ample for any UTF-16 form.
    if (cbSource > (INT32_MAX - 1) / 4)
        return ERR_OUT_OF_MEMORY;
    // Each UTF-8 byte gives at most one unit, so 2n+1 is ample. "abc" gets 7 units. The limit
    // above keeps 2n+1 and the later 2·units+1 inside int32_t.
    const int32_t cchWide = static_cast<int32_t>(cbSource) * 2 + 1;
    MallocPtr<UChar> wide(static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(cchWide))));
    if (!wide)
        return ERR_OUT_OF_MEMORY;
    UErrorCode err = U_ZERO_ERROR;
    int32_t cchSource = 0;
    u_strFromUTF8(wide.get(), cchWide, &cchSource, szSource, static_cast<int32_t>(cbSource), &err);
    // A length that reaches the capacity leaves no room for the terminator, so it is refused like
    // ill-formed input.
    if (U_FAILURE(err) || cchSource >= cchWide)
        return ERR_UNICODE;

    // Upper-casing can lengthen text ("ß" becomes "SS"), so twice the units plus a terminator are
    // given.
    const int32_t cchUpper = cchSource * 2 + 1;
    MallocPtr<UChar> upper(static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(cchUpper))));
    if (!upper)
        return ERR_OUT_OF_MEMORY;
    // It may replace the block; whatever it leaves is ours to free.
    UChar *pUpperBlock = upper.release();
    const int cch = YLIBCUnicodeUTF16StrUpper(wide.get(), &pUpperBlock, cchUpper);
    // The returned block is owned again before the result is checked, so it is freed on the
    // failure path too.
    upper.reset(pUpperBlock);
    if (cch < 0)
        return kUpperRecorded;
    *pUpper = std::move(upper);
    *pcchUpper = cch;
    return 0;
}
