/*
 * Swaps the system's reboot command for the updater during an update, puts it back afterwards, and
 * schedules a hardware power-on so that a reboot through the updater powers the device off and it
 * comes back on. RebootSwap records each rename and copy it makes, and its destructor undoes the
 * recorded steps unless Keep() was called; each path is put back in the reverse order of its own
 * steps, with the reboot backup last. UPDTReplaceRebootBinary leaves the ".bak" backup that
 * UPDTRestoreRebootBinary needs. UPDTRunAsReboot is the path taken when the updater runs under the
 * name reboot.
 */
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/holders.h"
#include "internal/shell_status.h"
#include "internal/shell_line.h"
#include "internal/ylog.h"
#include "updt_reboot.h"
#include "yarv_hw.h"
#include "ylibc_proc.h"

namespace {

constexpr size_t kCommandSize = 4096;
constexpr size_t kPathSize = 64;
constexpr const char kInitrd[] = "/initrd";
constexpr const char kUpdaterFile[] = "updater";
// The hwmgd process gets this many one-second checks before it is killed.
constexpr int kHwmgdWaits = 5;
constexpr unsigned kAfterKillS = 3;
constexpr uint8_t kEveryWeekday = 0x7F;

// The exit status of a shell command, 0 when it succeeded.
int RunShell(const char *szCommand)
{
    return updt::ShellStatus(system(szCommand));
}

// Returns -1 when ShellLine reports failure, otherwise the shell status; cp -a keeps links, modes
// and ownership.
int CopyKeepingAll(const char *szFrom, const char *szTo)
{
    char szCommand[kCommandSize];
    if (!ycore::ShellLine(szCommand, sizeof(szCommand), "/bin/cp -af %s %s", szFrom, szTo))
        return -1;
    return RunShell(szCommand);
}

int LinkTo(const char *szTarget, const char *szLink)
{
    char szCommand[kCommandSize];
    if (!ycore::ShellLine(szCommand, sizeof(szCommand), "/bin/ln -s %s %s", szTarget, szLink))
        return -1;
    return RunShell(szCommand);
}

// A file that is already gone counts as removed: a swap cut short by a
// power cut must still be undone.
bool RemoveIfThere(const char *szPath)
{
    return unlink(szPath) == 0 || errno == ENOENT;
}

void BackupPath(char *szOut, size_t cbOut)
{
    snprintf(szOut, cbOut, "%s.bak", UPDT_REBOOT_PATH);
}

// What a swap changed so far; unless it is kept, everything goes back as
// it was, so that a failure never leaves /sbin without its commands.
class RebootSwap {
public:
    // Only builds the ".bak" and ".orig" names; nothing on disk changes until a step method is
    // called.
    RebootSwap()
    {
        BackupPath(szBackup_, sizeof(szBackup_));
        snprintf(szPoweroffAside_, sizeof(szPoweroffAside_), "%s.orig", UPDT_POWEROFF_PATH);
        snprintf(szHaltAside_, sizeof(szHaltAside_), "%s.orig", UPDT_HALT_PATH);
    }
    // Each undo runs only for a step its flag records, and a failed undo is only logged, so every
    // later step is still tried.
    ~RebootSwap()
    {
        if (fKept_)
            return;
        if (fRebootCopied_)
            Undo(RemoveIfThere(UPDT_REBOOT_PATH), UPDT_REBOOT_PATH);
        if (fHaltCopied_)
            Undo(RemoveIfThere(UPDT_HALT_PATH), UPDT_HALT_PATH);
        if (fHaltAside_)
            Undo(rename(szHaltAside_, UPDT_HALT_PATH) == 0, UPDT_HALT_PATH);
        if (fPoweroffCopied_)
            Undo(RemoveIfThere(UPDT_POWEROFF_PATH), UPDT_POWEROFF_PATH);
        if (fPoweroffAside_)
            Undo(rename(szPoweroffAside_, UPDT_POWEROFF_PATH) == 0, UPDT_POWEROFF_PATH);
        if (fRebootMoved_)
            Undo(rename(szBackup_, UPDT_REBOOT_PATH) == 0, UPDT_REBOOT_PATH);
    }
    RebootSwap(const RebootSwap &) = delete;
    RebootSwap &operator=(const RebootSwap &) = delete;

