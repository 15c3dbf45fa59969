// The system files for the next boot: the System Migration copy on the
// system partition, the system archive on the volume with its one-line
// checksum.yarv, and the package moves. A half-staged volume cannot finish
// its update, so a failed archive step takes everything off it again.
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/shared_name.h"
#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/patch_limits.h"
#include "internal/shell_line.h"
#include "internal/size_sum.h"
#include "internal/volume_path.h"
#include "internal/ylog.h"
#include "updt_analysis.h"
#include "updt_cksum.h"
#include "updt_stage.h"
#include "updt_state.h"
#include "updt_status.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_model.h"
#include "ylibc_proc.h"
#include "yarv_disk.h"
#include "yarv_fs.h"

namespace {

constexpr size_t kCopyCmdSize = 1024;
constexpr size_t kCmdSize = 4096;
constexpr size_t kNameSize = 256;
using updt::kPatchFileSlots;
constexpr const char *kRootMount = "/tmpRoot";
constexpr const char *kMigrationSub = "/.yarv/patch";
constexpr const char *kPatchChecksum = CKSUM_FILE_NAME;
// cp runs with its standard streams on /dev/null, no lock files, PATH only,
// in a session of its own.
constexpr unsigned kCopyFlags = 0xab;
constexpr int kGrepNoMatch = 1; // grep's status when no line matched
constexpr int kGrepTrouble = 2; // ...and when it could not read or write

int ExitStatus(int status)
{
    return (status & 0xff00) >> 8;
}

// ---- System Migration copy ----

// Appends the lines of the patch's checksum.yarv that name szName in their
// name field, exactly; "#" lines never. 0, kGrepNoMatch or kGrepTrouble.
int AppendChecksumLines(const char *szName, int fdOut)
{
    ycore::FilePtr in(fopen(kPatchChecksum, "re"));
    if (!in)
        return kGrepTrouble;
    ycore::MallocPtr<char> line;
    size_t cbLine = 0;
    int ret = kGrepNoMatch;
    for (;;) {
        char *psz = line.release();
        const ssize_t cch = getline(&psz, &cbLine, in.get());
        line.reset(psz);
        if (cch < 0)
            break;
        const char *p = psz;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '#')
            continue;
        // crc, size, then the name.
        const char *pName = p;
        for (int iField = 0; iField < 2; ++iField) {
            pName += strcspn(pName, " \t\n");
            pName += strspn(pName, " \t");
        }
        const size_t cchName = strcspn(pName, " \t\n");
        if (cchName == 0 || cchName != strlen(szName) || strncmp(pName, szName, cchName) != 0)
            continue;
        const bool fNewline = psz[cch - 1] == '\n';
        if (!ycore::WriteAll(fdOut, psz, static_cast<size_t>(cch)) || (!fNewline && !ycore::WriteAll(fdOut, "\n", 1)))
            return kGrepTrouble;
        ret = 0;
    }
    return ferror(in.get()) ? kGrepTrouble : ret;
}

