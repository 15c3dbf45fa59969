// Owners of descriptors, streams and heap blocks, so that every return path
// releases them. A caller that must test a close takes the object back with
// release() and closes it itself.
#ifndef YCORE_INTERNAL_HOLDERS_H
#define YCORE_INTERNAL_HOLDERS_H

#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "ylibc_list.h"

namespace ycore {

struct FileCloser {
    void operator()(FILE *pFile) const { fclose(pFile); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A stream of popen(); a caller that needs the command's status takes it
// back with release() and calls pclose itself.
struct PcloseCloser {
    void operator()(FILE *pFile) const { pclose(pFile); }
};
using PopenPtr = std::unique_ptr<FILE, PcloseCloser>;

// Flushes, syncs and closes the stream; false when any step failed (the
// data may not have reached the disk). The stream is closed in every case.
inline bool FlushSyncClose(FilePtr &file)
{
    bool fOk = fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    if (fclose(file.release()) != 0)
        fOk = false;
    return fOk;
}

// A list that routines may replace through its address (&holder.pList):
// an append or a fill may move it.
struct ListHolder {
    explicit ListHolder(int cbSize) : pList(YLIBCListAlloc(cbSize)) {}
    ~ListHolder() { YLIBCListFree(pList); }
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
    YLIBC_STRLIST *pList;
};

class FdHolder {
public:
    explicit FdHolder(int fd = -1) : fd_(fd) {}
    ~FdHolder()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

} // namespace ycore

#endif