    // Each flag is true only when its rename succeeded, so the destructor never renames back a
    // file that was not moved.
    bool MoveReboot() { return fRebootMoved_ = rename(UPDT_REBOOT_PATH, szBackup_) == 0; }
    bool SetPoweroffAside() { return fPoweroffAside_ = rename(UPDT_POWEROFF_PATH, szPoweroffAside_) == 0; }
    bool SetHaltAside() { return fHaltAside_ = rename(UPDT_HALT_PATH, szHaltAside_) == 0; }
    int CopyPoweroff()
    {
        // The flag is set before the copy, so a copy that fails partway still has its partial file
        // removed.
        fPoweroffCopied_ = true;
        return CopyKeepingAll(szBackup_, UPDT_POWEROFF_PATH);
    }
    int CopyHalt()
    {
        fHaltCopied_ = true;
        return CopyKeepingAll(szBackup_, UPDT_HALT_PATH);
    }
    int CopyUpdater()
    {
        fRebootCopied_ = true;
        // The source is relative, so it is read from the current working directory.
        return CopyKeepingAll(kUpdaterFile, UPDT_REBOOT_PATH);
    }
    // Drops the ".orig" files but not the reboot ".bak", which UPDTRestoreRebootBinary later
    // needs.
    void Keep()
    {
        fKept_ = true;
        if (fPoweroffAside_)
            unlink(szPoweroffAside_);
        if (fHaltAside_)
            unlink(szHaltAside_);
    }

private:
    static void Undo(bool fDone, const char *szPath)
    {
        if (!fDone)
            YLOG("failed to put back %s (%m).", szPath);
    }

    char szBackup_[kPathSize];
    char szPoweroffAside_[kPathSize];
    char szHaltAside_[kPathSize];
    bool fRebootMoved_ = false;
    bool fPoweroffAside_ = false;
    bool fHaltAside_ = false;
    bool fPoweroffCopied_ = false;
    bool fHaltCopied_ = false;
    bool fRebootCopied_ = false;
    bool fKept_ = false;
};

// Returns at once when there is no valid pid in the pid file or the process has already exited.
void WaitForHwmgd()
{
    int pid = YLIBCProcPidFileRead(UPDT_HWMGD_PID_FILE);
    if (pid <= 0)
        return;
    for (int left = kHwmgdWaits; left > 0; --left) {
        if (!YLIBCProcAlive(pid))
            return;
        YLOG("Waiting for hwmgd terminatation --- %d", left);
        sleep(1);
    }
    YLOG("Send SIGKILL to Hwmgd");
    kill(pid, SIGKILL);
    sleep(kAfterKillS);
}

// The present time of day and how many minutes ahead the power-on goes.
bool TimeOfDayNow(int *pHour, int *pMinute, int *pSecond, int *pLeadMinutes)
{
    // Without /initrd, the time comes from the BIOS clock with a one-minute lead; otherwise it is
    // the local system time with a two-minute lead.
    if (UPDTIsInitrdAbsent()) {
        ycore::FdHolder bios(YARVBiosOpen());
        if (bios.get() < 0) {
            YLOG("Failed to get device.");
            return false;
        }
        YARV_BIOS_CLOCK clock;
        memset(&clock, 0, sizeof(clock));
        if (ioctl(bios.get(), YARV_BIOS_IOC_GET_TIME, &clock) < 0) {
            YLOG("Failed to get current time.");
            return false;
        }
        *pHour = clock.hour;
        *pMinute = clock.min;
        *pSecond = clock.sec;
        *pLeadMinutes = 1;
        return true;
    }
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        YLOG("Failed to get current time.");
        return false;
    }
    *pHour = local.tm_hour;
    *pMinute = local.tm_min;
    *pSecond = local.tm_sec;
    *pLeadMinutes = 2;
    return true;
}

} // namespace

int UPDTIsInitrdAbsent(void)
{
    return access(kInitrd, F_OK) != 0 ? 1 : 0;
}