// Steps after the mount; false when the copy failed (logged).
bool CopyToSystemPartition(char (&rgszFiles)[kPatchFileSlots][SYSTEM_PATCH_NAME_SIZE], int32_t cFiles,
                           const char *szDest)
{
    struct statfs64 sfs;
    if (statfs64(kRootMount, &sfs) != 0) {
        YLOG("failed to statfs %s", kRootMount);
        YLOG("not enough space for backup yarv image.");
        return false;
    }
    // Only an estimate: the copy replaces an older copy that it removes first.
    int64_t rest = static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize);
    bool fVerdict = true;
    for (int32_t i = 0; i < cFiles; ++i) {
        struct stat64 st;
        if (stat64(rgszFiles[i], &st) != 0) {
            YLOG("can't stat file %s", rgszFiles[i]);
            fVerdict = false;
            break;
        }
        rest -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (fVerdict && rest < 0)
        YLOG("not enough space.");

    char szCmd[kCopyCmdSize];
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/rm -rf %s", szDest))
        return false;
    int status = system(szCmd);
    if (ExitStatus(status) != 0)
        YLOG("fail to clear yarv boot folder (%s). WEXITSTATUS()=%d", szDest, ExitStatus(status));
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mkdir -p %s", szDest))
        return false;
    status = system(szCmd);
    struct stat64 stDest;
    if (ExitStatus(status) != 0 && !(stat64(szDest, &stDest) == 0 && S_ISDIR(stDest.st_mode))) {
        YLOG("fail to create yarv boot folder (%s). WEXITSTATUS()=%d", szDest, ExitStatus(status));
        YLOG("fail to make yarv boot folder (%s).", szDest);
        return false;
    }

    char szRecover[kCopyCmdSize];
    if (!ycore::BoundedFormat(szRecover, sizeof(szRecover), "/tmp/%s.recover", kPatchChecksum))
        return false;
    ycore::FdHolder fdRecover(ycore::CreateFresh(szRecover, 0644));
    bool fOk = fdRecover.get() >= 0;
    if (!fOk)
        YLOG("failed to get checksum, file(%s), Error[%d]", szRecover, kGrepTrouble);
    for (int32_t i = 0; fOk && i < cFiles; ++i) {
        // A patch file named "-n" is a file to cp, not an option.
        char szFile[SYSTEM_PATCH_NAME_SIZE + 2];
        if (!ycore::OperandName(rgszFiles[i], szFile, sizeof(szFile)) ||
            YLIBCProcExecl("/bin/cp", kCopyFlags, "-f", szFile, szDest, static_cast<const char *>(nullptr)) != 0) {
            YLOG("fail to backup image files. file(%s), to path(%s)", szFile, szDest);
            fOk = false;
            break;
        }
        const int ret = AppendChecksumLines(rgszFiles[i], fdRecover.get());
        if (ret != 0) {
            YLOG("failed to get checksum, file(%s), Error[%d]", rgszFiles[i], ret);
            fOk = false;
        }
    }
    if (fOk && close(fdRecover.release()) != 0) {
        YLOG("failed to get checksum, file(%s), Error[%d]", szRecover, kGrepTrouble);
        fOk = false;
    }
    char szTarget[kCopyCmdSize];
    if (fOk && (!ycore::BoundedFormat(szTarget, sizeof(szTarget), "%s/%s", szDest, kPatchChecksum) ||
                YLIBCProcExecl("/bin/cp", kCopyFlags, "-af", szRecover, szTarget,
                               static_cast<const char *>(nullptr)) != 0)) {
        YLOG("failed to update recover patch checksum");
        fOk = false;
    }
    if (!fOk) {
        YLOG("fail to back up image to %s", szDest);
        return false;
    }
    YLOG("successfully backup image for System Migration in path (%s).", szDest);
    return true;
}

// False when the copy failed; /tmpRoot is unmounted on every way out.
bool MigrationCopy()
{
    bool fOk = false;
    char rgszFiles[kPatchFileSlots][SYSTEM_PATCH_NAME_SIZE] = {};
    int32_t cFiles = 0;
    if (YARVSystemPatchFileGet(".", rgszFiles, sizeof(rgszFiles), &cFiles) < 0) {
        YLOG("fail to get system patch file names");
    } else {
        char szDev[32] = {};
        YARVDiskSysDevicePathGet(szDev, sizeof(szDev));
        char szDest[kCopyCmdSize];
        if (UPDTMountRootPartition(szDev) != 0) {
            YLOG("fail to mount root partition at %s", kRootMount);
        } else if (ycore::BoundedFormat(szDest, sizeof(szDest), "%s%s", kRootMount, kMigrationSub)) {
            fOk = CopyToSystemPartition(rgszFiles, cFiles, szDest);
        }
    }
    UPDTUmount(kRootMount);
    return fOk;
}

// ---- Removal of staged files ----

void RemoveStagedFile(const char *szPath)
{
    if (access(szPath, F_OK) == 0 && unlink(szPath) != 0)
        YLOG("unlink %s fail [%m]", szPath);
}

