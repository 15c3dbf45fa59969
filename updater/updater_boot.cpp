// The boot images on a boot partition that is mounted as a file system on
// /tmp/bootmnt. Each row names one file by its part name; the backup, the
// copy, the checksum lines, the restore and the verification that follows
// all treat that one file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/shared_name.h"
#include "internal/volume_path.h"
#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/shell_line.h"
#include "internal/ylog.h"
#include "updt_boot.h"
#include "updt_cksum.h"
#include "updt_state.h"
#include "updt_status.h"
#include "updt_version.h"
#include "yarv_boot.h"

namespace {

constexpr size_t kCmdSize = 4096;

// "<dir>/<name>"; false when it does not fit (it would name another file).
bool JoinPath(char (&sz)[kCmdSize], const char *szDir, const char *szName)
{
    return ycore::BoundedFormat(sz, sizeof(sz), "%s/%s", szDir, szName);
}

bool VolumeJoin(char (&sz)[kCmdSize], const char *szName)
{
    return updt::VolumeOperandPath(sz, sizeof(sz), szName);
}

bool IsSet(int32_t value)
{
    return value == 1;
}

bool RowsOk(const PATCHINFO *rgRows, int32_t cRows)
{
    if (cRows <= 0)
        return true;
    if (rgRows == nullptr)
        return false;
    for (int32_t i = 0; i < cRows; ++i)
        if (rgRows[i].part == nullptr || rgRows[i].file == nullptr)
            return false;
    return true;
}

// The checksum line of one file: its name is the third field, exactly
// (a bare name would also pick "rd.gz.old" or "xvendor", and "." any byte).
bool ChecksumLinePattern(const char *szName, char (&sz)[kCmdSize])
{
    char szEscaped[kCmdSize] = {};
    size_t cch = 0;
    for (const char *p = szName; *p != '\0'; ++p) {
        if (cch + 2 >= sizeof(szEscaped))
            return false;
        if (strchr(".[]()*+?{}|^$\\", *p) != nullptr)
            szEscaped[cch++] = '\\';
        szEscaped[cch++] = *p;
    }
    return ycore::BoundedFormat(
        sz, sizeof(sz), "^[[:blank:]]*[^[:blank:]]+[[:blank:]]+[^[:blank:]]+[[:blank:]]+%s([[:blank:]]|$)", szEscaped);
}

// What a command line prints, appended to fd, and its byte count. False
// when it cannot be run, fails, or its output cannot be written.
bool AppendOutput(const char *szCmd, int fd, size_t *pcb)
{
    *pcb = 0;
    ycore::PopenPtr pipe(popen(szCmd, "re"));
    if (!pipe)
        return false;
    char buf[4096];
    size_t cb;
    while ((cb = fread(buf, 1, sizeof(buf), pipe.get())) > 0) {
        if (!ycore::WriteAll(fd, buf, cb))
            return false;
        *pcb += cb;
    }
    const bool fRead = ferror(pipe.get()) == 0;
    return pclose(pipe.release()) == 0 && fRead;
}

// "<volume>/yarvb@ckup.installing", beside the backup: there from the
// backup until the install it guards is confirmed or undone.
bool MarkPath(char (&sz)[kCmdSize])
{
    return VolumeJoin(sz, UPDT_BOOT_INSTALL_MARK);
}

// Only the run's own regular file with one name counts, never what a link
// leads to (with -g on eMMC the volume is /tmp).
bool InstallMarked()
{
    char sz[kCmdSize];
    struct stat st;
    return MarkPath(sz) && lstat(sz, &st) == 0 && ycore::SharedFileTrusted(st);
}

// The backup's files reach the disk before the mark that makes the next
// run keep them, and the mark before the install starts.
bool MarkInstall()
{
    char sz[kCmdSize];
    if (!MarkPath(sz))
        return false;
    sync();
    ycore::FdHolder fd(ycore::CreateFresh(sz, 0600));
    return fd.get() >= 0 && fsync(fd.get()) == 0 && close(fd.release()) == 0 && ycore::SyncPath(gszVolumePath);
}

// What the mark guarded reaches the disk before the mark goes.
int UnmarkInstall()
{
    char sz[kCmdSize];
    if (!InstallMarked())
        return 0;
    sync();
    if (!MarkPath(sz) || unlink(sz) != 0 || !ycore::SyncPath(gszVolumePath)) {
        YLOG("fail to remove %s [%m]", sz);
        return -1;
    }
    return 0;
}

// After a power cut inside an install the boot partition holds part old,
// part new files: backed up, they would replace the backup of the whole old
// set, and a later restore would bring the mix back. The backup stays when
// the mark of that install is there and the backup passes its copy of
// checksum.yarv. Files that fail their checksum.yarv are no such evidence:
// a small update leaves the old one beside its new files.
bool KeepVerifiedBackup(const char *szBackupDir)
{
    if (!InstallMarked() || YARVCksumVerify(szBackupDir) != 0)
        return false;
    YLOG("keep the backup in [%s]: an install into [%s] was cut short", szBackupDir, SZ_BOOT_MOUNT_POINT);
    return true;
}

// The command line that installs one row: its removal, or its copy onto the
// boot partition. False when it does not fit.
bool InstallCommand(const PATCHINFO &row, bool fRemove, const char *szTarget, char (&szCmd)[kCmdSize])
{
    if (fRemove)
        return ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/rm -f %s", szTarget);
    return ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/cp -f %s %s", row.file, szTarget);
}

} // namespace

