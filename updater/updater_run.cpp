// The update run: preparation in the patch directory, the flash stage of
// the boot layout, the system files, and on failure the rollback; the
// clean-up and the failure tail close every run.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "internal/bounded_format.h"
#include "internal/holders.h"
#include "internal/shell_line.h"
#include "internal/shared_name.h"
#include "yarv_service.h"
#include "internal/ylog.h"
#include "updt_analysis.h"
#include "updt_boot.h"
#include "updt_cksum.h"
#include "updt_flash.h"
#include "updt_patchinfo.h"
#include "updt_run.h"
#include "updt_stage.h"
#include "updt_state.h"
#include "updt_status.h"
#include "updt_version.h"
#include "yarv_boot.h"
#include "yarv_fs.h"
#include "yarv_mtd.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"
#include "ylibc_proc.h"

namespace {

constexpr const char kBootMnt[] = SZ_BOOT_MOUNT_POINT;
constexpr const char kRebootMsg[] = "Please reboot the system and upgrade immediately.";
constexpr const char kCongratulations[] = "Congratulations!! The update has been completed!!";
constexpr int kVerifyTries = 5;
constexpr int kTailListSize = 1024;

// NoFlash: the patch carries noflashupdate, and the run leaves the boot
// files and the flash alone.
enum class Layout { UsbBoot, Emmc, Mtd, NoFlash };

// The boot files and, so that a restored partition passes its own
// verification, the partition's checksum.yarv, which the install rebuilds
// but never copies as a file.
constexpr int kBootRows = UPDT_BOOT_FILE_ROWS + 1;
const PATCHINFO kChecksumRow = {UPDT_CHECKSUM_FILE, UPDT_CHECKSUM_FILE, 0, 0, 0, 0, 0, 0, 0};

struct RunState {
    const UPDT_RUN_FLAGS *pFlags;
    Layout layout;
    int err = 0;
    char stage = UPDT_STAGE_ANALYSIS;
    UPDT_PATCH_INFO patch;
    ycore::MallocPtr<FIS_DIR_ENTRY> fis;
    int cFis = 0;

