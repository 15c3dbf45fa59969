// Line handling shared by the key=value reader and writer.
#ifndef YCORE_INTERNAL_KEY_VALUE_H
#define YCORE_INTERNAL_KEY_VALUE_H

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ylibc_error.h"

namespace ycore {

// Lines of any length, in one buffer that grows as needed.
class LineReader {
public:
    LineReader() = default;
    ~LineReader() { free(szLine_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Length of the next line, newline included; -1 at the end or on error.
    ssize_t Next(FILE *pFile) { return getline(&szLine_, &cbLine_, pFile); }
    char *Line() { return szLine_; }

private:
    char *szLine_ = nullptr;
    size_t cbLine_ = 0;
};

// After Next() gave -1: 0 when the whole file was read, otherwise the code
// to record (a read error the caller must not take for the end of the file).
inline int ReadFailureCode(FILE *pFile, int readErrorCode)
{
    if (feof(pFile) && !ferror(pFile))
        return 0;
    return errno == ENOMEM ? ERR_OUT_OF_MEMORY : readErrorCode;
}

// Whether the line's key field matches szKey, tested on a copy so that the
// line stays whole: 1, 0, or -1 when the copy cannot be allocated (a caller
// must not take that for "no match").
int LineKeyMatchCopy(const char *szLine, size_t cbLine, const char *szKey);

} // namespace ycore

#endif
