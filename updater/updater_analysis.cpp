// The gate before anything is written: whether the patch in the patch
// directory may be installed on this system (and, on a network install, on
// the system already on the disk).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/holders.h"
#include "internal/patch_rules.h"
#include "internal/size_sum.h"
#include "internal/ylog.h"
#include "updt_analysis.h"
#include "updt_state.h"
#include "updt_status.h"
#include "yarv_disk.h"
#include "yarv_fs.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_format.h"
#include "ylibc_list.h"
#include "ylibc_model.h"

// Each row pairs a package directory name under /var/packages with the name shown to the user; the
// final row of nulls ends the table, and ListEnabledPackages reads only the first
// UPDT_INCOMPATIBLE_PACKAGE_COUNT rows.
extern "C" const char *const UpdtIncompatiblePackageList[UPDT_INCOMPATIBLE_PACKAGE_COUNT + 1][2] = {
    {"PhotoFrame", "Photo Frame"},
    {"NoteKeeper", "Note Keeper"},
    {"MailRelay", "Mail Relay"},
    {"WebJournal", "Web Journal"},
    {"TaskBoard", "Task Board"},
    {"MediaIndexer", "Media Indexer"},
    {"CamKeeper", "Camera Keeper"},
    {"ChatCorner", "Chat Corner"},
    {"FileHopper", "File Hopper"},
    {"TorrentPal", "Torrent Pal"},
    {"RadioBox", "Radio Box"},
    {"WikiNest", "Wiki Nest"},
    {"DocDrawer", "Document Drawer"},
    {nullptr, nullptr},
};

namespace {

// The rules' numbers.
constexpr int32_t kLowestMajor = 2;
// Systems at or below this build also go through the enabled-package rule in UPDTCheckVersion and
// the volume-room rule in Analyze.
constexpr int32_t kLastBuildWithPackageRules = 7277;
// The unique strings are compared case-insensitively over at most this many characters.
constexpr int kUniqueChars = 128;

// UPDTIsSysPartitionResizable refuses any disk whose partition 3 starts at or below this sector.
constexpr uint64_t kLastStartOfUnresizable = 1333331;
// Only these two sector counts of partition 1 count as resizable; any other count keeps its own
// size.
constexpr int64_t kResizableSectors1 = 530082;
constexpr int64_t kResizableSectors2 = 273042;
// On a resizable disk, SysPartitionKB reports this size instead of half the sector count.
constexpr uint32_t kResizedPartitionKB = 361431;

constexpr const char *kRaidDevice = "/dev/md0";
constexpr const char *kDisk = "/dev/sda";
constexpr const char *kPackageDir = "/var/packages/";
constexpr const char *kCheckPackageSize = "CheckPackageSize";

constexpr const char *kPartitionText =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";
constexpr const char *kCapacityFormat =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.";
constexpr const char *kPackageIntro =
    "<span style=\"color:red\">The following installed packages are not supported in YOX 6.0. You must "
    "uninstall/disable the packages below before upgrading to YOX 6.0.</span><br><br>";
// Names the last row of UpdtIncompatiblePackageList.
constexpr const char *kPackageWarning =
    "<br><br>Document Drawer will no longer be available after the upgrade to YOX 6.0. Please save your "
    "documents with its Download function before upgrading:<br>1. Open each document in Document Drawer and "
    "choose Download.<br>2. Select the documents in the list of Document Drawer and choose Download to get "
    "them as one archive.";

// A failed write is only logged; the caller still returns its own error code.
void WriteMessage(const char *szText)
{
    if (YLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_LINE_FORMAT) < 0)
        YLOG("Failed to YLIBCFileSetKeyValue[0x%04X %s:%d]", YLIBCErrorGet(), YLIBCErrorGetFile(),
             YLIBCErrorGetLine());
}

// The display names of the enabled packages of the list; true when the
// last row's package is among them.
bool ListEnabledPackages(ycore::ListHolder &list)
{
    bool fWarn = false;
    for (int i = 0; i < UPDT_INCOMPATIBLE_PACKAGE_COUNT; ++i) {
        const char *const *row = UpdtIncompatiblePackageList[i];
        char szPath[256];
        // A path that does not fit the buffer counts as not enabled, just like a package without a
        // regular "enabled" file.
        if (!ycore::BoundedFormat(szPath, sizeof(szPath), "%s%s/enabled", kPackageDir, row[0]) ||
            YLIBCFileIsRegular(szPath) != 1)
            continue;
        // A failed append is only logged, so the last row can still set the warning flag while its
        // name is missing from the list.
        if (YLIBCListAppend(&list.pList, row[1]) < 0)
            YLOG("Failed to append %s to list", row[1]);
        // The flag depends only on the last row, the package named in kPackageWarning.
        if (i == UPDT_INCOMPATIBLE_PACKAGE_COUNT - 1)
            fWarn = true;
    }
    return fWarn;
}

