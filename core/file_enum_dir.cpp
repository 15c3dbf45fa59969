#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"

namespace {
struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};
} // namespace

int YLIBCFileEnumDir(const char *szDir, const char *szPattern, YLIBC_STRLIST **ppList, int flags)
{
    if (szDir == nullptr || ppList == nullptr || *ppList == nullptr || flags < 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(szDir));
    if (!dir) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if ((flags & (ENUM_DIRS | ENUM_FILES)) == 0)
        flags |= ENUM_DIRS | ENUM_FILES;
    const int fdDir = dirfd(dir.get());
    while (const struct dirent *pEnt = readdir(dir.get())) {
        const char *szName = pEnt->d_name;
        if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0)
            continue;
        // Relative to the open directory: no path to build or cut, and
        // links followed, so a dangling one is left out here.
        struct stat st;
        if (fstatat(fdDir, szName, &st, 0) != 0)
            continue;
        const bool fTake = ((flags & ENUM_DIRS) && S_ISDIR(st.st_mode)) ||
                           ((flags & ENUM_FILES) && S_ISREG(st.st_mode));
        if (!fTake)
            continue;
        if (szPattern != nullptr && YLIBCFileLineMatch(szName, szPattern, flags) != 1)
            continue;
        // A name that cannot be stored is left out; the rest still count.
        YLIBCListAppend(ppList, szName);
    }
    return (*ppList)->nItem;
}
