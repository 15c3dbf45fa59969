// The upper-case UTF-16 form of UTF-8 text, as the caseless routines need
// it. Failures are handed back, so that the calling routine records them
// under its own name.
#ifndef YCORE_INTERNAL_UNICODE_UPPER_H
#define YCORE_INTERNAL_UNICODE_UPPER_H

#include <cstdint>

#include <unicode/utypes.h>

#include "holders.h"

namespace ycore {

// Returned when YLIBCUnicodeUTF16StrUpper failed and recorded its reason.
constexpr int kUpperRecorded = -1;

// The terminated upper-case form of szSource in *pUpper, its length in
// units in *pcchUpper. 0, kUpperRecorded, or a code for the caller to
// record (ERR_OUT_OF_MEMORY, ERR_UNICODE for ill-formed text).
int Utf8ToUpperUtf16(const char *szSource, MallocPtr<UChar> *pUpper, int32_t *pcchUpper);

} // namespace ycore

#endif