    bool Group() const { return gIsGroupUpdate != 0; }
    bool Small() const { return pFlags->fSmallUpdate != 0; }
};

// The records that the flash stage writes before its steps, per layout (-1:
// the layout has no such step). The boot files: before the marking, the
// backup, the install, the check (after each install on USB boot) and at
// their end, and on USB boot once the partition is locked again; the MTD
// stage: before the marking, the dump and the write, on eMMC after the
// boot files' records.
struct LayoutProgress {
    int bootInit, bootBackup, bootInstall, bootCheck, bootDone, bootLocked;
    int fisInit, fisBackup, fisWrite;
};
constexpr LayoutProgress kLayoutProgress[] = {
    /* UsbBoot */ {10, 30, 40, 60, 70, 80, -1, -1, -1},
    /* Emmc */ {10, 20, 30, 40, 50, -1, 60, 70, 80},
    /* Mtd */ {-1, -1, -1, -1, -1, -1, 10, 20, 60},
};
static_assert(sizeof(kLayoutProgress) / sizeof(kLayoutProgress[0]) == static_cast<size_t>(Layout::Mtd) + 1,
              "one row per layout with a flash stage");

// Each layout's records rise and stay below the stage's closing P:100.
constexpr bool Rising(const LayoutProgress &p)
{
    const int v[] = {p.bootInit, p.bootBackup, p.bootInstall, p.bootCheck, p.bootDone,
                     p.bootLocked, p.fisInit, p.fisBackup, p.fisWrite};
    int last = 0;
    for (int x : v) {
        if (x < 0)
            continue;
        if (x <= last || x >= 100)
            return false;
        last = x;
    }
    return true;
}
static_assert(Rising(kLayoutProgress[0]) && Rising(kLayoutProgress[1]) && Rising(kLayoutProgress[2]),
              "progress rises within the flash stage");

const LayoutProgress &ProgressOf(Layout layout)
{
    return kLayoutProgress[static_cast<int>(layout)];
}

// The result of a stage: go on, or end through the clean-up.
enum class Next { Go, End };

// Where a run can fail after it changed something.
enum class FailPoint {
    BootInstall,    // the boot-file install
    BootRelock,     // the boot partition cannot be taken back for its check
    BootVerify,     // a check that is not tried again (eMMC; USB boot with -g)
    BootVerifyLast, // the fifth failed check on USB boot
    FlashPrep,      // the flash stage before its write: directory, plan, dumps
    FlashWrite,     // the flash write
    SystemFiles,    // the system archive's step
    Migration,      // the System Migration copy of a dual-head model
};

// What the run puts back when it fails at that point on that layout:
// the old boot files from yarvb@ckup, the old flash from the dumps, the
// staged system files removed from the volume, and the dumps in b@ckup
// removed (kept all the same when the flash could not be rolled back). A
// group update makes no backups, so it puts nothing back: `group` says
// whether that is all the row does; the dumps fare alike in both.
struct RestoreRule {
    Layout layout;
    FailPoint at;
    bool restoreBoot;
    bool rollBackFlash;
    bool removeStaged;
    bool removeDumps;
    bool group;
};

// clang-format off
constexpr RestoreRule kRestoreRules[] = {
    // layout           failure point              boot   flash  staged dumps  group
    {Layout::UsbBoot, FailPoint::BootInstall,    true,  false, false, false, false},
    {Layout::UsbBoot, FailPoint::BootRelock,     false, false, false, false, true},
    {Layout::UsbBoot, FailPoint::BootVerify,     false, false, false, false, true},
    {Layout::UsbBoot, FailPoint::BootVerifyLast, true,  false, true,  true,  false},
    {Layout::UsbBoot, FailPoint::SystemFiles,    true,  false, true,  true,  false},
    {Layout::UsbBoot, FailPoint::Migration,      true,  false, true,  true,  false},
    {Layout::Emmc,    FailPoint::BootInstall,    true,  false, false, false, false},
    {Layout::Emmc,    FailPoint::BootVerify,     true,  false, false, false, false},
    // The boot files already on the eMMC go with the flash they belong to.
    {Layout::Emmc,    FailPoint::FlashPrep,      true,  false, false, false, false},
    {Layout::Emmc,    FailPoint::FlashWrite,     true,  true,  true,  true,  false},
    {Layout::Emmc,    FailPoint::SystemFiles,    true,  true,  true,  true,  false},
    {Layout::Emmc,    FailPoint::Migration,      true,  true,  true,  true,  false},
    {Layout::Mtd,     FailPoint::FlashPrep,      false, false, false, false, true},
    {Layout::Mtd,     FailPoint::FlashWrite,     false, true,  true,  true,  false},
    {Layout::Mtd,     FailPoint::SystemFiles,    false, true,  true,  true,  false},
    {Layout::Mtd,     FailPoint::Migration,      false, true,  true,  true,  false},
    {Layout::NoFlash, FailPoint::SystemFiles,    false, false, false, true,  true},
    {Layout::NoFlash, FailPoint::Migration,      false, false, false, true,  true},
};
// clang-format on

constexpr size_t kRestoreRuleCount = sizeof(kRestoreRules) / sizeof(kRestoreRules[0]);

constexpr bool PutsBack(const RestoreRule &rule)
{
    return rule.restoreBoot || rule.rollBackFlash || rule.removeStaged;
}

constexpr bool RulesSound(const RestoreRule (&rules)[kRestoreRuleCount])
{
    for (size_t i = 0; i < kRestoreRuleCount; ++i) {
        const RestoreRule &r = rules[i];
        for (size_t j = 0; j < i; ++j) {
            if (rules[j].layout == r.layout && rules[j].at == r.at)
                return false;
        }
        const bool fBootFiles = r.layout == Layout::UsbBoot || r.layout == Layout::Emmc;
        const bool fFlash = r.layout == Layout::Emmc || r.layout == Layout::Mtd;
        if ((r.restoreBoot && !fBootFiles) || (r.rollBackFlash && !fFlash) || r.group == PutsBack(r))
            return false;
    }
    return true;
}
// One row per layout and point; nothing put back that the layout does not
// have; and `group` exactly where the row puts nothing back.
static_assert(RulesSound(kRestoreRules), "the restore rules contradict themselves");

// A failure before the run changed anything: nothing to put back.
Next Fail(RunState &run, int err)
{
    run.err = err;
    return Next::End;
}

void FillBootRows(PATCHINFO (&rgTable)[UPDT_PATCHINFO_TABLE_ROWS], int *pCount)
{
    memset(rgTable, 0, sizeof(rgTable));
    memcpy(rgTable, gBootFileTemplate, sizeof(gBootFileTemplate));
    rgTable[UPDT_BOOT_FILE_ROWS] = kChecksumRow;
    *pCount = kBootRows;
}

void FillTables(Layout layout)
{
    if (layout == Layout::UsbBoot) {
        FillBootRows(gBootPartTable, &gBootPartCount);
        YLOG("The YarvBoot partitions exist.");
        return;
    }
    if (layout == Layout::Emmc) {
        FillBootRows(gEmmcPartTable, &gEmmcPartCount);
        YLOG("The Emmc exist.");
    }
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", "/dev/mtd5");
    memset(gBootPartTable, 0, sizeof(gBootPartTable));
    memcpy(gBootPartTable, gMtdPartTemplate, sizeof(gMtdPartTemplate));
    memcpy(gMtdDevMap, gMtdDevMapTemplate, sizeof(gMtdDevMapTemplate));
    gBootPartCount = UPDT_MTD_PART_ROWS;
    YLOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

// Whether the call went through; a kernel without it needs no buffer.
bool MtdBuffer(long arg, bool *pfNoSys)
{
    *pfNoSys = false;
    if (syscall(UPDT_MTD_BUFFER_SYSCALL, arg) == 0)
        return true;
    const int errSaved = errno;
    YLOG("fail to malloc mtd driver buffer, error = %d, %s", errSaved, strerror(errSaved));
    *pfNoSys = errSaved == ENOSYS;
    return false;
}

// The message file's line for the web page; a longer older line must not
// leave its tail behind.
void WriteRebootMessage()
{
    YLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, kRebootMsg, UPDT_MESSAGE_LINE_FORMAT);
}

// The patch's bootloader script decides for itself whether the bootloader
// needs an update.
int YARVRedBootUpdCheckAndApply(void)
{
    if (access(UPDT_BOOTLOADER_SCRIPT, F_OK) != 0) {
        YLOG_CALL("Skip bootloader update, no %s exists", UPDT_BOOTLOADER_SCRIPT);
        return 0;
    }
    char szCmd[1024];
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/sh %s", UPDT_BOOTLOADER_SCRIPT) || system(szCmd) < 0) {
        YLOG("%s(%d):Execute %s Error", __func__, __LINE__, szCmd);
        return -1;
    }
    return 0;
}