// Builds the intro, then the names joined by "<br>", then the optional warning, all within 1024
// bytes; any text that does not fit is cut.
void WritePackageText(YLIBC_STRLIST *pList, bool fWarn)
{
    char szText[1024];
    snprintf(szText, sizeof(szText), "%s", kPackageIntro);
    size_t cch = strlen(szText);
    // The dump writes straight after the intro, into whatever room the intro leaves.
    if (YLIBCListDump2Str(pList, "<br>", szText + cch, static_cast<int>(sizeof(szText) - cch)) < 0)
        YLOG("Failed to dump list to string");
    // Forces a terminator in case the dump filled the buffer without one.
    szText[sizeof(szText) - 1] = '\0';
    cch = strlen(szText);
    if (fWarn)
        snprintf(szText + cch, sizeof(szText) - cch, "%s", kPackageWarning);
    YLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_LINE_FORMAT);
}

// Size of the system partition in KB; false when it cannot be learnt.
bool SysPartitionKB(uint32_t *pulKB)
{
    // With RAID support, the size comes from /dev/md0 in bytes, and a shift by 10 turns it into
    // KB: 2147483648 bytes gives 2097152 KB.
    if (YLIBCConfSupportRaid()) {
        const ycore::FdHolder fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            YLOG("Failed to open [%s]", kRaidDevice);
            return false;
        }
        uint64_t ullBytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &ullBytes) != 0) {
            YLOG("Failed to ioctl get size [BLKGETSIZE64]");
            return false;
        }
        *pulKB = static_cast<uint32_t>(ullBytes >> 10);
        return true;
    }
    // Without RAID support, partition 1 of /dev/sda is measured in sectors, and halving the count
    // gives KB: 4980480 sectors gives 2490240 KB.
    const int64_t llSectors = RCPartitionConfigs(1, kDisk, nullptr, nullptr);
    if (llSectors < 0) {
        YLOG("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    *pulKB = UPDTIsSysPartitionResizable(llSectors) ? kResizedPartitionKB : static_cast<uint32_t>(llSectors / 2);
    return true;
}

// Twice packageextractsize KB, in unsigned arithmetic as the rule has it
// (a negative size is a huge one); false when it cannot be represented.
bool VolumeNeedKB(const UPDT_PATCH_INFO &patch, uint64_t *pullKB)
{
    // A negative size, once cast, becomes huge; CheckedSum returns false when doubling it
    // overflows. For example, 300000 KB needs 600000 KB.
    const uint64_t ullSize = static_cast<uint64_t>(patch.packageextractsize);
    return updt::CheckedSum<uint64_t>({ullSize, ullSize}, pullKB);
}

// The capacity message is written only for TooLittle; Unknown fails without one.
bool CheckPackageSize(const UPDT_PATCH_INFO &patch)
{
    const updt::VolumeRoom room = updt::CheckVolumeRoom(patch, kCheckPackageSize);
    if (room == updt::VolumeRoom::TooLittle) {
        // If doubling overflowed, the value stays UINT64_MAX and the message shows that huge
        // number.
        uint64_t ullNeedKB = UINT64_MAX;
        VolumeNeedKB(patch, &ullNeedKB);
        char szText[256];
        // The shift gives whole MB and the +1 rounds up: 600000 KB becomes 585 + 1, shown as
        // 586.00 MB.
        snprintf(szText, sizeof(szText), kCapacityFormat, static_cast<double>((ullNeedKB >> 10) + 1));
        WriteMessage(szText);
    }
    return room == updt::VolumeRoom::Enough;
}

// The checks run in order: patch version, system partition size, system version, version rules,
// unique string, volume room for old builds, and, for network installs only, the system on the
// disk. The first failure's code is returned, and a generic code is used when a reader left err at
// 0.
int Analyze(int fNetworkInstall, UPDT_PATCH_INFO *pPatch)
{
    int err = 0;
    if (UPDTGetPatchVersion(gszUpdaterDir, pPatch, &err) != 0)
        return err != 0 ? err : UPDT_ERR_PATCH_VERSION;
    if (!UPDTIsSysPartitionSufficient(pPatch->extractsize)) {
        WriteMessage(kPartitionText);
        return UPDT_ERR_SPACE;
    }
    UPDT_SYS_INFO sys = {};
    if (UPDTGetSystemVersion("/", &sys, &err) != 0)
        return err != 0 ? err : UPDT_ERR_SYS_VERSION;
    if (UPDTCheckVersion(&sys, pPatch, fNetworkInstall, 0, &err) != 0)
        return err;
    // Two systems whose unique strings differ never accept each other's patch, whatever their
    // versions.
    if (strncasecmp(sys.unique, pPatch->unique, kUniqueChars) != 0) {
        YLOG("Org Unique = [%s], New Unique=[%s]", sys.unique, pPatch->unique);
        return UPDT_ERR_UNIQUE;
    }
    if (sys.build <= kLastBuildWithPackageRules && !CheckPackageSize(*pPatch))
        return UPDT_ERR_SPACE;
    if (!fNetworkInstall)
        return 0;

    // The patch is passed in, so CheckAgainstDisk does not read the patch directory again;
    // UPDTAnalyzePatch unmounts the root partition afterwards.
    return updt::CheckAgainstDisk(pPatch, nullptr);
}

} // namespace