int YARVBootInitPatch(PATCHINFO *rgRows, int32_t cRows)
{
    if (!RowsOk(rgRows, cRows)) {
        YLOG("bad parameters");
        return -1;
    }
    for (int32_t i = 0; i < cRows; ++i) {
        PATCHINFO &row = rgRows[i];
        struct stat st;
        if (access(row.file, F_OK) == 0) {
            if (stat(row.file, &st) != 0) {
                YLOG_FUNC("failed to stat file %s", row.file);
                return -1;
            }
            row.fneedupdate = 1;
            continue;
        }
        row.fneedupdate = 0;
        if (IsSet(row.required)) {
            YLOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        char szTarget[kCmdSize];
        if (!JoinPath(szTarget, SZ_BOOT_MOUNT_POINT, row.part) || (stat(szTarget, &st) != 0 && errno != ENOENT)) {
            YLOG("Failed to stat file %s", szTarget);
            return -1;
        }
    }
    return 0;
}

int YARVBootBackupPatch(PATCHINFO *rgRows, int32_t cRows)
{
    if (!RowsOk(rgRows, cRows)) {
        YLOG("bad parameters");
        return -1;
    }
    char szBackupDir[kCmdSize], szCmd[kCmdSize];
    if (!VolumeJoin(szBackupDir, UPDT_BOOT_BACKUP_DIR) ||
        !ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mkdir -p %s", szBackupDir) || system(szCmd) != 0) {
        YLOG("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    if (KeepVerifiedBackup(szBackupDir))
        return 0;
    // What an earlier update left must not be restored in this one: a row
    // that this run does not back up has no backup at all.
    char szBackup[kCmdSize];
    for (int32_t i = 0; i < cRows; ++i) {
        if (!JoinPath(szBackup, szBackupDir, rgRows[i].part) || (unlink(szBackup) != 0 && errno != ENOENT)) {
            YLOG("fail to remove old backup %s", szBackup);
            return -1;
        }
    }
    for (int32_t i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgRows[i];
        if (!IsSet(row.fneedupdate))
            continue;
        char szSource[kCmdSize];
        const bool fSource = JoinPath(szSource, SZ_BOOT_MOUNT_POINT, row.part);
        szCmd[0] = '\0';
        if (fSource && ycore::ShellLine(szCmd, sizeof(szCmd), "cp -f %s %s", szSource, szBackupDir) &&
            system(szCmd) == 0)
            continue;
        // A half-written copy is no backup.
        if (JoinPath(szBackup, szBackupDir, row.part))
            unlink(szBackup);
        // An optional file may be absent; one that is there and could not
        // be saved would be removed by the restore.
        struct stat st;
        if (IsSet(row.required) || !fSource || lstat(szSource, &st) == 0 || errno != ENOENT) {
            YLOG("fail to backup images. %s", szCmd);
            return -1;
        }
    }
    // Without the mark a cut install would go unnoticed: no install then.
    if (!MarkInstall()) {
        YLOG("fail to mark the install in %s [%m]", gszVolumePath);
        return -1;
    }
    return 0;
}

int YARVBootInstallPatch(PATCHINFO *rgRows, int32_t cRows, int32_t fSmallUpdate)
{
    if (!RowsOk(rgRows, cRows)) {
        YLOG("bad parameters");
        return -1;
    }
    // Only to be sure that both VERSION files can be read. A reader that
    // failed without an error number must still not read as success.
    {
        UPDT_SYS_INFO sys;
        memset(&sys, 0, sizeof(sys));
        int err = -1;
        if (UPDTGetSystemVersion("/", &sys, &err) != 0) {
            YLOG("Failed to get sys (/) info");
            return err;
        }
        UPDT_PATCH_INFO patch;
        memset(&patch, 0, sizeof(patch));
        err = -1;
        if (UPDTGetPatchVersion(gszUpdaterDir, &patch, &err) != 0) {
            YLOG("Failed to get patch (%s) info", gszUpdaterDir);
            return err;
        }
    }

    // The checksum lines are appended to it, so it starts empty; a file
    // that stays would fail the verification, not the install. It is made
    // with the first line, so that an install that collects none has no
    // file to copy.
    unlink(UPDT_CHECKSUM_TMP);
    ycore::FdHolder fdLines;

    char szCmd[kCmdSize] = {};
    for (int32_t i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgRows[i];
        if (!IsSet(row.fneedupdate) || strcmp(row.part, UPDT_CHECKSUM_FILE) == 0)
            continue;
        const bool fRemove = (strcmp(row.file, "hda1.tgz") == 0 && gSupportEmmcBoot == 0) ||
                             strcmp(row.file, "updater") == 0 || strcmp(row.file, "VERSION") == 0;
        char szTarget[kCmdSize];
        const bool fTarget = JoinPath(szTarget, SZ_BOOT_MOUNT_POINT, row.part);
        szCmd[0] = '\0';
        if (fRemove) {
            YLOG("file [%s/%s] is being removed", SZ_BOOT_MOUNT_POINT, row.part);
        } else {
            if (!fSmallUpdate) {
                // The grep's lines go through a file made here, never
                // through a link or FIFO planted at that name in /tmp; the
                // log shows the line as a shell would run it. The grep run
                // reads the file as bytes: a NUL anywhere would make it a
                // binary file, and a byte that is no character of a UTF-8
                // locale would neither match nor be printed, both with
                // exit status 0 and no line for the row.
                char szPattern[kCmdSize], szGrep[kCmdSize], szRun[kCmdSize];
                bool fOk = ChecksumLinePattern(row.part, szPattern) &&
                           ycore::ShellLine(szGrep, sizeof(szGrep), "/bin/grep -E %s " UPDT_CHECKSUM_FILE, szPattern) &&
                           ycore::ShellLine(szRun, sizeof(szRun), "LC_ALL=C /bin/grep -a -E %s " UPDT_CHECKSUM_FILE,
                                            szPattern) &&
                           ycore::BoundedFormat(szCmd, sizeof(szCmd), "%s >> " UPDT_CHECKSUM_TMP, szGrep);
                if (fOk && fdLines.get() < 0)
                    fdLines.reset(ycore::CreateFresh(UPDT_CHECKSUM_TMP, 0644));
                size_t cbLines = 0;
                if (!fOk || fdLines.get() < 0 || !AppendOutput(szRun, fdLines.get(), &cbLines) || cbLines == 0) {
                    YLOG("Fail to get checksum. [%s]", szCmd);
                    return -1;
                }
                YLOG("checksum generated by [%s]", szCmd);
            }
            YLOG("file [%s] is being copied to [%s]", row.file, szTarget);
        }
        if (!fTarget || !InstallCommand(row, fRemove, szTarget, szCmd) || system(szCmd) != 0) {
            YLOG("fail to install patch.");
            return -1;
        }
        YLOG("file [%s/%s] process done.", SZ_BOOT_MOUNT_POINT, row.part);
    }

    if (!fSmallUpdate) {
        char szChecksum[kCmdSize];
        szCmd[0] = '\0';
        // Without a line collected, what lies at that name in /tmp is not
        // ours (anyone may have put a file or a FIFO there): nothing to copy.
        const int ret =
            JoinPath(szChecksum, SZ_BOOT_MOUNT_POINT, UPDT_CHECKSUM_FILE) &&
                    ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/cp -f /tmp/" UPDT_CHECKSUM_FILE ".tmp %s", szChecksum) &&
                    fdLines.get() >= 0
                ? UPDTExecute(szCmd)
                : -1;
        if (ret < 0) {
            YLOG("Cmd [%s] fail, ret = %d [%m]", szCmd, ret);
            return -1;
        }
        YLOG("checksum file updated by [%s]", szCmd);
    }

    // The sync sends no cache flush on vfat: each file and the folder are
    // written out themselves, before the record that will claim them.
    for (int32_t i = 0; i < cRows; ++i) {
        char szTarget[kCmdSize];
        if (IsSet(rgRows[i].fneedupdate) && JoinPath(szTarget, SZ_BOOT_MOUNT_POINT, rgRows[i].part) &&
            !ycore::SyncPath(szTarget) && errno != ENOENT) {
            YLOG("fsync [%s] fail [%m]", szTarget);
            return -1;
        }
    }
    char szSums[kCmdSize];
    if (!JoinPath(szSums, SZ_BOOT_MOUNT_POINT, UPDT_CHECKSUM_FILE) ||
        (!fSmallUpdate && !ycore::SyncPath(szSums)) || !ycore::SyncPath(SZ_BOOT_MOUNT_POINT)) {
        YLOG("fsync [%s] fail [%m]", SZ_BOOT_MOUNT_POINT);
        return -1;
    }

    const char szSync[] = "/bin/sync";
    const int ret = system(szSync);
    if (ret != 0) {
        YLOG("Cmd [%s] fail, ret = %d", szSync, ret);
        return -1;
    }
    return 0;
}

int YARVBootRestorePatch(PATCHINFO *rgRows, int32_t cRows)
{
    if (!RowsOk(rgRows, cRows)) {
        YLOG("bad parameters");
        return -1;
    }
    // A restore cut short leaves a mix as well: the mark comes first (again,
    // on eMMC, after a confirmed install and a failed flash).
    if (!InstallMarked() && !MarkInstall())
        YLOG("fail to mark the install in %s [%m]", gszVolumePath);
    int result = 0;
    for (int32_t i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgRows[i];
        if (!IsSet(row.fneedupdate)) {
            YLOG("Skip restoring [%s]", row.part);
            continue;
        }
        YLOG("Restoring [%s]", row.part);
        char szBackupDir[kCmdSize], szBackup[kCmdSize], szTarget[kCmdSize];
        const bool fBackup = VolumeJoin(szBackupDir, UPDT_BOOT_BACKUP_DIR) && JoinPath(szBackup, szBackupDir, row.part);
        const bool fTarget = JoinPath(szTarget, SZ_BOOT_MOUNT_POINT, row.part);
        int ret = -1;
        if (!fBackup || !fTarget) {
            ret = -1;
        } else if (access(szBackup, F_OK) == 0) {
            // A copy onto the file itself truncates it first: one that then
            // fails (a full or damaged partition) would leave less than the
            // restore found. The copy is made beside it, written out, and
            // only then takes the file's name.
            char szCmd[kCmdSize], szBeside[kCmdSize];
            if (ycore::BoundedFormat(szBeside, sizeof(szBeside), "%s/.%s.restore", SZ_BOOT_MOUNT_POINT, row.part) &&
                ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/cp -f %s %s", szBackup, szBeside)) {
                unlink(szBeside);
                ret = system(szCmd);
                if (ret == 0 && (!ycore::SyncPath(szBeside) || rename(szBeside, szTarget) != 0 ||
                                 !ycore::SyncPath(SZ_BOOT_MOUNT_POINT)))
                    ret = -1;
                if (ret != 0)
                    unlink(szBeside);
            }
            YLOG("Copying file [%s] as [%s], result[%d]", szBackup, szTarget, ret);
        } else {
            ret = unlink(szTarget);
            const int errUnlink = errno;
            YLOG("Removing file [%s], result[%d]", szTarget, ret);
            // Nothing there is what the boot partition had.
            if (ret != 0 && errUnlink == ENOENT)
                ret = 0;
        }
        if (ret != 0) {
            YLOG("Restore [%s] fail, remove it from yarvboot", row.part);
            result = -1;
        }
    }
    // The old set is whole again: the next run backs it up afresh.
    if (result == 0)
        UnmarkInstall();
    return result;
}

int YARVBootInstallConfirmed(void)
{
    return UnmarkInstall();
}