int UPDTSetNextPowerOn(void)
{
    WaitForHwmgd();
    int hour = 0;
    int minute = 0;
    int second = 0;
    int lead = 0;
    if (!TimeOfDayNow(&hour, &minute, &second, &lead))
        return -1;
    // A time with more than 29 seconds rounds up one minute. For example, 23:59:45 with lead 2
    // gives minute 62, which becomes 2 with hour 24, and hour 24 becomes 0: the power-on is set
    // for 00:02.
    minute += lead + (second > 29 ? 1 : 0);
    // The minute is at most 59+2+1=62, so one subtraction is always enough.
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23)
        hour -= 24;
    AUTO_POWER_ON schedule;
    memset(&schedule, 0, sizeof(schedule));
    schedule.num = 1;
    schedule.enabled = 1;
    schedule.sched[0].minute = static_cast<uint8_t>(minute);
    schedule.sched[0].hour = static_cast<uint8_t>(hour);
    schedule.sched[0].weekdays = kEveryWeekday;
    if (YARVExternalAutoPowerOnHWSet(&schedule) != 0) {
        YLOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTReplaceRebootBinary(void)
{
    // Any early return below ends the swap's scope and undoes whatever was done so far.
    RebootSwap swap;
    if (!swap.MoveReboot()) {
        YLOG("failed to backup reboot binary.");
        return -1;
    }
    // A network install's poweroff and halt are left alone.
    if (!UPDTIsInitrdAbsent()) {
        if (!swap.SetPoweroffAside()) {
            YLOG("failed to remove original poweroff.");
            return -1;
        }
        if (!swap.SetHaltAside()) {
            YLOG("failed to remove original halt.");
            return -1;
        }
        // Poweroff and halt become copies of the original reboot, now at the backup path, so they
        // still work after reboot becomes the updater.
        if (int status = swap.CopyPoweroff()) {
            YLOG("failed to create new poweroff.");
            return status;
        }
        if (int status = swap.CopyHalt()) {
            YLOG("failed to create new halt.");
            return status;
        }
    }
    // The result is never 0 for a failed copy, so the swap is kept only after every step
    // succeeded.
    if (int status = swap.CopyUpdater()) {
        YLOG("failed to create new reboot.");
        return status;
    }
    swap.Keep();
    return 0;
}

int UPDTRestoreRebootBinary(void)
{
    char szBackup[kPathSize];
    BackupPath(szBackup, sizeof(szBackup));
    struct stat st;
    // lstat, so a backup that is a symbolic link still counts as present.
    if (lstat(szBackup, &st) != 0) {
        YLOG("backup file does not exist.");
        return -1;
    }
    // With an initrd present, poweroff and halt are then replaced by symbolic links to the
    // restored reboot.
    if (!RemoveIfThere(UPDT_REBOOT_PATH)) {
        YLOG("failed to remove replaced reboot.");
        return -1;
    }
    if (rename(szBackup, UPDT_REBOOT_PATH) != 0) {
        YLOG("failed to restore reboot binary.");
        return -1;
    }
    if (UPDTIsInitrdAbsent())
        return 0;
    if (!RemoveIfThere(UPDT_POWEROFF_PATH)) {
        YLOG("failed to remove replaced poweroff.");
        return -1;
    }
    if (!RemoveIfThere(UPDT_HALT_PATH)) {
        YLOG("failed to remove replaced halt.");
        return -1;
    }
    if (int status = LinkTo(UPDT_REBOOT_PATH, UPDT_POWEROFF_PATH)) {
        YLOG("failed to restore poweroff.");
        return status;
    }
    if (int status = LinkTo(UPDT_REBOOT_PATH, UPDT_HALT_PATH)) {
        YLOG("failed to restore halt.");
        return status;
    }
    return 0;
}

int UPDTRunAsReboot(const char *szArgv0)
{
    if (szArgv0 == nullptr) {
        YLOG("Invalid parameter.");
        return -1;
    }
    // Only the last path component is compared, so any directory prefix in argv[0] is ignored.
    const char *szSlash = strrchr(szArgv0, '/');
    const char *szName = szSlash != nullptr ? szSlash + 1 : szArgv0;
    // 1 tells the caller that the program was not started as reboot.
    if (strcmp(szName, "reboot") != 0)
        return 1;
    // Never power off a device that would not come on again.
    if (UPDTSetNextPowerOn() != 0)
        return 0;
    // Its status tells nothing: a power-off that succeeds never returns.
    if (system(UPDT_POWEROFF_PATH) != 0) {
    }
    return 0;
}
