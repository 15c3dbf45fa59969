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
    szOut[cch] = '\0';
    *ppsz = psz;
    return true;
}

int32_t CksumToInt32(const char *sz)
{
    constexpr int64_t kBeyond = int64_t{INT32_MAX} + 1;
    bool fNegative = false;
    if (*sz == '+' || *sz == '-')
        fNegative = *sz++ == '-';
    int64_t value = 0;
    for (; *sz >= '0' && *sz <= '9'; ++sz) {
        value = value * 10 + (*sz - '0');
        if (value > kBeyond)
            value = kBeyond;
    }
    if (fNegative)
        return static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

} // namespace updt