void RemoveStagedDir(const char *szPath)
{
    if (access(szPath, F_OK) == 0 && YLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
        YLOG("remove %s fail [%m]", szPath);
}

// szName of the volume, or a file of the patch directory. A volume named
// like an option ("-v -x") gets "./" in front: these paths go to rm and mv.
bool VolumePath(char (&sz)[kCmdSize], const char *szName)
{
    return updt::VolumeOperandPath(sz, sizeof(sz), szName);
}

bool PatchPath(char (&sz)[kCmdSize], const char *szName)
{
    return ycore::BoundedFormat(sz, sizeof(sz), "%s/%s", gszUpdaterDir, szName);
}

// ---- System archive ----

// Extract (true) or move (false). A need that cannot be represented fits
// on no volume.
bool ChooseExtract(const UPDT_PATCH_INFO &info, int fExtract)
{
    if (fExtract)
        return true;
    int64_t need = 0;
    const bool fNeed = updt::CheckedSum<int64_t>(
        {info.extractsize, info.packageextractsize, info.indexdbextractsize, info.yarvhdpackimgextractsize}, &need);
    if (fNeed && need <= 0) {
        YLOG("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs64 sfs;
    memset(&sfs, 0, sizeof(sfs));
    if (statfs64(gszVolumePath, &sfs) != 0) {
        YLOG("Failed to statfs %s [%m]", gszVolumePath);
        return false;
    }
    const int64_t cFreeKB =
        (static_cast<int64_t>(static_cast<int32_t>(sfs.f_bsize)) * static_cast<int64_t>(sfs.f_bavail)) >> 10;
    int64_t withMargin = 0;
    if (fNeed && updt::CheckedSum<int64_t>({need, updt::kExtractMarginKB}, &withMargin) && withMargin < cFreeKB)
        return true;
    // Shown as the largest number where even that sum cannot be.
    uint64_t shown = UINT64_MAX;
    if (fNeed)
        updt::CheckedSum<uint64_t>({static_cast<uint64_t>(need), updt::kExtractMarginKB + 1}, &shown);
    YLOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(shown),
         static_cast<unsigned long long>(cFreeKB));
    return false;
}

// 0..70 for the target's size against the expected one; 0 when nothing is
// expected.
int ExtractProgress(int64_t cbTarget, int64_t extractsize)
{
    if (extractsize <= 0)
        return 0;
    int64_t q = (cbTarget / 1024 * 100) / extractsize;
    if (q < 0)
        q = 0;
    if (q > 100)
        q = 100;
    return static_cast<int>(static_cast<double>(q) * 0.7);
}

// The extraction child's end, seen from the run: the child holds the only
// write end of a pipe, so the read end hangs up the moment the child is
// gone, on any kernel. The write end lies above 0..2, where the child puts
// /dev/null. Both stay -1 when no pipe could be had.
void OpenEndPipe(ycore::FdHolder &fdRead, ycore::FdHolder &fdWrite)
{
    int rgfd[2];
    if (pipe2(rgfd, O_CLOEXEC) != 0)
        return;
    fdRead.reset(rgfd[0]);
    fdWrite.reset(rgfd[1]);
    if (fdWrite.get() <= STDERR_FILENO)
        fdWrite.reset(fcntl(fdWrite.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (fdWrite.get() < 0)
        fdRead.reset(-1);
}

// Waits up to a second, less when the child ends first; true when it has.
bool WaitAPoll(int fdEnd)
{
    if (fdEnd < 0) {
        sleep(1);
        return false;
    }
    struct pollfd pfd = {fdEnd, POLLIN, 0};
    return poll(&pfd, 1, 1000) > 0;
}

bool Extract(const char *szSource, const char *szTarget, int64_t extractsize)
{
    char szCmd[kCmdSize];
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/usr/bin/xz -cd %s > %s", szSource, szTarget)) {
        YLOG("UPDTExecute(%s) fail.", szCmd);
        return false;
    }
    ycore::FdHolder fdEnd, fdChildEnd;
    OpenEndPipe(fdEnd, fdChildEnd);
    const int pid = YLIBCProcForkCloseIO();
    if (pid < 0) {
        YLOG("YLIBCProcFork fail[0x%04X %s:%d]", static_cast<unsigned>(YLIBCErrorGet()),
             YLIBCErrorGetFile() != nullptr ? YLIBCErrorGetFile() : "", YLIBCErrorGetLine());
        return false;
    }
    if (pid == 0) {
        if (UPDTExecute(szCmd) != 0) {
            YLOG("UPDTExecute(%s) fail.", szCmd);
            _exit(1);
        }
        _exit(0);
    }
    fdChildEnd.reset(-1);
    int64_t cbTarget = 0;
    bool fGone = false;
    for (;;) {
        int status = 0;
        // Once gone, the child is reaped at once: no record after its end.
        const pid_t r = waitpid(pid, &status, fGone ? 0 : WNOHANG);
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        struct stat64 st;
        if (stat64(szTarget, &st) == 0)
            cbTarget = st.st_size;
        else if (errno != ENOENT)
            YLOG("failed to stat %s, err=%m", szTarget);
        UPDTSetProgress(UPDT_STAGE_SYSTEM_FILES, ExtractProgress(cbTarget, extractsize));
        fGone = WaitAPoll(fdEnd.get());
    }
}

// The directory and the base name of szPath, each into its buffer.
bool SplitPath(const char *szPath, char (&szDir)[kNameSize], char (&szBase)[kNameSize])
{
    ycore::MallocPtr<char> dirCopy(strdup(szPath));
    ycore::MallocPtr<char> baseCopy(strdup(szPath));
    if (!dirCopy || !baseCopy) {
        YLOG("Failed to strdup [%m]");
        return false;
    }
    if (!ycore::BoundedFormat(szDir, sizeof(szDir), "%s", dirname(dirCopy.get())) ||
        !ycore::BoundedFormat(szBase, sizeof(szBase), "%s", basename(baseCopy.get())))
        return false;
    return true;
}

// The last line that the cksum tool prints for szBase in the current
// directory; none when the tool fails or the line does not end with the
// name, which would make a line that no verifier accepts.
ycore::MallocPtr<char> CksumLastLine(const char *szBase)
{
    FILE *pStream = YLIBCProcPopen(CKSUM_TOOL, "r", "-o", "3", szBase, static_cast<const char *>(nullptr));
    if (pStream == nullptr) {
        YLOG("cksum popen failed!");
        return nullptr;
    }
    ycore::MallocPtr<char> lastLine, line;
    size_t cbLine = 0;
    for (;;) {
        char *psz = line.release();
        const ssize_t cch = getdelim(&psz, &cbLine, '\n', pStream);
        line.reset(psz);
        if (cch < 0)
            break;
        if (cch > 0 && psz[cch - 1] == '\n')
            psz[cch - 1] = '\0';
        lastLine.reset(strdup(psz));
        if (!lastLine)
            break;
    }
    const size_t cchLast = lastLine ? strlen(lastLine.get()) : 0, cchBase = strlen(szBase);
    if (YLIBCProcPclose(pStream) != 0 || cchLast <= cchBase || strcmp(lastLine.get() + cchLast - cchBase, szBase) != 0) {
        YLOG("cksum popen failed!");
        return nullptr;
    }
    return lastLine;
}

// The line for the staged name szName: the tool's line for szBase (in the
// current directory) with szName for the name it ends with, then the
// sample's position past the size and its sum.
bool ChecksumLineOf(const char *szSummed, const char *szBase, const char *szName, char (&szLine)[kNameSize])
{
    const ycore::MallocPtr<char> toolLine = CksumLastLine(szBase);
    if (!toolLine)
        return false;
    int32_t offset = -1, sum = 0, size = 0;
    if (CksumSampleGet(szSummed, &offset, &sum, &size) != 0) {
        YLOG("Failed to calculate checksum of %s", szSummed);
        return false;
    }
    const int64_t sample = int64_t{size} + offset;
    const size_t cchKept = strlen(toolLine.get()) - strlen(szBase);
    if (sample > INT32_MAX ||
        !ycore::BoundedFormat(szLine, sizeof(szLine), "%.*s%s %" PRId32 " %" PRId32 "\n", static_cast<int>(cchKept),
                              toolLine.get(), szName, static_cast<int32_t>(sample), sum))
        return false;
    return true;
}

// The volume's checksum.yarv, emptied for the line; -1 when it cannot be.
int OpenVolumeChecksum()
{
    char szPath[kNameSize];
    if (!ycore::BoundedFormat(szPath, sizeof(szPath), "%s/%s", gszVolumePath, CKSUM_FILE_NAME))
        return -1;
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        YLOG("Failed to open file %s", szPath);
    return fd;
}

// The volume's checksum.yarv line for the staged archive szName, summed
// from szSummed: the archive itself, or the file that is about to become
// it, whose line is then made durable before that happens.
bool WriteChecksumLine(const char *szSummed, const char *szName)
{
    ycore::MallocPtr<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        YLOG("Failed to getcwd [%m]");
        return false;
    }
    char szDir[kNameSize], szBase[kNameSize];
    if (!SplitPath(szSummed, szDir, szBase))
        return false;
    const bool fStaged = strcmp(szBase, szName) == 0;
    if (chdir(szDir) != 0) {
        YLOG("Failed to chdir [%m]");
        return false;
    }
    // A failure must not leave the run in the volume: its relative paths
    // would name files there.
    struct DirBack {
        const char *szDir;
        ~DirBack()
        {
            if (szDir != nullptr && chdir(szDir) != 0)
                YLOG("Failed to chdir back to %s [%m]", szDir);
        }
    } back{cwd.get()};
    if (YLIBCFileIsRegular(szSummed) != 1) {
        YLOG("%s not exists!", szSummed);
        return false;
    }
    char szLine[kNameSize];
    if (!ChecksumLineOf(szSummed, szBase, szName, szLine))
        return false;
    ycore::FdHolder fd(OpenVolumeChecksum());
    if (fd.get() < 0)
        return false;
    bool fOk = ycore::WriteAll(fd.get(), szLine, strlen(szLine));
    if (!fOk)
        YLOG("writing unequal bytes to file");
    back.szDir = nullptr;
    if (chdir(cwd.get()) != 0) {
        YLOG("Failed to chdir back to %s [%m]", cwd.get());
        return false;
    }
    return (fStaged || fsync(fd.get()) == 0) && close(fd.release()) == 0 && fOk;
}

// The archive onto the volume with its checksum line; false when that
// failed (the volume then still holds whatever was staged).
bool StageArchive(const UPDT_PATCH_INFO &info, int fExtract, bool *pfMoved)
{
    char szSource[kCmdSize], szTar[kCmdSize], szTgz[kCmdSize];
    if (!PatchPath(szSource, "hda1.tgz") || !VolumePath(szTar, UPDT_STAGE_TAR) || !VolumePath(szTgz, UPDT_STAGE_TGZ))
        return false;
    // An earlier run's archive beside this one would be staged as well.
    RemoveStagedFile(szTar);
    RemoveStagedFile(szTgz);

    const bool fMove = !ChooseExtract(info, fExtract);
    const char *szStaged = fMove ? szTgz : szTar;
    if (!fMove) {
        YLOG("Decompress hda1.tgz to YarvUpgrade.tar");
        if (!Extract(szSource, szTar, info.extractsize))
            return false;
    } else {
        YLOG("Move hda1.tgz to %s", UPDT_STAGE_TGZ);
    }
    // A moved archive gets its line before the move: a run that finds
    // hda1.tgz gone has nothing to stage again, so a cut between the two
    // would leave the archive without its line for good.
    if (!WriteChecksumLine(fMove ? szSource : szTar, fMove ? UPDT_STAGE_TGZ : UPDT_STAGE_TAR)) {
        YLOG("Failed to write checksum of %s under %s", szStaged, gszVolumePath);
        return false;
    }
    if (fMove) {
        char szCmd[kCmdSize];
        *pfMoved = true;
        if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mv -f %s/hda1.tgz %s", gszUpdaterDir, szTgz) ||
            UPDTExecute(szCmd) != 0) {
            YLOG("UPDTExecute(%s) fail.", szCmd);
            return false;
        }
    }
    YLOG("checksum of %s is written", szStaged);
    return true;
}

// After a failed step the removal of the staged files must not take the
// only copy of the archive: it goes back into the patch directory.
void MoveArchiveBack()
{
    char szSource[kCmdSize], szTgz[kCmdSize], szCmd[kCmdSize];
    if (!PatchPath(szSource, "hda1.tgz") || !VolumePath(szTgz, UPDT_STAGE_TGZ) || access(szSource, F_OK) == 0 ||
        access(szTgz, F_OK) != 0)
        return;
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mv -f %s %s", szTgz, szSource) || UPDTExecute(szCmd) != 0)
        YLOG("UPDTExecute(%s) fail.", szCmd);
}

struct PackageMove {
    const char *szSource;
    const char *szTarget;
    bool fDir;
};

constexpr PackageMove kPackageMoves[] = {
    {"packages", UPDT_STAGE_PACKAGES, true},
    {"indexdb.txz", UPDT_STAGE_INDEXDB, false},
    {"yarvhdpack_img.txz", UPDT_STAGE_HDPACK, false},
};

void MovePackages()
{
    for (const PackageMove &m : kPackageMoves) {
        char szSource[kCmdSize], szTarget[kCmdSize], szCmd[kCmdSize];
        // The volume path has 31 characters at most: the target always fits.
        if (!PatchPath(szSource, m.szSource) || access(szSource, F_OK) != 0 || !VolumePath(szTarget, m.szTarget))
            continue;
        // mv would put the new directory inside an old one.
        if (m.fDir)
            RemoveStagedDir(szTarget);
        else
            RemoveStagedFile(szTarget);
        if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mv -f %s/%s %s", gszUpdaterDir, m.szSource, szTarget) ||
            UPDTExecute(szCmd) != 0)
            YLOG("mv %s to %s/%s fail.", m.szSource, gszVolumePath, m.szTarget);
    }
}

} // namespace

