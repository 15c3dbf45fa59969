/*
 * Wraps fgets so that RetryOnEintr repeats the read when it is interrupted. The result is NULL at
 * end of file, on a read error, or on bad parameters, and only bad parameters set
 * ERR_BAD_PARAMETER.
 */
#include <cstdio>

#include "internal/eintr_retry.h"
#include "ylibc_error.h"

char *YLIBCProcFgets(char *szBuf, int cbBuf, FILE *pFile)
{
    ycore::ErrnoKeeper keepErrno;
    if (szBuf == nullptr || cbBuf <= 0 || pFile == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return ycore::RetryOnEintr([&] { return fgets(szBuf, cbBuf, pFile); },
                               static_cast<char *>(nullptr));
}
