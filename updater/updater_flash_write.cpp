// The flash write: dumps of every partition, the erase, write and
// verification of each changed one with retries, its FIS entry, and the
// rollback from the dumps. What this run changed on the flash is kept, so
// that the rollback puts back exactly that and nothing it did not touch.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/holders.h"
#include "internal/bounded_format.h"
#include "internal/flash_dump.h"
#include "internal/full_io.h"
#include "internal/shell_line.h"
#include "internal/ylog.h"
#include "updt_flash.h"
#include "updt_state.h"
#include "updt_status.h"

uint64_t gProgressTotal;
uint64_t gProgressDone;
uint64_t gProgressBase;

namespace {

constexpr int kAttempts = 3;
constexpr uint32_t kEraseStep = 0x80000;
constexpr uint32_t kMaxEraseBlock = 0x80000;
constexpr int kWriteChunk = 0x4000;
constexpr int kVerifyChunk = 0x2000;
constexpr double kTotalWeight = 7.7;
constexpr uint64_t kEraseWeight = 5;
constexpr int kDumpProgressBase = 30;
constexpr int kDumpProgressStep = 5;
constexpr int kWriteProgressBase = 60;
constexpr int kWriteProgressSpan = 40;
constexpr size_t kCmdSize = 1024;
constexpr size_t kPathSize = 512;

using Fd = ycore::FdHolder;
using Buffer = ycore::MallocPtr<char>;

constexpr const char *kDoPatch = "UPDTDoPatch";

// The window of one row as this run re-based it.
struct Touched {
    bool fTouched;
    uint32_t start, size;
};

// What one call of UPDTDoPatch did, beside the progress counters that the
// header names: UPDTDoPatch starts it afresh, its steps fill it, and
// UPDTRollBack reads it to put back exactly what the call changed.
struct FlashRun {
    // Per row of gBootPartTable: touched once the driver took the row's new
    // window. The rollback restores these rows, and every partition whose
    // old window overlaps one of them.
    Touched rgTouched[UPDT_PATCHINFO_TABLE_ROWS];
    // The FIS requests sent, in order: a directory image written after them
    // would undo them, so they go out again after it.
    FIS_ENTRY_MOD rgSent[UPDT_PATCHINFO_TABLE_ROWS];
    int cSent;
    // The image bytes of the rows written so far: each attempt's progress
    // starts from them.
    uint64_t cbEarlier;
    // The last flash-write value sent: a record goes out only when it
    // changes.
    int lastProgress;
};
FlashRun gRun = {{}, {}, 0, 0, -1};

void ReportWriteProgress()
{
    int value = kWriteProgressBase;
    // No bytes to write: nothing to measure against.
    if (gProgressTotal != 0)
        value = kWriteProgressBase +
                static_cast<int>(static_cast<uint32_t>(gProgressDone * kWriteProgressSpan / gProgressTotal));
    if (value > 100)
        value = 100;
    if (value == gRun.lastProgress)
        return;
    gRun.lastProgress = value;
    UPDTSetProgress(UPDT_STAGE_FLASH, value);
}

void FillRequest(FIS_ENTRY_MOD &mod, const char *szName, uint32_t base, uint32_t size, uint32_t datalen)
{
    memset(mod.name, 0, sizeof(mod.name));
    strncpy(mod.name, szName, sizeof(mod.name) - 1);
    mod.flash_base = base;
    mod.size = size;
    mod.data_length = datalen;
}

bool DumpPath(const char *szName, char (&sz)[kPathSize])
{
    return updt::FlashDumpPath(szName, sz, sizeof(sz));
}

// dd between a device and a dump.
bool DdCommand(const char *szFrom, const char *szTo, int cbBlock, char (&szCmd)[kCmdSize])
{
    return ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/dd if=%s of=%s bs=%d", szFrom, szTo, cbBlock);
}

// A failed open, read or write of a stream ("open", "read file", "write
// file"), with the errno that the call left.
void LogIoError(const char *szFunc, const char *szWhat, const char *szPath)
{
    const int err = errno;
    YLOG_WHERE_AS(szFunc, "%s [%s] error: (%d) %s.", szWhat, szPath, err, strerror(err));
}

// The chunked copy or comparison of a file with a device; szFunc names the
// routine in its lines. fProgress: the bytes count as flash-write work.
int Stream(const char *szFunc, const char *szSrc, const char *szDst, int64_t cbExpected, int cbChunk, bool fVerify,
           bool fProgress)
{
    if (szSrc == nullptr || szDst == nullptr || cbExpected == 0 || cbChunk <= 0)
        return -1;
    Fd src(open(szSrc, O_RDONLY | O_CLOEXEC));
    if (src.get() < 0) {
        LogIoError(szFunc, "open", szSrc);
        return -1;
    }
    Fd dst(open(szDst, (fVerify ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (dst.get() < 0) {
        LogIoError(szFunc, "open", szDst);
        return -1;
    }
    const size_t cb = static_cast<size_t>(cbChunk);
    Buffer buf(static_cast<char *>(malloc(fVerify ? 2 * cb : cb)));
    if (!buf) {
        YLOG_WHERE_AS(szFunc, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbChunk), errno, strerror(errno));
        return -1;
    }
    int64_t cbDone = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = read(src.get(), buf.get(), cb);
        if (n < 0 || errno != 0) {
            LogIoError(szFunc, "read file", szSrc);
            return -1;
        }
        if (n == 0)
            break;
        if (fVerify) {
            char *pDev = buf.get() + cb;
            if (ycore::ReadFull(dst.get(), pDev, static_cast<size_t>(n)) != n) {
                LogIoError(szFunc, "read file", szDst);
                return -1;
            }
            if (memcmp(buf.get(), pDev, static_cast<size_t>(n)) != 0) {
                YLOG_WHERE_AS(szFunc, "compare file [%s] vs [%s] error at offset 0x%lld", szSrc, szDst,
                              static_cast<long long>(cbDone));
                return -1;
            }
        } else if (write(dst.get(), buf.get(), static_cast<size_t>(n)) != n) {
            LogIoError(szFunc, "write file", szDst);
            return -1;
        }
        cbDone += n;
        if (fProgress) {
            gProgressDone += static_cast<uint64_t>(n);
            ReportWriteProgress();
        }
    }
    if (cbDone != cbExpected)
        YLOG_WHERE_AS(szFunc, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSrc,
                      static_cast<long long>(cbDone), static_cast<long long>(cbExpected), errno, strerror(errno));
    return 0;
}

// The device's bytes equal its dump's, read quietly: a difference is the
// ordinary case here, not a failure to report.
bool SameAsDump(const char *szDump, const char *szDev, uint32_t cb)
{
    Fd dump(open(szDump, O_RDONLY | O_CLOEXEC));
    Fd dev(open(szDev, O_RDONLY | O_CLOEXEC));
    if (dump.get() < 0 || dev.get() < 0)
        return false;
    static char rgbDump[kVerifyChunk], rgbDev[kVerifyChunk];
    for (uint32_t at = 0; at < cb;) {
        const size_t n = cb - at < sizeof(rgbDump) ? cb - at : sizeof(rgbDump);
        if (ycore::ReadFull(dump.get(), rgbDump, n) != static_cast<ssize_t>(n) ||
            ycore::ReadFull(dev.get(), rgbDev, n) != static_cast<ssize_t>(n) || memcmp(rgbDump, rgbDev, n) != 0)
            return false;
        at += static_cast<uint32_t>(n);
    }
    return true;
}

bool IsFisDirectoryRow(const PATCHINFO &row, const char *szDev)
{
    return strcmp(szDev, gszDevMtdPartition) == 0 || strcasecmp(row.part, UPDT_FIS_DIR_PART) == 0;
}

// One attempt's erase of the whole re-based device. -1: the attempt fails;
// -2: the row is given up.
int ErasePartition(const char *szFunc, const char *szDev)
{
    struct mtd_info_user info;
    if (YARVMTDGetDeviceInfo(szDev, &info, sizeof(info)) != 0) {
        YLOG_TEXT("Failed to get information of the device [%s]!!\n", szDev);
        return -2;
    }
    const uint32_t cbDev = info.size;
    const uint32_t cbBlock = info.erasesize;
    // A block of 0 cannot be stepped through.
    if (cbBlock > kMaxEraseBlock || cbBlock == 0) {
        YLOG_WHERE_AS(szFunc, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return -2;
    }
    const uint32_t cbRest = cbDev % kEraseStep;
    if (cbRest % cbBlock != 0) {
        YLOG_ROUTINE_AS(szFunc, "YARVMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return -1;
    }
    auto step = [&](uint32_t start, uint32_t cb) {
        if (YARVMTDErasePartitionRange(szDev, start, cb) != 0)
            YLOG_ROUTINE_AS(szFunc, "YARVMTDErasePartitionRange() %d - %d fail", static_cast<int>(start),
                            static_cast<int>(start + cb));
        gProgressDone += kEraseWeight * cb;
        ReportWriteProgress();
    };
    uint32_t offset = 0;
    for (uint32_t j = 0; j < cbDev / kEraseStep; ++j, offset += kEraseStep)
        step(offset, kEraseStep);
    for (uint32_t j = 0; j < cbRest / cbBlock; ++j, offset += cbBlock)
        step(offset, cbBlock);
    gProgressBase += kEraseWeight * cbDev;
    return 0;
}

int RowCount()
{
    return gBootPartCount < UPDT_PATCHINFO_TABLE_ROWS ? gBootPartCount : UPDT_PATCHINFO_TABLE_ROWS;
}

bool AnyTouched()
{
    for (const Touched &t : gRun.rgTouched)
        if (t.fTouched)
            return true;
    return false;
}

// The flash may end at the top of the address space: 64-bit ends.
bool OverlapsTouched(uint32_t start, uint32_t size)
{
    for (const Touched &t : gRun.rgTouched)
        if (t.fTouched && uint64_t{start} < uint64_t{t.start} + t.size && uint64_t{t.start} < uint64_t{start} + size)
            return true;
    return false;
}

// Puts one partition's contents back: old place, the dump's bytes. A
// partition found equal to its dump has nothing to undo: it is neither
// unlocked nor erased.
bool RestoreContents(const char *szFunc, const char *szDev, const FIS_DIR_ENTRY &e, const char *szDump)
{
    if (YARVMTDModifyPartitionSize(szDev, e.flash_base, e.size) != 0) {
        YLOG_ROUTINE_AS(szFunc, "YARVMTDModifyPartitionSize() fail");
        return false;
    }
    if (SameAsDump(szDump, szDev, e.size))
        return true;
    if (YARVMTDUnlock(szDev) != 0) {
        YLOG_ROUTINE_AS(szFunc, "unlock [%s] fail", szDev);
        return false;
    }
    YLOG_WHERE_AS(szFunc, "YARVMTDErasePartition(%s)...", szDev);
    if (YARVMTDErasePartition(szDev) != 0) {
        YLOG_ROUTINE_AS(szFunc, "YARVMTDErasePartition() fail");
        return false;
    }
    char szCmd[kCmdSize];
    if (!DdCommand(szDump, szDev, 131072, szCmd))
        return false;
    YLOG_FUNC_AS(szFunc, "command=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0)
        return false;
    return Stream(szFunc, szDump, szDev, e.size, kVerifyChunk, true, false) == 0;
}

bool RestoreEntry(const char *szFunc, const FIS_DIR_ENTRY &e, const char *szName)
{
    FIS_ENTRY_MOD mod;
    FillRequest(mod, szName, e.flash_base, e.size, e.data_length);
    if (YARVMTDModifyFISEntry(gszDevMtdPartition, &mod) != 0) {
        YLOG_ROUTINE_AS(szFunc, "YARVMTDModifyFISEntry() fail");
        return false;
    }
    return true;
}

// Three attempts; once the contents are back, an attempt only sends the
// FIS request again.
bool Restore(const char *szFunc, const char *szDev, const FIS_DIR_ENTRY &e, const char *szName)
{
    char szDump[kPathSize];
    if (!DumpPath(szName, szDump))
        return false;
    bool fContents = false;
    for (int k = 0; k < kAttempts; ++k) {
        fContents = fContents || RestoreContents(szFunc, szDev, e, szDump);
        if (fContents && RestoreEntry(szFunc, e, szName))
            return true;
    }
    return false;
}

// The row whose device holds the FIS directory goes back first: the other
// rows' FIS requests need the old directory in place. -1: no such row.
int FisDirectoryRow(int cRows)
{
    for (int i = 0; i < cRows; ++i) {
        const char *szPart = gBootPartTable[i].part;
        for (const UPDT_MTD_DEV_MAP *p = gMtdDevMap;
             szPart != nullptr && p < gMtdDevMap + UPDT_MTD_DEV_MAP_PAIRS && p->name != nullptr; ++p)
            if (strcasecmp(p->name, szPart) == 0 && strcmp(p->dev, gszDevMtdPartition) == 0)
                return i;
    }
    return -1;
}

// The n-th row to restore: the directory's row, then the others in order.
int RollbackRow(int n, int dirRow)
{
    if (dirRow < 0)
        return n;
    return n == 0 ? dirRow : n <= dirRow ? n - 1 : n;
}

// What the rows to write need before the first erase: their image, and a
// partition that holds it. A plan without them would erase partitions and
// only then fail.
bool PlanCanSucceed(const char *szFunc, int cRows)
{
    for (int i = 0; i < cRows; ++i) {
        const PATCHINFO &row = gBootPartTable[i];
        if (row.fneedupdate != 1)
            continue;
        char szImage[kPathSize];
        struct stat st;
        if (row.file == nullptr || !ycore::BoundedFormat(szImage, sizeof(szImage), "%s/%s", gszUpdaterDir, row.file) ||
            stat(szImage, &st) != 0) {
            YLOG_FUNC_AS(szFunc, "file [%s] not included in the patch package ", row.file ? row.file : "");
            return false;
        }
        if (row.datalen > row.size) {
            YLOG_FUNC_AS(szFunc, "fail to resize");
            return false;
        }
    }
    return true;
}

// The rebalancing when a row is short, then what every row to write needs.
bool PlanRows(int cRows)
{
    bool fShort = false;
    for (int i = 0; i < cRows; ++i)
        fShort = fShort || gBootPartTable[i].balance < 0;
    if (fShort) {
        YLOG_FUNC_AS(kDoPatch, "NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gBootPartTable, gBootPartCount) == -1) {
            YLOG_FUNC_AS(kDoPatch, "fail to resize");
            return false;
        }
    }
    return PlanCanSucceed(kDoPatch, cRows);
}

uint64_t BytesToWrite(int cRows)
{
    uint64_t cb = 0;
    for (int i = 0; i < cRows; ++i)
        if (gBootPartTable[i].fneedupdate == 1)
            cb += gBootPartTable[i].datalen;
    return cb;
}

// The FIS request of a row just written. After the directory's own image,
// the requests sent before it go out again. False: the request failed.
bool SendEntries(const PATCHINFO &row, const char *szDev)
{
    FIS_ENTRY_MOD mod;
    memset(&mod, 0, sizeof(mod));
    FillRequest(mod, row.part, row.start, row.size, row.datalen);
    if (YARVMTDModifyFISEntry(gszDevMtdPartition, &mod) != 0) {
        YLOG_ROUTINE_AS(kDoPatch, "YARVMTDModifyFISEntry() fail");
        return false;
    }
    if (IsFisDirectoryRow(row, szDev)) {
        for (int j = 0; j < gRun.cSent; ++j) {
            if (YARVMTDModifyFISEntry(gszDevMtdPartition, &gRun.rgSent[j]) != 0) {
                YLOG_ROUTINE_AS(kDoPatch, "YARVMTDModifyFISEntry() fail");
                return false;
            }
        }
    }
    gRun.rgSent[gRun.cSent++] = mod;
    return true;
}

// What one attempt at a row came to.
enum class Attempt {
    kDone,   // written, verified, its FIS entry sent
    kRetry,  // failed; the next attempt starts again from the unlock
    kGiveUp, // the device cannot be erased as planned: no attempt can succeed
    kStop,   // the FIS request failed: the write ends at once
};

// One attempt at row `row` on its re-based device: unlock, erase, write,
// verify, FIS entry.
Attempt WriteRowOnce(const PATCHINFO &row, const char *szDev, const char *szImage, int k)
{
    gProgressDone = gProgressBase + 2 * gRun.cbEarlier;
    ReportWriteProgress();
    if (YARVMTDUnlock(szDev) != 0) {
        YLOG_ROUTINE_AS(kDoPatch, "unlock [%s] fail", szDev);
        return Attempt::kRetry;
    }
    YLOG_WHERE_AS(kDoPatch, "Try to Erase MTD Partition(%s), [%zd/%d]...", szDev, static_cast<ssize_t>(k), kAttempts);
    const int erased = ErasePartition(kDoPatch, szDev);
    if (erased == -2)
        return Attempt::kGiveUp;
    if (erased != 0)
        return Attempt::kRetry;
    YLOG_WHERE_AS(kDoPatch, "Try to Write MTD Partition(%s), [%zd/%d]...", szDev, static_cast<ssize_t>(k), kAttempts);
    if (UPDTCopyFile(szImage, szDev, row.datalen, kWriteChunk) != 0)
        return Attempt::kRetry;
    YLOG_WHERE_AS(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", szDev, static_cast<ssize_t>(k), kAttempts);
    if (UPDTVerifyFile(szImage, szDev, row.datalen, kVerifyChunk) != 0)
        return Attempt::kRetry;
    return SendEntries(row, szDev) ? Attempt::kDone : Attempt::kStop;
}

// Row i: skipped when not marked; else re-based once and tried up to
// kAttempts times. False ends the write.
bool WriteRow(int i)
{
    const PATCHINFO &row = gBootPartTable[i];
    if (row.fneedupdate != 1) {
        YLOG_ROUTINE_AS(kDoPatch, "skip updating [%s]", row.part ? row.part : "");
        return true;
    }
    const char *szDev = SzUPDTGetDeviceByName(row.part);
    if (szDev == nullptr) {
        YLOG_FUNC_AS(kDoPatch, "fail to get device path");
        return false;
    }
    char szImage[kPathSize];
    if (!ycore::BoundedFormat(szImage, sizeof(szImage), "%s/%s", gszUpdaterDir, row.file ? row.file : ""))
        return false;
    // A failed re-base changed nothing: the row is touched only once the
    // driver took its new place.
    if (YARVMTDModifyPartitionSize(szDev, row.start, row.size) != 0) {
        YLOG_ROUTINE_AS(kDoPatch, "YARVMTDModifyPartitionSize() fail");
        return false;
    }
    gRun.rgTouched[i] = Touched{true, row.start, row.size};
    for (int k = 0; k < kAttempts; ++k) {
        switch (WriteRowOnce(row, szDev, szImage, k)) {
        case Attempt::kDone:
            YLOG_ROUTINE_AS(kDoPatch, "Finish updating [%s]", row.part);
            gRun.cbEarlier += row.datalen;
            return true;
        case Attempt::kRetry:
            continue;
        case Attempt::kGiveUp:
            // The attempts that failed before this one.
            YLOG_WHERE_AS(kDoPatch, "Try to Update [%s] %zd counts failed ...", szDev, static_cast<ssize_t>(k));
            return false;
        case Attempt::kStop:
            return false;
        }
    }
    YLOG_WHERE_AS(kDoPatch, "Try to Update [%s] %zd counts failed ...", szDev, static_cast<ssize_t>(kAttempts));
    return false;
}

} // namespace

int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t cbExpected, int cbChunk)
{
    return Stream(__func__, szSrc, szDst, cbExpected, cbChunk, false, true);
}

int UPDTVerifyFile(const char *szImage, const char *szDev, int64_t cbExpected, int cbChunk)
{
    return Stream(__func__, szImage, szDev, cbExpected, cbChunk, true, true);
}

int UPDTBackupOldPartition(const FIS_DIR_ENTRY *pEntries, int cEntries)
{
    if (pEntries == nullptr || cEntries <= 0) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    char szDir[kPathSize], szCmd[kCmdSize];
    if (!DumpPath(nullptr, szDir) ||
        !ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/rm -rf %s; /bin/mkdir -p %s", szDir, szDir))
        return -1;
    YLOG_TEXT("szCmd=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0)
        return -1;
    for (int i = 0; i < cEntries; ++i) {
        char szName[FIS_NAME_SIZE + 1];
        updt::FisEntryName(pEntries[i], szName);
        const char *szDev = SzUPDTGetDeviceByName(szName);
        if (szDev == nullptr) {
            YLOG_FUNC("fail to get device path");
            return -1;
        }
        char szDump[kPathSize];
        if (!DumpPath(szName, szDump) || !DdCommand(szDev, szDump, 16384, szCmd))
            return -1;
        YLOG_FUNC("command=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        UPDTSetProgress(UPDT_STAGE_FLASH, kDumpProgressBase + kDumpProgressStep * i);
    }
    return 0;
}

int UPDTDoPatch(const FIS_DIR_ENTRY *pEntries, int cEntries)
{
    if (pEntries == nullptr || cEntries <= 0) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    gRun = FlashRun{{}, {}, 0, 0, -1};
    const int cRows = RowCount();
    if (cRows > 0 && !PlanRows(cRows))
        return -1;
    gProgressTotal = static_cast<uint64_t>(static_cast<double>(gProgressTotal + BytesToWrite(cRows)) * kTotalWeight);
    for (int i = 0; i < cRows; ++i)
        if (!WriteRow(i))
            return -1;
    return 0;
}

int UPDTRollBack(const FIS_DIR_ENTRY *pEntries, int cEntries)
{
    if (pEntries == nullptr || cEntries <= 0) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    const int cRows = RowCount();
    int result = 0;
    const int dirRow = FisDirectoryRow(cRows);
    for (int n = 0; n < cRows; ++n) {
        const int i = RollbackRow(n, dirRow);
        const PATCHINFO &row = gBootPartTable[i];
        const char *szPart = row.part ? row.part : "";
        const bool fTouched = gRun.rgTouched[i].fTouched;
        // Rows this run left alone need no look-up unless their old place
        // was written over.
        const int idx = fTouched || AnyTouched() ? GetIdxByName(row.part, pEntries, cEntries) : -2;
        if (idx == -1 && fTouched) {
            YLOG_FUNC("get idx of partition %d [%s] fail", i, szPart);
            result = -1;
            continue;
        }
        if (!fTouched && (idx < 0 || !OverlapsTouched(pEntries[idx].flash_base, pEntries[idx].size))) {
            YLOG_ROUTINE("skip recoverying [%s]", szPart);
            continue;
        }
        const char *szDev = SzUPDTGetDeviceByName(row.part);
        if (szDev == nullptr) {
            YLOG_FUNC("fail to get device path");
            result = -1;
            continue;
        }
        char szName[FIS_NAME_SIZE + 1];
        updt::FisEntryName(pEntries[idx], szName);
        if (!Restore(__func__, szDev, pEntries[idx], szName)) {
            YLOG_WHERE("Try to Recover [%s] %zd counts failed ...", szDev, static_cast<ssize_t>(kAttempts));
            result = -1;
        }
    }
    return result;
}