namespace updt {

// Mounts the root partition of the system device and holds the patch to the disk system's version
// rules. When pPatch is null, the patch is read from szPatchDir. The mount is not undone here.
int CheckAgainstDisk(const UPDT_PATCH_INFO *pPatch, const char *szPatchDir)
{
    int err = 0;
    char szDevPath[32] = {};
    YARVDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
    if (UPDTMountRootPartition(szDevPath) != 0) {
        YLOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT_PATH);
        return UPDT_ERR_MOUNT_ROOT;
    }
    UPDT_SYS_INFO disk = {};
    // A disk without a readable system has nothing the patch could be
    // older than: only the version rules refuse a patch here.
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT_PATH, &disk, &err) != 0)
        return 0;
    UPDT_PATCH_INFO read = {};
    if (pPatch == nullptr) {
        if (UPDTGetPatchVersion(szPatchDir, &read, &err) != 0)
            return err != 0 ? err : UPDT_ERR_PATCH_VERSION;
        pPatch = &read;
    }
    // With both flags set, the intermediate-release and package rules are skipped, and a patch of
    // the same build passes.
    if (UPDTCheckVersion(&disk, pPatch, 1, 1, &err) != 0)
        return err;
    return 0;
}

// For example, 200 gives "2.1", 201 and 402 give "4.3", 450 gives "5.0", and 500 or more gives
// "5.2-5565".
const char *IntermediateRelease(int32_t version)
{
    if (version <= 200)
        return "2.1";
    if (version <= 402)
        return "4.3";
    if (version < 500)
        return "5.0";
    return "5.2-5565";
}

// The result is Unknown when the list cannot be allocated or the volumes cannot be enumerated.
// Among writable mounts under /volume, the first internal volume with enough room ends the loop
// with Enough. If every listed volume is external, including the case where none is listed at all,
// the result is also Enough; otherwise it is TooLittle.
VolumeRoom CheckVolumeRoom(const UPDT_PATCH_INFO &patch, const char *szTag)
{
    VolumeRoom room = VolumeRoom::Unknown;
    ycore::ListHolder list(1024);
    if (list.pList != nullptr) {
        const FS_PATH_ENUM_FILTER filter = {"/volume", FS_MOUNT_RW};
        if (FSPathEnum(&filter, &list.pList) != 0) {
            YLOG("Failed to enumerate file system path, errno=%d \n", YLIBCErrorGet());
        } else {
            uint64_t ullNeedKB = 0;
            const bool fNeed = VolumeNeedKB(patch, &ullNeedKB);
            const int nListed = list.pList->nItem;
            int nExternal = 0;
            for (int i = 0; i < nListed && room != VolumeRoom::Enough; ++i) {
                const char *szPath = YLIBCListGet(list.pList, i);
                VOLUME_PATH_ID id = {};
                YARVVolumePathParse(szPath, &id);
                if (id.volType != VOLUME_TYPE_INTERNAL) {
                    ++nExternal;
                    continue;
                }
                // The comparison is strict, so room equal to the need is not enough. If the need
                // overflowed, fNeed is false and no volume is ever enough.
                if (fNeed && ullNeedKB < (FSGetFSAvailSize(szPath) >> 10))
                    room = VolumeRoom::Enough;
            }
            if (room != VolumeRoom::Enough)
                room = nExternal == nListed ? VolumeRoom::Enough : VolumeRoom::TooLittle;
            if (nExternal != nListed)
                YLOG("[%s] Find [%d] internal volume, external volume count= [%d]", szTag, nListed, nExternal);
        }
    }
    // Unknown and TooLittle both log err=-1.
    YLOG("%s, err=%d", szTag, room == VolumeRoom::Enough ? 0 : -1);
    return room;
}

} // namespace updt