// /dev/sda4 on /tmp/bootmnt, unless it is there already. False when the
// directory or the mount failed: what lies at /tmp/bootmnt then is not the
// eMMC boot partition.
bool MountEmmcBoot()
{
    char szCmd[1024];
    // Not through what another user may have put at that name in /tmp.
    if (YARVBootMountPointMake() != 0 ||
        !ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mkdir -p %s > /dev/null 2>&1", kBootMnt) ||
        system(szCmd) != 0) {
        YLOG("Fail to make directory [%s]", kBootMnt);
        return false;
    }
    // A record comes back only for a mount point.
    FS_INFO *pInfo = nullptr;
    FSInfoGet(kBootMnt, &pInfo);
    bool fMounted = pInfo != nullptr && strcmp(pInfo->szDevice, UPDT_EMMC_BOOT_DEVICE) == 0;
    FSInfoFree(pInfo);
    if (fMounted) {
        YLOG("root [%s] is already mounted on [%s]", UPDT_EMMC_BOOT_DEVICE, kBootMnt);
        return true;
    }
    // No mount options: the empty option text adds no word to the line.
    fMounted = ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mount %s %s", UPDT_EMMC_BOOT_DEVICE, kBootMnt) &&
               system(szCmd) == 0;
    if (!fMounted)
        YLOG("Fail to mount volume [%s] on [%s]", UPDT_EMMC_BOOT_DEVICE, kBootMnt);
    return fMounted;
}

