/*
 * Moves whole buffers through a descriptor and syncs a file or folder by its path. ReadFull and
 * WriteAll loop on the partial counts that read and write may return, retrying after EINTR, while
 * SyncPath opens the name only to fsync it, its FdHolder closing the descriptor on every return.
 */
#include "full_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "holders.h"

namespace ycore {

ssize_t ReadFull(int fd, void *pBuf, size_t cb)
{
    char *p = static_cast<char *>(pBuf);
    size_t cbDone = 0;
    while (cbDone < cb) {
        const ssize_t n = read(fd, p + cbDone, cb - cbDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(cbDone);
}

bool WriteAll(int fd, const void *pBuf, size_t cb)
{
    const char *p = static_cast<const char *>(pBuf);
    size_t cbDone = 0;
    while (cbDone < cb) {
        const ssize_t n = write(fd, p + cbDone, cb - cbDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that reports zero bytes without an error would make this loop spin forever, so
        // it becomes a failure with EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        cbDone += static_cast<size_t>(n);
    }
    return true;
}

bool SyncPath(const char *szPath)
{
    // Only a sync, nothing written: a link may be followed; a FIFO must not
    // hold the open.
    FdHolder fd(open(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

} // namespace ycore
