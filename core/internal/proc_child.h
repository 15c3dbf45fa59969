// Small steps shared by the process routines' children.
#ifndef YCORE_INTERNAL_PROC_CHILD_H
#define YCORE_INTERNAL_PROC_CHILD_H

#include <fcntl.h>
#include <unistd.h>

namespace ycore {

// /dev/null onto 0, 1 and 2; they stay as they were when it cannot be opened.
inline void NullStdio()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

} // namespace ycore

#endif