// The eMMC boot partition on /tmp/bootmnt for the scope; unmounted at its
// end when the mount (or one found there) holds it.
class EmmcBootMount {
public:
    EmmcBootMount() : fMounted_(MountEmmcBoot()) {}
    ~EmmcBootMount()
    {
        if (fMounted_)
            UPDTUmount(kBootMnt);
    }
    EmmcBootMount(const EmmcBootMount &) = delete;
    EmmcBootMount &operator=(const EmmcBootMount &) = delete;
    bool Mounted() const { return fMounted_; }

private:
    bool fMounted_;
};

// The boot lock with the USB boot partition on /tmp/bootmnt: held from a
// successful Unlock() to Lock() or the end of the scope.
class BootPartitionHold {
public:
    BootPartitionHold() = default;
    ~BootPartitionHold() { Lock(); }
    BootPartitionHold(const BootPartitionHold &) = delete;
    BootPartitionHold &operator=(const BootPartitionHold &) = delete;
    bool Unlock()
    {
        fHeld_ = YARVBootPartitionUnlock() == 0;
        if (!fHeld_)
            YLOG("fail to unlock boot partition");
        return fHeld_;
    }
    void Lock()
    {
        if (fHeld_)
            YARVBootPartitionLock();
        fHeld_ = false;
    }

private:
    bool fHeld_ = false;
};

void RestoreEmmcBoot()
{
    EmmcBootMount mount;
    if (!mount.Mounted()) {
        YLOG("skip restoring the boot files: [%s] is not mounted on [%s]", UPDT_EMMC_BOOT_DEVICE, kBootMnt);
        return;
    }
    YARVBootRestorePatch(gEmmcPartTable, gEmmcPartCount);
}

// Puts the old USB boot files back under the boot lock.
void RestoreUsbBoot()
{
    BootPartitionHold hold;
    if (hold.Unlock())
        YARVBootRestorePatch(gBootPartTable, gBootPartCount);
}

// b@ckup: the flash dumps of this run.
void RemoveDumpDir(bool fKeep)
{
    // gszUpdaterDir is far shorter than the buffer: the path always fits.
    char szPath[4096];
    if (!ycore::BoundedFormat(szPath, sizeof(szPath), "%s/%s", gszUpdaterDir, UPDT_FLASH_BACKUP_DIR))
        return;
    // The dumps are the only copy of the old flash that is left.
    if (fKeep) {
        YLOG("keep %s: the flash was not rolled back", szPath);
        return;
    }
    const int ret = YLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (ret != 0)
        YLOG("fail to remove %s [%d]", szPath, ret);
}

const RestoreRule *RuleFor(Layout layout, FailPoint at)
{
    for (size_t i = 0; i < kRestoreRuleCount; ++i) {
        const RestoreRule &rule = kRestoreRules[i];
        if (rule.layout == layout && rule.at == at)
            return &rule;
    }
    return nullptr;
}

