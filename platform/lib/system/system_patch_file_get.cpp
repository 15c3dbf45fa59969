#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "internal/ylog.h"
#include "yarv_fs.h"

extern "C" const char SystemPatchSkipList[SYSTEM_PATCH_SKIP_COUNT][SYSTEM_PATCH_NAME_SIZE] = {
    "hda1.tgz", "indexdb.txz", "yarvhdpack_img.txz", "checksum.yarv", "RedBoot.msys",
};

namespace {

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};

bool IsSkipped(const char *szName)
{
    for (const auto &szSkip : SystemPatchSkipList)
        if (strcmp(szName, szSkip) == 0)
            return true;
    return false;
}

// Links are not followed: a link in the patch is not one of its files.
bool IsRegularFile(DIR *pDir, const struct dirent64 *pEntry)
{
    if (pEntry->d_type != DT_UNKNOWN)
        return pEntry->d_type == DT_REG;
    // Some file systems do not type their entries.
    struct stat st;
    return fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int YARVSystemPatchFileGet(const char *szDir, char rgszPathInfo[][SYSTEM_PATCH_NAME_SIZE], int32_t cb,
                           int32_t *pCount)
{
    if (szDir == nullptr || rgszPathInfo == nullptr || cb == 0 || pCount == nullptr) {
        YLOG("parameter cannot be NULL");
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(szDir));
    if (!dir) {
        YLOG("failed to open %s directory", szDir);
        return -5;
    }
    *pCount = 0;
    while (const struct dirent64 *pEntry = readdir64(dir.get())) {
        if (!IsRegularFile(dir.get(), pEntry) || IsSkipped(pEntry->d_name))
            continue;
        const int64_t cbNeeded = static_cast<int64_t>(SYSTEM_PATCH_NAME_SIZE) * (*pCount + 1);
        // A name that does not fit its slot is not cut: a cut name would
        // copy another file, or none.
        if (cbNeeded > cb || strlen(pEntry->d_name) >= SYSTEM_PATCH_NAME_SIZE) {
            YLOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        memcpy(rgszPathInfo[*pCount], pEntry->d_name, strlen(pEntry->d_name) + 1);
        ++*pCount;
    }
    return 0;
}
