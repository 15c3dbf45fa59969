// Paths and other texts put together with printf formats into fixed
// buffers. A text that does not fit is a failure, never a cut one: a cut
// path names some other file. (Command lines: shell_line.h.)
#ifndef YCORE_INTERNAL_BOUNDED_FORMAT_H
#define YCORE_INTERNAL_BOUNDED_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace ycore {

// False when the text does not fit into cbOut; szOut then holds the cut
// text, for a message to show, never to be used.
inline __attribute__((format(printf, 3, 4))) bool BoundedFormat(char *szOut, size_t cbOut, const char *szFormat, ...)
{
    if (szOut == nullptr || cbOut == 0)
        return false;
    va_list args;
    va_start(args, szFormat);
    const int cch = vsnprintf(szOut, cbOut, szFormat, args);
    va_end(args);
    return cch >= 0 && static_cast<size_t>(cch) < cbOut;
}

} // namespace ycore

#endif