// The run failed at that point with err: puts back what the restore rules
// say. fBootMounted: the caller has the boot partition on /tmp/bootmnt, so
// the boot files go back there and then.
Next Failed(RunState &run, int err, FailPoint at, bool fBootMounted = false)
{
    run.err = err;
    const RestoreRule *pRule = RuleFor(run.layout, at);
    if (pRule == nullptr) {
        YLOG("no restore rule for failure point %d", static_cast<int>(at));
        return Next::End;
    }
    const bool fPutBack = !run.Group() || pRule->group;
    if (fPutBack && pRule->restoreBoot) {
        if (fBootMounted && run.layout == Layout::UsbBoot)
            YARVBootRestorePatch(gBootPartTable, gBootPartCount);
        else if (fBootMounted)
            YARVBootRestorePatch(gEmmcPartTable, gEmmcPartCount);
        else if (run.layout == Layout::UsbBoot)
            RestoreUsbBoot();
        else
            RestoreEmmcBoot();
    }
    bool fRollbackFailed = false;
    if (fPutBack && pRule->rollBackFlash && UPDTRollBack(run.fis.get(), run.cFis) != 0) {
        YLOG("UPDTRollBack() fail");
        fRollbackFailed = true;
    }
    if (fPutBack && pRule->removeStaged)
        UPDTRemoveUpgradeFiles();
    if (pRule->removeDumps)
        RemoveDumpDir(fRollbackFailed);
    return Next::End;
}

Next UsbBootStage(RunState &run)
{
    const LayoutProgress &progress = ProgressOf(Layout::UsbBoot);
    BootPartitionHold hold;
    if (!hold.Unlock())
        return Fail(run, UPDT_ERR_VERIFY);
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootInit);
    if (YARVBootInitPatch(gBootPartTable, gBootPartCount) != 0) {
        YLOG("fail to initialize patch info");
        return Fail(run, UPDT_ERR_INIT);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootBackup);
    if (!run.Group() && YARVBootBackupPatch(gBootPartTable, gBootPartCount) != 0) {
        YLOG("failed to backup images");
        return Fail(run, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootInstall);
    for (int iTry = 0;; ++iTry) {
        if (YARVBootInstallPatch(gBootPartTable, gBootPartCount, run.pFlags->fSmallUpdate) != 0) {
            YLOG("failed to install images");
            return Failed(run, UPDT_ERR_INSTALL, FailPoint::BootInstall, true);
        }
        UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootCheck);
        if (run.Small())
            break;
        // Others may use the boot partition between the install and its check.
        hold.Lock();
        sleep(5);
        if (!hold.Unlock())
            return Failed(run, UPDT_ERR_VERIFY, FailPoint::BootRelock);
        if (YARVBootVerifyPatch(kBootMnt) == 0)
            break;
        YLOG("failed to verify images, retry %d", iTry);
        if (run.Group())
            return Failed(run, UPDT_ERR_VERIFY, FailPoint::BootVerify, true);
        if (iTry + 1 == kVerifyTries) {
            // The old files go back under a lock taken anew.
            hold.Lock();
            return Failed(run, UPDT_ERR_VERIFY, FailPoint::BootVerifyLast);
        }
    }
    YARVBootInstallConfirmed();
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootDone);
    hold.Lock();
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootLocked);
    return Next::Go;
}

Next EmmcStage(RunState &run)
{
    const LayoutProgress &progress = ProgressOf(Layout::Emmc);
    EmmcBootMount mount;
    if (!mount.Mounted())
        return Fail(run, UPDT_ERR_VERIFY);
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootInit);
    if (YARVBootInitPatch(gEmmcPartTable, gEmmcPartCount) != 0) {
        YLOG("Fail to initialize patch info");
        return Fail(run, UPDT_ERR_INIT);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootBackup);
    if (!run.Group() && YARVBootBackupPatch(gEmmcPartTable, gEmmcPartCount) != 0) {
        YLOG("failed to backup images");
        return Fail(run, UPDT_ERR_BACKUP);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootInstall);
    if (YARVBootInstallPatch(gEmmcPartTable, gEmmcPartCount, run.pFlags->fSmallUpdate) != 0) {
        YLOG("failed to install images");
        return Failed(run, UPDT_ERR_INSTALL, FailPoint::BootInstall, true);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootCheck);
    // A small update keeps the old checksum.yarv, which new files fail.
    if (!run.Small() && YARVBootVerifyPatch(kBootMnt) != 0) {
        YLOG("failed to verify images");
        return Failed(run, UPDT_ERR_VERIFY, FailPoint::BootVerify, true);
    }
    YARVBootInstallConfirmed();
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.bootDone);
    return Next::Go;
}