void UPDTRemoveUpgradeFiles(void)
{
    char sz[kCmdSize];
    if (VolumePath(sz, UPDT_STAGE_TAR))
        RemoveStagedFile(sz);
    if (VolumePath(sz, UPDT_STAGE_TGZ))
        RemoveStagedFile(sz);
    if (VolumePath(sz, UPDT_STAGE_PACKAGES))
        RemoveStagedDir(sz);
    if (VolumePath(sz, UPDT_STAGE_INDEXDB))
        RemoveStagedFile(sz);
    if (VolumePath(sz, UPDT_STAGE_HDPACK))
        RemoveStagedFile(sz);
}

int UPDTStageSystemFiles(const UPDT_PATCH_INFO *pPatchInfo, int fExtract)
{
    UPDT_PATCH_INFO info = {};
    if (pPatchInfo != nullptr)
        info = *pPatchInfo;

    if (!YLIBCConfIsPortbay() && !MigrationCopy() && YLIBCConfSupportDualHead() == 1) {
        YLOG("Failed to backup image");
        return UPDT_ERR_STAGE_MIGRATION;
    }

    char szSource[kCmdSize];
    if (PatchPath(szSource, "hda1.tgz") && access(szSource, F_OK) == 0) {
        bool fMoved = false;
        if (!StageArchive(info, fExtract, &fMoved)) {
            if (fMoved)
                MoveArchiveBack();
            UPDTRemoveUpgradeFiles();
            YLOG("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGE_ARCHIVE;
        }
    }

    UPDTSetProgress(UPDT_STAGE_SYSTEM_FILES, 70);
    MovePackages();
    return 0;
}
