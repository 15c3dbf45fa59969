/*
 * Tests whether a text holds, starts with or ends with a pattern, ignoring case by comparing
 * upper-cased working copies of both. Every failure gives 0, as a comment line does.
 */
#include <cstdlib>
#include <cstring>

#include "internal/holders.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_unicode.h"

// A working copy of szText, upper-cased when fUpper; NULL on failure, with
// the reason recorded.
static char *WorkingCopy(const char *szText, bool fUpper)
{
    if (!fUpper) {
        const size_t cb = strlen(szText) + 1;
        auto *szCopy = static_cast<char *>(malloc(cb));
        if (szCopy == nullptr) {
            YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        return static_cast<char *>(memcpy(szCopy, szText, cb));
    }
    // The upper-case form may be longer than the text (ß gives SS).
    const int cb = YLIBCUnicodeUTF8StrUpper(szText, nullptr, 0);
    if (cb < 0)
        return nullptr;
    auto *szCopy = static_cast<char *>(malloc(static_cast<size_t>(cb) + 1));
    if (szCopy == nullptr) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (YLIBCUnicodeUTF8StrUpper(szText, szCopy, cb + 1) != cb) {
        free(szCopy);
        return nullptr;
    }
    return szCopy;
}

int YLIBCFileLineMatch(const char *szText, const char *szPattern, int flags)
{
    if (szText == nullptr || szPattern == nullptr || flags < 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    if (szText[0] == '#' || szText[0] == ';')
        return 0;
    const bool fUpper = (flags & MATCH_CASE_INSENSITIVE) != 0;
    ycore::MallocPtr<char> text(WorkingCopy(szText, fUpper));
    if (!text)
        return 0;
    ycore::MallocPtr<char> pattern(WorkingCopy(szPattern, fUpper));
    if (!pattern)
        return 0;

    const char *szT = text.get();
    const char *szP = pattern.get();
    const size_t cchPattern = strlen(szP);
    // Both prefix and empty-pattern tests succeed for "": strncmp of zero bytes is equal.
    if (flags & MATCH_PREFIX)
        return strncmp(szT, szP, cchPattern) == 0 ? 1 : 0;
    if (flags & MATCH_SUFFIX) {
        // For "abc\n" and "bc", pEnd is at index 3, cch is 3, and the compare starts at index 1,
        // so the suffix matches.
        const char *pEnd = strrchr(szT, '\n');
        if (pEnd == nullptr)
            pEnd = szT + strlen(szT);
        const size_t cch = static_cast<size_t>(pEnd - szT);
        // Checking cch first keeps pEnd - cchPattern inside the text.
        return cch >= cchPattern && memcmp(pEnd - cchPattern, szP, cchPattern) == 0 ? 1 : 0;
    }
    // An empty pattern is found in any text that is not a comment.
    return strstr(szT, szP) != nullptr ? 1 : 0;
}