Next MtdStage(RunState &run)
{
    const LayoutProgress &progress = ProgressOf(run.layout);
    int32_t cb = 0;
    // An empty directory (its first entry the end mark) has nothing to read.
    if (YARVMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cb) < 0 || cb <= 0) {
        YLOG("fail to get partition info");
        return Failed(run, UPDT_ERR_FIS, FailPoint::FlashPrep);
    }
    run.fis.reset(static_cast<FIS_DIR_ENTRY *>(malloc(static_cast<size_t>(cb))));
    if (!run.fis) {
        const int errSaved = errno;
        YLOG("malloc fail, errno = %d, %s", errSaved, strerror(errSaved));
        return Failed(run, UPDT_ERR_VERIFY, FailPoint::FlashPrep);
    }
    const int cEntries = YARVMTDGetPartitionInfo(gszDevMtdPartition, run.fis.get(), cb, &cb);
    if (cEntries < 0) {
        YLOG("fail to get partition info");
        return Failed(run, UPDT_ERR_FIS, FailPoint::FlashPrep);
    }
    run.cFis = cEntries;
    YLOG("number of partitions = [%d]", cEntries);
    for (int i = 0; i < cEntries; ++i) {
        const FIS_DIR_ENTRY &e = run.fis.get()[i];
        YLOG("[%.16s]  0x%08X  0x%08X  0x%08X\n", e.name, e.flash_base, e.size, e.data_length);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.fisInit);
    if (UPDTInitPatchInfo(run.fis.get(), run.cFis) != 0) {
        YLOG("fail to initialize patch info ");
        return Failed(run, UPDT_ERR_INIT, FailPoint::FlashPrep);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.fisBackup);
    if (!run.Group() && UPDTBackupOldPartition(run.fis.get(), run.cFis) != 0) {
        YLOG("fail to backup old patch info ");
        return Failed(run, UPDT_ERR_BACKUP, FailPoint::FlashPrep);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, progress.fisWrite);
    if (UPDTDoPatch(run.fis.get(), run.cFis) != 0) {
        YLOG("fail to patch new binaries!!");
        return Failed(run, UPDT_ERR_FLASH_WRITE, FailPoint::FlashWrite);
    }
    return Next::Go;
}

Next FlashStage(RunState &run)
{
    YLOG("==== Start flash update ====");
    FillTables(run.layout);
    UPDTSetProgress(UPDT_STAGE_ANALYSIS, 10);
    bool fNoSys = false;
    if (!MtdBuffer(1, &fNoSys) && !fNoSys) {
        WriteRebootMessage();
        return Fail(run, UPDT_ERR_MTD_BUFFER);
    }
    run.stage = UPDT_STAGE_FLASH;
    UPDTSetProgress(UPDT_STAGE_FLASH, 0);
    if (YARVRedBootUpdCheckAndApply() != 0) {
        YLOG("fail to check if the uboot update is needed");
        return Fail(run, UPDT_ERR_INIT);
    }
    Next next = Next::Go;
    if (run.layout == Layout::UsbBoot) {
        next = UsbBootStage(run);
    } else {
        if (run.layout == Layout::Emmc)
            next = EmmcStage(run);
        if (next == Next::Go)
            next = MtdStage(run);
    }
    if (next != Next::Go)
        return next;
    UPDTSetProgress(UPDT_STAGE_FLASH, 100);
    YLOG("==== Finish flash update ====");
    return Next::Go;
}

// The unique id of a small update's patch must be the system's.
bool SmallUpdateUniqueOk()
{
    UPDT_SYS_INFO sys;
    memset(&sys, 0, sizeof(sys));
    int err = 0;
    if (UPDTGetSystemVersion("/", &sys, &err) != 0)
        return false;
    char szPath[4096];
    struct stat st;
    if (!ycore::BoundedFormat(szPath, sizeof(szPath), "%s/%s", gszUpdaterDir, UPDT_PATCH_VERSION_FILE) ||
        stat(szPath, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xf100) != 0x8100) {
        YLOG("the file [%s] is not exist", szPath);
        return false;
    }
    char szUnique[129] = {};
    if (YLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof(szUnique), 0) <= 0) {
        YLOG("Fail to Read Patch Unique");
        return false;
    }
    if (strncasecmp(sys.unique, szUnique, 128) != 0) {
        YLOG("Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
        return false;
    }
    return true;
}

