/*
 * Appends mount points from /proc/mounts to a list the caller already made. Entries of type aufs
 * and those the filter rejects are skipped.
 */
#include <mntent.h>

#include <cstring>
#include <memory>

#include "internal/ylog.h"
#include "yarv_fs.h"

namespace {

constexpr int kEntryBufSize = 4096;

struct MountTableCloser {
    void operator()(FILE *pFile) const { endmntent(pFile); }
};

// The prefix is matched byte by byte, so prefix "/volume1" also passes "/volume10"; with flags
// set, the options must begin with "ro" or "rw" and that mode's bit must be in flags.
bool Passes(const FS_PATH_ENUM_FILTER *pFilter, const struct mntent &entry)
{
    if (pFilter == nullptr)
        return true;
    if (pFilter->szPrefix != nullptr && strncmp(entry.mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0)
        return false;
    if (pFilter->flags == 0)
        return true;
    return (strncmp(entry.mnt_opts, "ro", 2) == 0 && (pFilter->flags & FS_MOUNT_RO) != 0) ||
           (strncmp(entry.mnt_opts, "rw", 2) == 0 && (pFilter->flags & FS_MOUNT_RW) != 0);
}

} // namespace

int FSPathEnum(const FS_PATH_ENUM_FILTER *pFilter, YLIBC_STRLIST **ppList)
{
    // The list must already exist; this call only appends to it.
    if (ppList == nullptr || *ppList == nullptr) {
        YLOG_PRI(LOG_DEBUG, "bad parameter");
        return -1;
    }
    std::unique_ptr<FILE, MountTableCloser> table(setmntent("/proc/mounts", "r"));
    if (!table) {
        YLOG_PRI(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent entry;
    char szEntryBuf[kEntryBufSize];
    // Mount points appended before a failed append stay in the caller's list.
    while (getmntent_r(table.get(), &entry, szEntryBuf, sizeof(szEntryBuf)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0 || !Passes(pFilter, entry))
            continue;
        // A mount point left out of the list would escape the callers'
        // space checks.
        if (YLIBCListAppend(ppList, entry.mnt_dir) < 0)
            return -1;
    }
    return 0;
}
