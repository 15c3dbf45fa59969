// The boot images on a boot partition that is mounted as a file system on
// /tmp/bootmnt. Each row names one file by its part name; the backup, the
// copy, the checksum lines, the restore and the verification that follows
// all treat that one file.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/updt_shell.h"
#include "updt_boot.h"
#include "updt_state.h"
#include "updt_status.h"
#include "updt_version.h"
#include "yarv_boot.h"

namespace {

constexpr size_t kCmdSize = 4096;

// Command lines and paths; false when cut, which would name another file.
__attribute__((format(printf, 2, 3))) bool Format(char (&sz)[kCmdSize], const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int cch = vsnprintf(sz, sizeof(sz), szFormat, args);
    va_end(args);
    return cch >= 0 && static_cast<size_t>(cch) < sizeof(sz);
}

struct Quoted {
    char sz[kCmdSize];
    bool fOk;
    explicit Quoted(const char *szText) : fOk(updt::ShellQuote(szText, sz, sizeof(sz))) {}
};

// A path, then the same path quoted for a command line.
struct ShellPath {
    char sz[kCmdSize] = {};
    char szQuoted[kCmdSize] = {};
    bool fOk = false;
    ShellPath(const char *szDir, const char *szName)
    {
        fOk = Format(sz, "%s/%s", szDir, szName) && updt::ShellQuote(sz, szQuoted, sizeof(szQuoted));
    }
};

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
    return Format(sz, "^[[:blank:]]*[^[:blank:]]+[[:blank:]]+[^[:blank:]]+[[:blank:]]+%s([[:blank:]]|$)",
                  szEscaped);
}

} // namespace

int YARVBootInitPatch(PATCHINFO *rgRows, int32_t cRows)
{
    if (!RowsOk(rgRows, cRows)) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    for (int32_t i = 0; i < cRows; ++i) {
        PATCHINFO &row = rgRows[i];
        struct stat st;
        if (access(row.file, F_OK) == 0) {
            if (stat(row.file, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
                return -1;
            }
            row.fneedupdate = 1;
            continue;
        }
        row.fneedupdate = 0;
        if (IsSet(row.required)) {
            syslog(LOG_ERR, "%s:%d Lake of %s for upgrade", __FILE__, __LINE__, row.file);
            return -1;
        }
        ShellPath target(SZ_BOOT_MOUNT_POINT, row.part);
        if (!target.fOk || (stat(target.sz, &st) != 0 && errno != ENOENT)) {
            syslog(LOG_ERR, "%s:%d Failed to stat file %s", __FILE__, __LINE__, target.sz);
            return -1;
        }
    }
    return 0;
}

int YARVBootBackupPatch(PATCHINFO *rgRows, int32_t cRows)
{
    if (!RowsOk(rgRows, cRows)) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    ShellPath backupDir(gszVolumePath, UPDT_BOOT_BACKUP_DIR);
    char szCmd[kCmdSize] = {};
    if (!backupDir.fOk || !Format(szCmd, "/bin/mkdir -p %s", backupDir.szQuoted) || system(szCmd) != 0) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE__, __LINE__, UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    // What an earlier update left must not be restored in this one: a row
    // that this run does not back up has no backup at all.
    for (int32_t i = 0; i < cRows; ++i) {
        ShellPath backup(backupDir.sz, rgRows[i].part);
        if (!backup.fOk || (unlink(backup.sz) != 0 && errno != ENOENT)) {
            syslog(LOG_ERR, "%s:%d fail to remove old backup %s", __FILE__, __LINE__, backup.sz);
            return -1;
        }
    }
    for (int32_t i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgRows[i];
        if (!IsSet(row.fneedupdate))
            continue;
        ShellPath source(SZ_BOOT_MOUNT_POINT, row.part);
        memset(szCmd, 0, sizeof(szCmd));
        if (source.fOk && Format(szCmd, "cp -f %s %s", source.szQuoted, backupDir.szQuoted) && system(szCmd) == 0)
            continue;
        // A half-written copy is no backup.
        ShellPath backup(backupDir.sz, row.part);
        if (backup.fOk)
            unlink(backup.sz);
        // An optional file may be absent; one that is there and could not
        // be saved would be removed by the restore.
        struct stat st;
        if (IsSet(row.required) || !source.fOk || lstat(source.sz, &st) == 0 || errno != ENOENT) {
            syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE__, __LINE__, szCmd);
            return -1;
        }
    }
    return 0;
}