// Build 7135 marked package services with "yox-upgrade" before it updated;
// a failed update must not leave the mark.
void ResetUpgradeReason()
{
    char szBuild[16] = {};
    if (YLIBCFileGetKeyValue(UPDT_SYS_VERSION_PATH, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        YLOG_ERRSTATE("Failed to get build number");
        return;
    }
    if (strcmp(szBuild, "7135") != 0) {
        YLOG("No need to reset reason for v.%s ", szBuild);
        return;
    }
    YLOG("Start reset reason for v.%s ", szBuild);
    ycore::ListHolder services(kTailListSize);
    ycore::ListHolder values(kTailListSize);
    if (services.pList == nullptr || values.pList == nullptr) {
        YLOG_ERRSTATE("Failed to alloc list");
        return;
    }
    if (YARVServiceEnum(&services.pList) < 0) {
        YLOG_ERRSTATE("Failed to enum service");
        return;
    }
    for (int i = 0; i < services.pList->nItem; ++i) {
        const char *szService = YLIBCListGet(services.pList, i);
        if (szService == nullptr || YARVServiceIsPackage(szService) == 0)
            continue;
        YLIBCListClear(values.pList);
        if (YARVServiceCfgConfigInfoGet(szService, SERVICE_CFG_INFO_CUSTOM, &values.pList) < 0) {
            YLOG_ERRSTATE("Failed to get info of %s", szService);
            continue;
        }
        const int iEntry = YLIBCListFind(values.pList, UPDT_UPGRADE_ENTRY);
        if (iEntry < 0)
            continue;
        // The emptied list is written as it is: an empty custom list.
        if (YLIBCListRemove(values.pList, iEntry) == nullptr ||
            YARVServiceCfgConfigInfoSet(szService, SERVICE_CFG_INFO_CUSTOM, values.pList) < 0)
            YLOG_ERRSTATE("Failed to reset %s", szService);
    }
}

int FailureTail(RunState &run)
{
    ResetUpgradeReason();
    char szMsg[128];
    snprintf(szMsg, sizeof(szMsg), "Failed to accomplish the update! (errno = %d)", run.err);
    YLOG("%s", szMsg);
    UPDTLogWrite(szMsg);
    UPDTSetProgress(run.stage, -run.err);
    return run.err;
}

// Into the patch directory that argument 0 names; gszUpdaterDir then holds
// its absolute path. A name that does not fit is refused, never cut.
bool EnterPatchDir(const char *szArgv0)
{
    memset(gszUpdaterDir, 0, sizeof(gszUpdaterDir));
    if (szArgv0 == nullptr || strlen(szArgv0) >= sizeof(gszUpdaterDir)) {
        YLOG("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return false;
    }
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", szArgv0);
    // "/updater" leaves "", which no chdir enters: never the root
    // directory as the patch.
    char *pSlash = strrchr(gszUpdaterDir, '/');
    if (pSlash != nullptr)
        *pSlash = '\0';
    else
        snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s/upd@te", gszVolumePath);
    if (chdir(gszUpdaterDir) != 0) {
        const int errSaved = errno;
        YLOG("fail to chdir, errno = %d, %s", errSaved, strerror(errSaved));
        return false;
    }
    // Nothing is run or installed from a directory that another user can
    // change (one they made in /tmp for -g, say).
    if (const char *szWhy = ycore::SharedDirRefusal(".")) {
        YLOG("patch directory [%s] refused: %s", gszUpdaterDir, szWhy);
        YLOG("fail to chdir, errno = %d, %s", EPERM, strerror(EPERM));
        return false;
    }
    if (getcwd(gszUpdaterDir, sizeof(gszUpdaterDir)) == nullptr) {
        const int errSaved = errno;
        YLOG("fail to getcwd, errno = %d, %s", errSaved, strerror(errSaved));
        return false;
    }
    return true;
}

// Everything between the preparation and the clean-up.
void Update(RunState &run, const char *szArgv0)
{
    if (!EnterPatchDir(szArgv0)) {
        run.err = UPDT_ERR_PATCH_DIR;
        return;
    }
    if (run.Small()) {
        if (!SmallUpdateUniqueOk()) {
            YLOG("fail to analyze smallupdate Unique");
            run.err = UPDT_ERR_SMALL_UNIQUE;
            return;
        }
    } else if (!run.Group()) {
        const int err = UPDTAnalyzePatch(gIsNetworkInstall, &run.patch);
        if (err != 0) {
            const int errSaved = errno;
            YLOG("fail to analyze, error = %d, %s", err, strerror(errSaved));
            run.err = err;
            return;
        }
    }

    char szMarker[256];
    if (!ycore::BoundedFormat(szMarker, sizeof(szMarker), "%s/%s", gszUpdaterDir, UPDT_NO_FLASH_MARKER)) {
        YLOG("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        run.err = UPDT_ERR_PATCH_DIR;
        return;
    }
    Next next = Next::Go;
    if (access(szMarker, F_OK) == 0) {
        YLOG("==== Skip flash update ====");
        run.layout = Layout::NoFlash;
    } else {
        next = FlashStage(run);
    }

    if (next == Next::Go) {
        run.stage = UPDT_STAGE_SYSTEM_FILES;
        UPDTSetProgress(UPDT_STAGE_SYSTEM_FILES, 0);
        if (!run.Group() && !run.Small()) {
            const int err = UPDTStageSystemFiles(&run.patch, run.pFlags->fExtract);
            if (err != 0)
                next = Failed(run, err,
                              err == UPDT_ERR_STAGE_MIGRATION ? FailPoint::Migration : FailPoint::SystemFiles);
        }
    }
    if (next == Next::End)
        return;

    // The records below claim the staged files: they must reach the disk
    // first, or a power cut leaves a success beside files still in the cache.
    sync();
    UPDTSetProgress(UPDT_STAGE_SYSTEM_FILES, 100);
    YLOG("==== Finish updater post-action ====");
    run.stage = run.pFlags->fEndLetterS ? UPDT_STAGE_END_S : UPDT_STAGE_END;
    UPDTSetProgress(run.stage, 0);
    YLOG("%s", kCongratulations);
    UPDTLogWrite(kCongratulations);
    RemoveDumpDir(false);
}

} // namespace

int UPDTRunUpdate(const char *szArgv0, const UPDT_RUN_FLAGS *pFlags)
{
    RunState run;
    run.pFlags = pFlags;
    run.layout = pFlags->fUSBBoot ? Layout::UsbBoot : gSupportEmmcBoot ? Layout::Emmc : Layout::Mtd;
    memset(&run.patch, 0, sizeof(run.patch));

    const int fdSaved = open(".", O_RDONLY | O_CLOEXEC);
    if (fdSaved < 0) {
        const int errSaved = errno;
        YLOG("fail to open current directory. errno=%d, %s", errSaved, strerror(errSaved));
        run.err = UPDT_ERR_CWD;
        return FailureTail(run);
    }
    ycore::FdHolder saved(fdSaved);

    Update(run, szArgv0);

    bool fNoSys = false;
    if (!MtdBuffer(0, &fNoSys) && !fNoSys) {
        WriteRebootMessage();
        run.err = UPDT_ERR_MTD_BUFFER;
    }
    run.fis.reset();
    if (fchdir(saved.get()) != 0)
        run.err = UPDT_ERR_RETURN_DIR;
    close(saved.release());
    if (run.err == 0) {
        UPDTSetProgress(run.stage, 0);
        return 0;
    }
    return FailureTail(run);
}
