// The boot partition's mount point lies in /tmp, where any user may put a
// link or a directory of theirs at its name before we come: a mount there
// would put the boot partition wherever they chose. A directory that root
// made in a /tmp that is root's and sticky can be moved or replaced by no
// other user, so once /tmp/bootmnt is such a directory, a mount through
// that path, made later by us or by /bin/mount, lands on it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/holders.h"
#include "internal/ylog.h"
#include "yarv_boot.h"

namespace {

constexpr const char kParent[] = "/tmp";
constexpr const char kName[] = "bootmnt";
static_assert(sizeof(SZ_BOOT_MOUNT_POINT) == sizeof(kParent) + sizeof(kName), "the mount point is /tmp/bootmnt");

// Rounds of look, remove and make: a path that is missing takes two, one
// that holds something planted three; each round lost to someone who put a
// new thing at the name in between costs one more.
constexpr int kRounds = 6;
// A planted tree is removed to this depth at most: one descriptor a level.
constexpr int kMaxDepth = 16;

bool OwnedByUs(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Only we may move what we made in it: ours and sticky, or writable by us
// alone.
bool SafeParent(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && OwnedByUs(st) && ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & 022) == 0);
}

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
    const ycore::DirPtr dir(pDir);
    while (const struct dirent *pEntry = readdir(dir.get())) {
        struct stat st;
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0 &&
            fstatat(fdDir, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            RemoveEntry(fdDir, dev, pEntry->d_name, st, owner, depth + 1);
    }
}

// Never through a link, never into another file system, and never into a
// directory of anyone but the one who planted the tree: we remove only
// what they could have removed themselves.
bool RemoveEntry(int fdDir, dev_t dev, const char *szName, const struct stat &st, uid_t owner, int depth)
{
    if (!S_ISDIR(st.st_mode))
        return unlinkat(fdDir, szName, 0) == 0;
    if (st.st_dev != dev) {
        errno = EBUSY; // a file system mounted there
        return false;
    }
    if (st.st_uid != owner || depth > kMaxDepth) {
        errno = EPERM;
        return false;
    }
    const ycore::FdHolder fd(openat(fdDir, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stOpen;
    if (fd.get() < 0 || fstat(fd.get(), &stOpen) != 0)
        return false;
    if (stOpen.st_ino != st.st_ino || stOpen.st_dev != st.st_dev) {
        errno = EAGAIN; // replaced since it was looked at
        return false;
    }
    EmptyDirectory(fd.get(), dev, owner, depth);
    return unlinkat(fdDir, szName, AT_REMOVEDIR) == 0;
}

enum class Round { kDone, kAgain, kFailed };

Round MakeOnce(int fdParent, const struct stat &stParent)
{
    struct stat st;
    if (fstatat(fdParent, kName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return Round::kFailed;
        // EEXIST: something was put there meanwhile.
        return mkdirat(fdParent, kName, 0777) == 0 || errno == EEXIST ? Round::kAgain : Round::kFailed;
    }
    if (S_ISDIR(st.st_mode) && OwnedByUs(st))
        return Round::kDone;
    if (RemoveEntry(fdParent, stParent.st_dev, kName, st, st.st_uid, 0)) {
        YLOG_FILE("removed %s, which was not a directory of root's", SZ_BOOT_MOUNT_POINT);
        return Round::kAgain;
    }
    if (errno == ENOENT || errno == EAGAIN)
        return Round::kAgain;
    const int errSaved = errno;
    YLOG_FILE("cannot remove %s, which is not a directory of root's (errno:%d)", SZ_BOOT_MOUNT_POINT, errSaved);
    errno = errSaved;
    return Round::kFailed;
}

} // namespace

int YARVBootMountPointMake(void)
{
    const ycore::FdHolder fdParent(open(kParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat stParent;
    if (fdParent.get() < 0 || fstat(fdParent.get(), &stParent) != 0)
        return -1;
    if (!SafeParent(stParent)) {
        YLOG_FILE("%s is not a sticky directory of root's: no mount point in it", kParent);
        errno = EPERM;
        return -1;
    }
    for (int i = 0; i < kRounds; ++i) {
        switch (MakeOnce(fdParent.get(), stParent)) {
        case Round::kDone:
            return 0;
        case Round::kFailed:
            return -1;
        case Round::kAgain:
            break;
        }
    }
    errno = EAGAIN;
    return -1;
}
