/*
 * Builds FS_INFO records for a caller's list of paths. It reads /proc/mounts with getmntent_r,
 * matches each entry's mount point against the list, and fills device, mode and statfs sizes; the
 * type and mode choices come from fs_info_choice. InfoArray owns the slot array and the records in
 * it until release hands them to the caller, so any early return frees everything made so far.
 * FSInfoGet wraps one path in a list and takes back its single slot.
 */
#include <mntent.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/holders.h"
#include "internal/ylog.h"
#include "fs_info_choice.h"
#include "yarv_fs.h"

namespace {

// getmntent_r splits each line into this buffer, and the entry's string fields point into it.
constexpr int kEntryBufSize = 4096;

// Lets unique_ptr close the table with endmntent, the call that pairs with setmntent, on every
// return.
struct MountTableCloser {
    void operator()(FILE *pFile) const { endmntent(pFile); }
};
using MountTable = std::unique_ptr<FILE, MountTableCloser>;

// The slot array with the records it holds.
class InfoArray {
public:
    // count_ is kept even when calloc fails; the destructor checks rgp_ first, so it never walks a
    // null array.
    explicit InfoArray(int32_t count) : count_(count)
    {
        // One slot at least: an empty list still gets an array.
        rgp_ = static_cast<FS_INFO **>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(FS_INFO *)));
    }
    ~InfoArray()
    {
        if (rgp_ == nullptr)
            return;
        for (int32_t i = 0; i < count_; ++i)
            FSInfoFree(rgp_[i]);
        free(rgp_);
    }
    InfoArray(const InfoArray &) = delete;
    InfoArray &operator=(const InfoArray &) = delete;
    FS_INFO *&operator[](int32_t i) { return rgp_[i]; }
    bool ok() const { return rgp_ != nullptr; }
    // After release the destructor sees null and frees nothing, so the caller owns the array and
    // its records.
    FS_INFO **release()
    {
        FS_INFO **rgp = rgp_;
        rgp_ = nullptr;
        return rgp;
    }

private:
    int32_t count_;
    FS_INFO **rgp_;
};

// strncpy leaves a source of 255 or more bytes unterminated, so the last byte is forced to NUL;
// longer strings are cut to 255 characters.
void CopyBounded(char (&szDest)[FS_INFO_PATH_SIZE], const char *szSource)
{
    strncpy(szDest, szSource, sizeof(szDest) - 1);
    szDest[sizeof(szDest) - 1] = '\0';
}

} // namespace

void FSInfoFree(FS_INFO *pInfo)
{
    free(pInfo);
}

int32_t FSInfoGetAll(YLIBC_STRLIST *pList, FS_INFO ***prgpFSInfo)
{
    if (pList == nullptr || prgpFSInfo == nullptr) {
        YLOG("null input found in FSInfoGetAll()");
        if (prgpFSInfo != nullptr)
            *prgpFSInfo = nullptr;
        return -1;
    }
    *prgpFSInfo = nullptr;
    MountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        YLOG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int32_t count = pList->nItem;
    InfoArray slots(count);
    if (!slots.ok()) {
        YLOG("Failed to calloc for FS_INFO pointer array");
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    // The search goes on where the last match was: a list in the table's
    // order costs one comparison per entry.
    int32_t pos = 0;
    struct mntent entry;
    char szEntryBuf[kEntryBufSize];
    while (getmntent_r(table.get(), &entry, szEntryBuf, sizeof(szEntryBuf)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0)
            continue;
        int32_t match = -1;
        // With count 0 this loop never runs, so pos %= count never divides by zero.
        for (int32_t tries = 0; tries < count; ++tries) {
            // pos stays at the last match: with list [/a,/b,/c] and /b just matched, a following
            // /c entry is compared with /b, then matches at index 2.
            pos %= count;
            if (strcmp(entry.mnt_dir, YLIBCListGet(pList, pos)) == 0) {
                match = pos;
                break;
            }
            ++pos;
        }
        if (match < 0)
            continue;
        const char *szPath = YLIBCListGet(pList, match);

        // Allocated before the slot is cleared, so a failed calloc returns -1 with the earlier
        // record still owned by slots and freed by its destructor.
        FS_INFO *pInfo = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (pInfo == nullptr) {
            YLOG("Failed to calloc for %s", szPath);
            YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        // The last entry for a mount point is the one in force.
        FSInfoFree(slots[match]);
        slots[match] = nullptr;
        // info frees the record on each continue below, so a statfs failure or a type without a
        // code leaves the slot NULL.
        std::unique_ptr<FS_INFO, decltype(&FSInfoFree)> info(pInfo, &FSInfoFree);
        CopyBounded(info->szMountPoint, szPath);
        CopyBounded(info->szDevice, entry.mnt_fsname);
        info->mountMode = yplatform::FSMountModeChoose(entry.mnt_opts);

        struct statfs64 st;
        if (statfs64(szPath, &st) != 0) {
            YLOG("Failed to statfs %s", szPath);
            continue;
        }
        // f_type is cast to uint32_t, the form FSTypeChoose compares.
        const int32_t fsType = yplatform::FSTypeChoose(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        if (fsType < 0)
            continue;
        const uint64_t cbBlock = static_cast<uint64_t>(st.f_bsize);
        info->ullAvailBytes = static_cast<uint64_t>(st.f_bavail) * cbBlock;
        info->ullTotalBytes = static_cast<uint64_t>(st.f_blocks) * cbBlock;
        info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
        info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
        info->fsType = fsType;
        slots[match] = info.release();
    }

    // made can be below count; callers find the paths without a record by their NULL slots.
    int32_t made = 0;
    for (int32_t i = 0; i < count; ++i)
        if (slots[i] != nullptr)
            ++made;
    *prgpFSInfo = slots.release();
    return made;
}

// Returns FSInfoGetAll's count, so 1 or 0, and takes the array's single slot; only the array is
// freed here, and the record goes to the caller.
int32_t FSInfoGet(const char *szPath, FS_INFO **ppInfo)
{
    if (szPath == nullptr || ppInfo == nullptr) {
        YLOG("bad parameter");
        return -1;
    }
    ycore::ListHolder list(1024);
    if (list.pList == nullptr || YLIBCListAppend(&list.pList, szPath) < 0)
        return -1;

    FS_INFO **rgpInfo = nullptr;
    const int32_t result = FSInfoGetAll(list.pList, &rgpInfo);
    // FSInfoGetAll leaves the array NULL only on its failure paths, so result is -1 here.
    if (rgpInfo == nullptr) {
        YLOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    *ppInfo = rgpInfo[0];
    free(rgpInfo);
    return result;
}
