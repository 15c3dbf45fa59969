// The rule for names in directories that other users may write: see
// internal/shared_name.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/bounded_format.h"
#include "internal/holders.h"
#include "internal/shared_name.h"

namespace ycore {

namespace {

// A planted tree is removed to this depth at most: one descriptor a level.
constexpr int kMaxDepth = 16;
// Rounds of open or remove-and-make: each round lost to someone who put a
// new thing at the name in between costs one more.
constexpr int kRounds = 4;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool RemoveEntry(int fdDir, dev_t dev, const char *szName, const struct stat &st, uid_t owner, int depth);

// Empties the directory open at fdDir, on the file system dev, as far as it
// can; the removal of the directory itself tells whether it did.
void EmptyDirectory(int fdDir, dev_t dev, uid_t owner, int depth)
{
    const int fdList = dup(fdDir);
    DIR *pDir = fdList < 0 ? nullptr : fdopendir(fdList);
    if (pDir == nullptr) {
        if (fdList >= 0)
            close(fdList);
        return;
    }
    const DirPtr dir(pDir);
    while (const struct dirent *pEntry = readdir(dir.get())) {
        struct stat st;
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0 &&
            fstatat(fdDir, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            RemoveEntry(fdDir, dev, pEntry->d_name, st, owner, depth + 1);
    }
}

bool RemoveEntry(int fdDir, dev_t dev, const char *szName, const struct stat &st, uid_t owner, int depth)
{
    if (!S_ISDIR(st.st_mode))
        return unlinkat(fdDir, szName, 0) == 0 || errno == ENOENT;
    if (st.st_dev != dev) {
        errno = EBUSY; // a file system mounted there
        return false;
    }
    if (st.st_uid != owner || depth > kMaxDepth) {
        errno = EPERM;
        return false;
    }
    const FdHolder fd(openat(fdDir, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stOpen;
    if (fd.get() < 0 || fstat(fd.get(), &stOpen) != 0)
        return false;
    if (stOpen.st_ino != st.st_ino || stOpen.st_dev != st.st_dev) {
        errno = EAGAIN; // replaced since it was looked at
        return false;
    }
    EmptyDirectory(fd.get(), dev, owner, depth);
    return unlinkat(fdDir, szName, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Another user's tree that cannot be cleared (a third user's folder in
// it, or deeper than kMaxDepth) would keep the name from the run for good:
// it goes under a hidden name of its own in the same directory, where root
// may rename in a sticky /tmp. The planter's files are kept as they were.
bool MoveAside(int fdDir, const char *szName)
{
    const int errSaved = errno;
    for (int i = 0; i < kRounds; ++i) {
        char szAside[96];
        if (!BoundedFormat(szAside, sizeof(szAside), ".planted.%ld.%ld.%d", static_cast<long>(getpid()),
                           static_cast<long>(time(nullptr)), i))
            break;
        if (renameat2(fdDir, szName, fdDir, szAside, RENAME_NOREPLACE) == 0)
            return true;
        if (errno == ENOENT)
            return true;
        if (errno != EEXIST)
            break;
    }
    errno = errSaved;
    return false;
}

// The directory part of szPath ("." for a bare name) and its last name.
bool SplitPath(const char *szPath, char *szDir, size_t cbDir, const char **pszName)
{
    const char *pSlash = strrchr(szPath, '/');
    if (pSlash == nullptr) {
        *pszName = szPath;
        return BoundedFormat(szDir, cbDir, "%s", ".");
    }
    *pszName = pSlash + 1;
    if (pSlash == szPath)
        return BoundedFormat(szDir, cbDir, "%s", "/");
    return BoundedFormat(szDir, cbDir, "%.*s", static_cast<int>(pSlash - szPath), szPath);
}

int OpenParent(const char *szPath, const char **pszName)
{
    char szDir[4096];
    if (!SplitPath(szPath, szDir, sizeof(szDir), pszName) || (*pszName)[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    return open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

bool OwnedByRun(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

bool SharedFileTrusted(const struct stat &st)
{
    return S_ISREG(st.st_mode) && OwnedByRun(st) && st.st_nlink == 1;
}

int OpenTrusted(const char *szPath, int flags)
{
    FdHolder fd(open(szPath, (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
            errno = EPERM;
        return -1;
    }
    if (fstat(fd.get(), &st) != 0)
        return -1;
    if (!SharedFileTrusted(st)) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

bool InSharedDir(const char *szPath)
{
    const char *szName = nullptr;
    const FdHolder fdDir(OpenParent(szPath, &szName));
    struct stat st;
    return fdDir.get() < 0 || fstat(fdDir.get(), &st) != 0 || (st.st_mode & kWritableByOthers) != 0;
}

bool SharedNameRemove(int fdDir, const char *szName)
{
    struct stat stDir, st;
    if (fstat(fdDir, &stDir) != 0)
        return false;
    if (fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (RemoveEntry(fdDir, stDir.st_dev, szName, st, st.st_uid, 0))
        return true;
    // What the run's own user put there stays, and so does a mount.
    return S_ISDIR(st.st_mode) && !OwnedByRun(st) && errno != EBUSY && MoveAside(fdDir, szName);
}

bool SharedPathRemove(const char *szPath)
{
    const char *szName = nullptr;
    const FdHolder fdDir(OpenParent(szPath, &szName));
    return fdDir.get() >= 0 && SharedNameRemove(fdDir.get(), szName);
}

int CreateFresh(const char *szPath, mode_t mode)
{
    const char *szName = nullptr;
    const FdHolder fdDir(OpenParent(szPath, &szName));
    if (fdDir.get() < 0 || !SharedNameRemove(fdDir.get(), szName))
        return -1;
    return openat(fdDir.get(), szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
}

int OpenSharedRecord(const char *szPath, mode_t mode)
{
    // Elsewhere a file that is there is used when it is a regular one, and
    // nothing is ever removed.
    const bool fShared = InSharedDir(szPath);
    for (int i = 0; i < kRounds; ++i) {
        int fd;
        if (fShared) {
            fd = OpenTrusted(szPath, O_RDWR);
        } else {
            FdHolder fdOpen(open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat st;
            if (fdOpen.get() >= 0 && fstat(fdOpen.get(), &st) == 0 && !S_ISREG(st.st_mode))
                errno = EPERM;
            else if (fdOpen.get() >= 0)
                return fdOpen.release();
            if (errno != ENOENT)
                return -1;
            fd = -1;
        }
        if (fd >= 0)
            return fd;
        const int fdMade = fShared
                               ? CreateFresh(szPath, mode)
                               : open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fdMade >= 0 || errno != EEXIST)
            return fdMade;
    }
    errno = EAGAIN;
    return -1;
}

bool SharedParentSafe(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && OwnedByRun(st) &&
           ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & kWritableByOthers) == 0);
}

const char *SharedDirRefusal(const char *szPath)
{
    const FdHolder fd(open(szPath, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    const int fdDir = fd.get();
    struct stat st, stParent;
    if (fdDir < 0 || fstat(fdDir, &st) != 0 || !S_ISDIR(st.st_mode))
        return "not a directory";
    if (!OwnedByRun(st))
        return "owned by another user";
    if ((st.st_mode & kWritableByOthers) != 0)
        return "writable by other users";
    if (fstatat(fdDir, "..", &stParent, 0) != 0)
        return "its parent cannot be looked at";
    if (!SharedParentSafe(stParent))
        return "its parent can be changed by other users";
    return nullptr;
}

} // namespace ycore
