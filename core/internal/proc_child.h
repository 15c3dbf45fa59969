// Small steps shared by the process routines' children.
#ifndef YCORE_INTERNAL_PROC_CHILD_H
#define YCORE_INTERNAL_PROC_CHILD_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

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

// The vector for execv: szPath, then the arguments of the list up to its
// null one, which this reads through. Null when it cannot be allocated; the
// caller frees it.
inline char **ArgvFromList(const char *szPath, va_list args)
{
    va_list count;
    va_copy(count, args);
    size_t cArgs = 0;
    while (va_arg(count, const char *) != nullptr)
        ++cArgs;
    va_end(count);
    auto **rgszArgv = static_cast<char **>(calloc(cArgs + 2, sizeof(char *)));
    if (rgszArgv == nullptr)
        return nullptr;
    rgszArgv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= cArgs; ++i)
        rgszArgv[i] = va_arg(args, char *);
    return rgszArgv;
}

} // namespace ycore

#endif
