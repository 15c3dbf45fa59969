/*
 * Reads one blank-separated token per call, advancing the caller's pointer past it; returns false,
 * pointer untouched, at a line's end.
 */
#include "internal/cksum_line.h"

namespace updt {

bool CksumNextToken(const char **ppsz, char *szOut, size_t cchMax)
{
    const char *psz = *ppsz;
    while (CksumIsBlank(*psz))
        ++psz;
    if (CksumIsLineEnd(*psz))
        return false;
    size_t cch = 0;
    while (cch < cchMax && !CksumIsBlank(*psz) && !CksumIsLineEnd(*psz))
        szOut[cch++] = *psz++;
    // szOut needs cchMax + 1 bytes for this terminator; a longer token is cut, leaving its rest
    // for the next call.
    szOut[cch] = '\0';
    *ppsz = psz;
    return true;
}

} // namespace updt
