// The boot partition's mount point lies in /tmp, where any user may put a
// link or a directory of theirs at its name before we come: a mount there
// would put the boot partition wherever they chose. A directory that root
// made in a /tmp that is root's and sticky can be moved or replaced by no
// other user, so once /tmp/bootmnt is such a directory, a mount through
// that path, made later by us or by /bin/mount, lands on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/holders.h"
#include "internal/shared_name.h"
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

enum class Round { kDone, kAgain, kFailed };

Round MakeOnce(int fdParent)
{
    struct stat st;
    if (fstatat(fdParent, kName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return Round::kFailed;
        // EEXIST: something was put there meanwhile.
        return mkdirat(fdParent, kName, 0777) == 0 || errno == EEXIST ? Round::kAgain : Round::kFailed;
    }
    if (S_ISDIR(st.st_mode) && ycore::OwnedByRun(st))
        return Round::kDone;
    if (ycore::SharedNameRemove(fdParent, kName)) {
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
    if (!ycore::SharedParentSafe(stParent)) {
        YLOG_FILE("%s is not a sticky directory of root's: no mount point in it", kParent);
        errno = EPERM;
        return -1;
    }
    for (int i = 0; i < kRounds; ++i) {
        switch (MakeOnce(fdParent.get())) {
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
