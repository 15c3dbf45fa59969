/*
 * Copies a string without its leading and trailing tabs, newlines, carriage returns and spaces,
 * and without one pair of enclosing double quotes, either into szTarget or, when that is null, in
 * place. Returns the new length.
 */
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"

static bool IsBlank(char ch)
{
    return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ';
}

int YLIBCStringTrimSpace(char *szSource, char *szTarget)
{
    if (szSource == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t cchSource = strlen(szSource);
    // A target inside the source would be overwritten before it is read.
    if (szTarget > szSource && szTarget <= szSource + cchSource) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (szTarget == nullptr)
        szTarget = szSource;

    const char *pStart = szSource;
    const char *pEnd = szSource + cchSource;
    while (pStart < pEnd && IsBlank(*pStart))
        ++pStart;
    while (pEnd > pStart && IsBlank(pEnd[-1]))
        --pEnd;
    // Quotes go after the blanks and only as a pair: ' "ab" ' gives ab with length 2, while "ab
    // keeps its quote.
    if (pEnd - pStart >= 2 && *pStart == '"' && pEnd[-1] == '"') {
        ++pStart;
        --pEnd;
    }
    const size_t cch = static_cast<size_t>(pEnd - pStart);
    // memmove, because an in-place or earlier target overlaps the source.
    memmove(szTarget, pStart, cch);
    szTarget[cch] = '\0';
    return static_cast<int>(cch);
}
