/* Caseless handling of UTF-8 text through ICU: full upper-case mapping of
 * the root locale and comparison by the root collation order. */
#ifndef YLIBC_UNICODE_H
#define YLIBC_UNICODE_H

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* The root collator, opened on first use and never closed; NULL until an
 * open succeeds. */
extern UCollator *gCollator;

/* The upper-case form's length in bytes, or -1. The target receives the
 * form only when it fits with its terminator, else it becomes "": a result
 * not smaller than cbTarget means the buffer was short. (NULL, 0) asks for
 * the length only. */
int YLIBCUnicodeUTF8StrUpper(const char *szSource, char *szTarget, int cbTarget);

/* Upper-cases into the heap block *ppTarget of cchTarget units, replacing
 * it with a larger one (realloc) when the result does not fit. The caller
 * frees whatever *ppTarget holds afterwards, also after a failure. The
 * length in units, or -1. */
int YLIBCUnicodeUTF16StrUpper(const UChar *pSource, UChar **ppTarget, int cchTarget);

/* -1, 0 or 1 as a sorts before, equal to or after b, ignoring case; -2 on
 * failure. */
int YLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);

/* The shared collator, or NULL when it cannot be opened. */
UCollator *YLIBCUnicodeOpenCollator(void);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