int YARVBootInstallPatch(PATCHINFO *rgRows, int32_t cRows, int32_t fSmallUpdate)
{
    if (!RowsOk(rgRows, cRows)) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    // Only to be sure that both VERSION files can be read. A reader that
    // failed without an error number must still not read as success.
    {
        UPDT_SYS_INFO sys;
        memset(&sys, 0, sizeof(sys));
        int err = -1;
        if (UPDTGetSystemVersion("/", &sys, &err) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to get sys (/) info", __FILE__, __LINE__);
            return err;
        }
        UPDT_PATCH_INFO patch;
        memset(&patch, 0, sizeof(patch));
        err = -1;
        if (UPDTGetPatchVersion(gszUpdaterDir, &patch, &err) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to get patch (%s) info", __FILE__, __LINE__, gszUpdaterDir);
            return err;
        }
    }

    char szCmd[kCmdSize] = {};
    // The checksum lines are appended to it, so it starts empty; a file
    // that stays would fail the verification, not the install.
    Format(szCmd, "/bin/rm -f /tmp/%s.tmp", UPDT_CHECKSUM_FILE);
    const int rmResult = system(szCmd);
    (void)rmResult;

    for (int32_t i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgRows[i];
        if (!IsSet(row.fneedupdate) || strcmp(row.part, UPDT_CHECKSUM_FILE) == 0)
            continue;
        const bool fRemove = (strcmp(row.file, "hda1.tgz") == 0 && gSupportEmmcBoot == 0) ||
                             strcmp(row.file, "updater") == 0 || strcmp(row.file, "VERSION") == 0;
        ShellPath target(SZ_BOOT_MOUNT_POINT, row.part);
        memset(szCmd, 0, sizeof(szCmd));
        bool fBuilt = target.fOk;
        if (fRemove) {
            fBuilt = fBuilt && Format(szCmd, "/bin/rm -f %s", target.szQuoted);
            syslog(LOG_ERR, "%s:%d file [%s/%s] is being removed", __FILE__, __LINE__, SZ_BOOT_MOUNT_POINT,
                   row.part);
        } else {
            if (!fSmallUpdate) {
                char szPattern[kCmdSize] = {};
                const bool fPattern = ChecksumLinePattern(row.part, szPattern);
                const Quoted pattern(szPattern);
                if (!fPattern || !pattern.fOk ||
                    !Format(szCmd, "/bin/grep -E %s %s >> /tmp/%s.tmp", pattern.sz, UPDT_CHECKSUM_FILE,
                            UPDT_CHECKSUM_FILE) ||
                    system(szCmd) != 0) {
                    syslog(LOG_ERR, "%s:%d Fail to get checksum. [%s]", __FILE__, __LINE__, szCmd);
                    return -1;
                }
                syslog(LOG_ERR, "%s:%d checksum generated by [%s]", __FILE__, __LINE__, szCmd);
                memset(szCmd, 0, sizeof(szCmd));
            }
            const Quoted source(row.file);
            fBuilt = fBuilt && source.fOk && Format(szCmd, "/bin/cp -f %s %s", source.sz, target.szQuoted);
            syslog(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", __FILE__, __LINE__, row.file, target.sz);
        }
        if (!fBuilt || system(szCmd) != 0) {
            syslog(LOG_ERR, "%s:%d fail to install patch.", __FILE__, __LINE__);
            return -1;
        }
        syslog(LOG_ERR, "%s:%d file [%s/%s] process done.", __FILE__, __LINE__, SZ_BOOT_MOUNT_POINT, row.part);
    }

    if (!fSmallUpdate) {
        ShellPath checksum(SZ_BOOT_MOUNT_POINT, UPDT_CHECKSUM_FILE);
        memset(szCmd, 0, sizeof(szCmd));
        const int ret = checksum.fOk && Format(szCmd, "/bin/cp -f /tmp/%s.tmp %s", UPDT_CHECKSUM_FILE,
                                               checksum.szQuoted)
                            ? UPDTExecute(szCmd)
                            : -1;
        if (ret < 0) {
            syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", __FILE__, __LINE__, szCmd, ret);
            return -1;
        }
        syslog(LOG_ERR, "%s:%d checksum file updated by [%s]", __FILE__, __LINE__, szCmd);
    }

    const char szSync[] = "/bin/sync";
    const int ret = system(szSync);
    if (ret != 0) {
        syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d", __FILE__, __LINE__, szSync, ret);
        return -1;
    }
    return 0;
}

int YARVBootRestorePatch(PATCHINFO *rgRows, int32_t cRows)
{
    if (!RowsOk(rgRows, cRows)) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgRows[i];
        if (!IsSet(row.fneedupdate)) {
            syslog(LOG_ERR, "%s:%d Skip restoring [%s]", __FILE__, __LINE__, row.part);
            continue;
        }
        syslog(LOG_ERR, "%s:%d Restoring [%s]", __FILE__, __LINE__, row.part);
        char szBackup[kCmdSize] = {};
        const bool fBackup = Format(szBackup, "%s/%s/%s", gszVolumePath, UPDT_BOOT_BACKUP_DIR, row.part);
        ShellPath target(SZ_BOOT_MOUNT_POINT, row.part);
        int ret = -1;
        if (!fBackup || !target.fOk) {
            ret = -1;
        } else if (access(szBackup, F_OK) == 0) {
            const Quoted backup(szBackup);
            char szCmd[kCmdSize] = {};
            if (backup.fOk && Format(szCmd, "/bin/cp -f %s %s", backup.sz, target.szQuoted))
                ret = system(szCmd);
            syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", __FILE__, __LINE__, szBackup, target.sz,
                   ret);
        } else {
            ret = unlink(target.sz);
            const int errUnlink = errno;
            syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", __FILE__, __LINE__, target.sz, ret);
            // Nothing there is what the boot partition had.
            if (ret != 0 && errUnlink == ENOENT)
                ret = 0;
        }
        if (ret != 0) {
            syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from yarvboot", __FILE__, __LINE__, row.part);
            result = -1;
        }
    }
    return result;
}
