/*
 * Reads from a descriptor after rejecting a negative descriptor, a null buffer or a zero size, and
 * passes the read to RetryOnEintr with -1 as its failure value.
 */
#include <unistd.h>

#include "internal/eintr_retry.h"
#include "ylibc_error.h"

ssize_t YLIBCProcRead(int fd, void *pBuf, size_t cbBuf)
{
    ycore::ErrnoKeeper keepErrno;
    if (fd < 0 || pBuf == nullptr || cbBuf == 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    return ycore::RetryOnEintr([&] { return read(fd, pBuf, cbBuf); }, static_cast<ssize_t>(-1));
}