int UPDTCheckVersion(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_INFO *pPatch, int fNetworkInstall, int fDisk,
                     int *pErr)
{
    if (pSys == nullptr || pPatch == nullptr || pErr == nullptr) {
        YLOG("bad parameters");
        return -1;
    }
    // The list is allocated before any rule is checked; if allocation fails, it is reported as
    // UPDT_ERR_MAJOR.
    ycore::ListHolder list(512);
    if (list.pList == nullptr) {
        YLOG("Failed to allocate list");
        *pErr = UPDT_ERR_MAJOR;
        return -1;
    }
    // Both the system and the patch must have a major version of at least kLowestMajor.
    if (pSys->major < kLowestMajor || pPatch->major < kLowestMajor) {
        YLOG("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pErr = UPDT_ERR_MAJOR;
        return -1;
    }
    // The intermediate-release rule and the package rule apply only to local installs.
    if (!fNetworkInstall) {
        if (pSys->build <= updt::kLastBuildBeforeIntermediate) {
            YLOG("orgYOXVersion=%d", pSys->version);
            char szText[64];
            // For example, version 402 gives "Please upgrade to YOX 4.3 first.", which fits the 64
            // bytes.
            snprintf(szText, sizeof(szText), "Please upgrade to YOX %s first.",
                     updt::IntermediateRelease(pSys->version));
            WriteMessage(szText);
            *pErr = UPDT_ERR_UPGRADE_FIRST;
            return -1;
        }
        if (pSys->build <= kLastBuildWithPackageRules) {
            const bool fWarn = ListEnabledPackages(list);
            // Any enabled package from the table blocks the update, and its names are written to
            // the message file.
            if (list.pList->nItem > 0) {
                WritePackageText(list.pList, fWarn);
                *pErr = UPDT_ERR_UPGRADE_FIRST;
                return -1;
            }
        }
    }
    // Network and disk checks also accept an equal build, while a local install needs a newer one.
    // With system and patch both at build 7300, a network install passes and a local one fails.
    const bool fNewer = (fNetworkInstall || fDisk) ? pPatch->build >= pSys->build : pPatch->build > pSys->build;
    YLOG("orgBuildNumber = %d, newBuildNumber=%d", pSys->build, pPatch->build);
    if (!fNewer) {
        *pErr = UPDT_ERR_BUILD;
        return -1;
    }
    char szLine[1024];
    // The log line uses productversion when the system has one, and falls back to the four numeric
    // parts otherwise.
    if (pSys->productversion[0] != '\0')
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", pSys->productversion,
                 pSys->build, pPatch->productversion, pPatch->build);
    else
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->major,
                 pSys->minor, pSys->buildphase, pSys->build, pPatch->productversion, pPatch->build);
    UPDTLogWrite(szLine);
    return 0;
}

int UPDTIsSysPartitionResizable(int64_t llSectors)
{
    uint64_t ullStart = 0;
    // Reads the start sector of partition 3; if that read fails, the partition counts as not
    // resizable.
    if (RCPartitionConfigs(3, kDisk, &ullStart, nullptr) < 0) {
        YLOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (ullStart <= kLastStartOfUnresizable) {
        YLOG("System Partition is not resizeable. (%llu)", YLIBC_FMT_ULLONG(ullStart));
        return 0;
    }
    return llSectors == kResizableSectors1 || llSectors == kResizableSectors2 ? 1 : 0;
}

int UPDTIsSysPartitionSufficient(int64_t llSizeKB)
{
    uint32_t ulSizeKB = 0;
    if (!SysPartitionKB(&ulSizeKB))
        return 0;
    int64_t withMargin = 0;
    // The extract size plus kExtractMarginKB must be strictly below the partition size; a sum that
    // overflows counts as insufficient.
    if (updt::CheckedSum<int64_t>({llSizeKB, updt::kExtractMarginKB}, &withMargin) &&
        withMargin < static_cast<int64_t>(ulSizeKB))
        return 1;
    // Shown as the largest number where even that sum cannot be.
    int64_t shown = INT64_MAX;
    // When even this sum overflows, shown keeps INT64_MAX.
    updt::CheckedSum<int64_t>({llSizeKB, updt::kExtractMarginKB, 1}, &shown);
    YLOG("System Partition is not sufficient. (%lu < %lld)", YLIBC_FMT_ULONG(ulSizeKB), YLIBC_FMT_LLONG(shown));
    return 0;
}

int UPDTAnalyzePatch(int fNetworkInstall, UPDT_PATCH_INFO *pPatchInfo)
{
    if (pPatchInfo == nullptr) {
        YLOG("bad parameters");
        return UPDT_ERR_PATCH_VERSION;
    }
    // The struct is zeroed first, so fields that Analyze never reaches stay zero when an early
    // step fails.
    memset(pPatchInfo, 0, sizeof(*pPatchInfo));
    const int ret = Analyze(fNetworkInstall, pPatchInfo);
    // Nothing stays mounted, whatever the outcome.
    if (fNetworkInstall)
        UPDTUmount(UPDT_ROOT_MOUNT_PATH);
    return ret;
}
