// A file of a fixed name that root writes in a directory anyone may write
// (/tmp): a local user can plant a link or a FIFO at that name, and root
// must never write through it nor wait on it.
#ifndef YCORE_INTERNAL_FRESH_FILE_H
#define YCORE_INTERNAL_FRESH_FILE_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace ycore {

// Whatever stands at szPath goes, and the file is made anew for writing
// (close-on-exec): the descriptor, or -1 with errno, also when something
// took the name again in between.
inline int CreateFresh(const char *szPath, mode_t mode)
{
    if (unlink(szPath) != 0 && errno != ENOENT)
        return -1;
    return open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace ycore

#endif
