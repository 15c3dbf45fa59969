// The one way a whole buffer is read or written through a descriptor:
// partial transfers are continued and EINTR is retried until the count is
// done, the end of the file is reached or a real error occurs.
#ifndef YCORE_INTERNAL_FULL_IO_H
#define YCORE_INTERNAL_FULL_IO_H

#include <cstddef>
#include <sys/types.h>

namespace ycore {

// Bytes read (less than cb only at the end of the file), or -1 with errno.
ssize_t ReadFull(int fd, void *pBuf, size_t cb);

// True when all cb bytes were written; false with errno otherwise.
bool WriteAll(int fd, const void *pBuf, size_t cb);

// fsync of a file or folder named by its path (a folder's entries reach the
// disk only with its own sync); false with errno when either fails.
bool SyncPath(const char *szPath);

} // namespace ycore

#endif
