// The MSys flash engine. The driver's format wipes all eight partitions at
// once, so from the moment it is sent the caller must know that a rollback
// has to re-partition: the flag is set before the request, not after.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/flash_dump.h"
#include "internal/holders.h"
#include "internal/shell_line.h"
#include "internal/ylog.h"
#include "updt_flash.h"
#include "updt_msys.h"
#include "updt_state.h"
#include "updt_status.h"

namespace {

// Every ioctl here, both the info query and the format, goes through this one node.
constexpr const char *kDevice = "/dev/mtd0";
// With bs equal to one unit, dd's count= is a number of units, which is what UnitsFor gives.
constexpr int kCopyBlock = 16384; // one unit: count= is in units
static_assert(kCopyBlock == UPDT_MSYS_UNIT, "dd copies whole units");
// Progress for partition i is 65 + 5 * i: partition 0 reports 65 and partition 7 reports 100.
constexpr int kProgressBase = 65;
constexpr int kProgressStep = 5;
constexpr size_t kPathSize = 256;
constexpr size_t kCmdSize = 1024;

using Blocks = uint32_t[UPDT_MSYS_PARTITIONS];

// Rounds up to whole units: 16385 bytes with a 16384-byte unit gives 2 and 0 bytes gives 0. cbUnit
// must not be zero.
uint32_t UnitsFor(uint32_t cb, uint32_t cbUnit)
{
    return cb / cbUnit + (cb % cbUnit != 0 ? 1 : 0);
}

// Eight rows, each named: position is all that ties a row to its
// partition, and a short or unnamed table would re-partition the missing
// rows to nothing (the rebalancing also stops at the first unnamed row).
bool EightNamedRows()
{
    if (gBootPartCount != UPDT_MSYS_PARTITIONS)
        return false;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
        if (gBootPartTable[i].part == nullptr)
            return false;
    return true;
}

bool Exists(const char *szPath)
{
    struct stat st;
    return stat(szPath, &st) == 0;
}

// "<dir>/<file>": false when the row has no file or the path does not fit.
bool ImagePath(const PATCHINFO &row, char (&sz)[kPathSize])
{
    if (row.file == nullptr)
        return false;
    return ycore::BoundedFormat(sz, sizeof(sz), "%s/%s", gszUpdaterDir, row.file);
}

bool DumpPath(const FIS_DIR_ENTRY &entry, char (&sz)[kPathSize])
{
    char szName[FIS_NAME_SIZE + 1];
    updt::FisEntryName(entry, szName);
    return updt::FlashDumpPath(szName, sz, sizeof(sz));
}

int64_t FileSize(const char *szPath)
{
    struct stat st;
    // A stat failure gives -1, which never exceeds the unit limit in WritePartition, so dd then
    // copies the whole dump with no count.
    return stat(szPath, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void ReportPartition(int i)
{
    UPDTSetProgress(UPDT_STAGE_FLASH, kProgressBase + kProgressStep * i);
}

// Writes partition i from the patch's image, or from its dump when the
// patch does not bring it.
int WritePartition(const char *szFunc, int i, const FIS_DIR_ENTRY &entry)
{
    const PATCHINFO &row = gBootPartTable[i];
    char szImage[kPathSize], szDump[kPathSize];
    // The patch's image wins when its path fits and the file exists. Only otherwise is the dump
    // path built, and a failure there is reported as an overlong updater directory.
    const bool fImage = ImagePath(row, szImage) && Exists(szImage);
    if (!fImage && !DumpPath(entry, szDump)) {
        YLOG_FUNC("path too long [%s]", gszUpdaterDir);
        return -1;
    }
    const char *szSrc = fImage ? szImage : szDump;
    char szCmd[kCmdSize];
    bool fFits;
    // A partition that lent units is smaller than its dump; its data still
    // fits (the plan saw to that), the rest of the dump would not.
    const uint32_t cUnits = UnitsFor(row.size, UPDT_MSYS_UNIT);
    // The limit uses row.size, which the rebalancing may have shrunk: a 3-unit partition whose
    // dump holds 4 units gets count=3. An image is always copied whole.
    if (!fImage && FileSize(szDump) > static_cast<int64_t>(cUnits) * UPDT_MSYS_UNIT)
        fFits = ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/dd if=%s of=/dev/mtd%d bs=%d count=%u", szSrc, i,
                                 kCopyBlock, static_cast<unsigned>(cUnits));
    else
        fFits = ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/dd if=%s of=/dev/mtd%d bs=%d", szSrc, i, kCopyBlock);
    if (!fFits) {
        YLOG_FUNC("path too long [%s]", szSrc);
        return -1;
    }
    YLOG_TEXT("szCmd=[%s]", szCmd);
    // On a failed copy the progress is not advanced and the caller stops at this partition.
    if (UPDTExecute(szCmd) != 0)
        return -1;
    ReportPartition(i);
    YLOG_ROUTINE_AS(szFunc, "Finish updating [%s]", row.part);
    return 0;
}

} // namespace

int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *pEntries)
{
    // Every row must be named, with a name shorter than FIS_NAME_SIZE, so that strncpy below
    // copies it whole; this is checked before the device is opened.
    bool fNamed = pEntries != nullptr;
    for (int i = 0; fNamed && i < UPDT_MSYS_PARTITIONS; ++i)
        fNamed = gBootPartTable[i].part != nullptr && strlen(gBootPartTable[i].part) < FIS_NAME_SIZE;
    if (!fNamed) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    ycore::FdHolder fd(open(kDevice, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        YLOG_FUNC("fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    UPDT_MSYS_PART_INFO rgInfo[UPDT_MSYS_PARTITIONS];
    // Zeroing means any field the driver does not fill reads as 0.
    memset(rgInfo, 0, sizeof(rgInfo));
    if (ioctl(fd.get(), UPDT_MSYS_IOC_GET_INFO, rgInfo) != 0) {
        YLOG_FUNC("fail to get partition information, errno = %d", errno);
        return -1;
    }
    // Each flash_base is the sum of the sizes before it: sizes 10, 20 and 5 give bases 0, 10 and
    // 30.
    uint32_t base = 0;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        FIS_DIR_ENTRY &e = pEntries[i];
        memset(e.name, 0, sizeof(e.name));
        strncpy(e.name, gBootPartTable[i].part, sizeof(e.name) - 1);
        e.flash_base = base;
        e.size = rgInfo[i].size;
        e.data_length = rgInfo[i].data_length;
        base += rgInfo[i].size;
    }
    return UPDT_MSYS_PARTITIONS;
}

int UPDTMSysInitPatchInfo(const FIS_DIR_ENTRY *pEntries, int cEntries)
{
    // An empty table passes. A non-empty one must have exactly eight named rows, since rows are
    // matched to entries only by position.
    if (pEntries == nullptr || cEntries < UPDT_MSYS_PARTITIONS || (gBootPartCount > 0 && !EightNamedRows())) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    // The unit is set even when there is no table, and UPDTMSysDoPatch and UPDTMSysRollBack later
    // read gEraseBlockSize.
    gEraseBlockSize = UPDT_MSYS_UNIT;
    YLOG_TEXT("Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_UNITS,
           static_cast<int>(UPDT_MSYS_UNIT));
    if (gBootPartCount <= 0)
        return 0;
    uint64_t cTotal = 0;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        PATCHINFO &row = gBootPartTable[i];
        const FIS_DIR_ENTRY &e = pEntries[i];
        struct stat st;
        uint32_t cNeeded;
        // A row without a usable file keeps the partition's current data length, is sized from it
        // and is marked as not needing an update.
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            YLOG_FUNC("file [%s] not included in the patch package ", row.file ? row.file : "");
            row.datalen = e.data_length;
            cNeeded = UnitsFor(e.data_length, gEraseBlockSize);
            row.fneedupdate = 0;
        } else {
            const uint64_t cb = static_cast<uint64_t>(st.st_size);
            row.datalen = static_cast<uint32_t>(cb);
            // This is the same round-up as UnitsFor, done in 64 bits so that a large file's byte
            // count cannot overflow before the division.
            cNeeded = static_cast<uint32_t>(cb / gEraseBlockSize + (cb % gEraseBlockSize != 0 ? 1 : 0));
            row.fneedupdate = 1;
        }
        row.size = e.size;
        row.start = e.flash_base;
        // Balance is the units the partition has minus the units it needs: a 4-unit partition
        // needing 5 gives -1, so a negative value marks a partition that is too small.
        row.balance = static_cast<int32_t>(e.size / gEraseBlockSize - cNeeded);
        row.resize = 0;
        cTotal += cNeeded;
        YLOG_TEXT(
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.part, row.file ? row.file : "", row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(row.datalen), static_cast<int>(cNeeded), row.balance, row.fneedupdate);
    }
    // The sum over all eight partitions must fit the flash's unit count, or no plan can hold the
    // data and the patch is refused.
    if (cTotal > UPDT_MSYS_UNITS) {
        YLOG_FUNC("the binary size exceeds flash size limit(total = %d blocks)",
                  cTotal > INT32_MAX ? INT32_MAX : static_cast<int>(cTotal));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *pBlocks, int cBlocks)
{
    if (pBlocks == nullptr || cBlocks != UPDT_MSYS_PARTITIONS) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    ycore::FdHolder fd(open(kDevice, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        YLOG_FUNC("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The format takes the flash's total unit count, and the partition request then gives each of
    // the eight partitions its size in units.
    if (ioctl(fd.get(), UPDT_MSYS_IOC_FORMAT, static_cast<unsigned long>(UPDT_MSYS_UNITS)) != 0) {
        YLOG_FUNC("failed to format, errno = %d", errno);
        return -1;
    }
    Blocks rgBlocks;
    // Copies into a fixed eight-slot array, the shape the partition ioctl receives.
    memcpy(rgBlocks, pBlocks, sizeof(rgBlocks));
    if (ioctl(fd.get(), UPDT_MSYS_IOC_PARTITION, rgBlocks) != 0) {
        YLOG_FUNC("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FIS_DIR_ENTRY *pEntries, int cEntries, int *pfRepartitioned)
{
    if (pEntries == nullptr || cEntries < UPDT_MSYS_PARTITIONS || pfRepartitioned == nullptr ||
        (gBootPartCount > 0 && !EightNamedRows())) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    if (gBootPartCount <= 0)
        return 0;
    bool fShort = false;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
        fShort = fShort || gBootPartTable[i].balance < 0;
    if (fShort) {
        YLOG_FUNC("NEED RE-PARTITION!!");
        // For a group update, every row's image must be present before anything is touched; one
        // missing image ends the patch with the flash unchanged.
        if (gIsGroupUpdate == 1) {
            for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
                char szImage[kPathSize];
                if (!ImagePath(gBootPartTable[i], szImage) || !Exists(szImage)) {
                    const char *szFile = gBootPartTable[i].file;
                    YLOG_FUNC("failed to update. [%s] does not exist", szFile ? szFile : "");
                    return -1;
                }
            }
        }
        // The units are the rebalancing's: without them nothing can be sized.
        if (gEraseBlockSize == 0) {
            YLOG_FUNC("parameter error ");
            return -1;
        }
        // The block counts below are read from the rows' sizes after this call.
        if (ErrUPDTAdjustPartitionSize(gBootPartTable, gBootPartCount) != 0) {
            YLOG_FUNC("fail to resize");
            return -1;
        }
        Blocks rgBlocks;
        for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
            rgBlocks[i] = UnitsFor(gBootPartTable[i].size, gEraseBlockSize);
        // From here on the flash may be wiped: only the flag makes the
        // rollback re-partition it to the old sizes.
        *pfRepartitioned = 1;
        if (UPDTMSysFormat(rgBlocks, UPDT_MSYS_PARTITIONS) != 0) {
            YLOG_FUNC("fail to resize");
            return -1;
        }
    }
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        // The test reads the flag rather than fShort. After a format, every partition is
        // rewritten, because the format wiped them all; otherwise only rows with an image are
        // written.
        if (*pfRepartitioned == 0 && gBootPartTable[i].fneedupdate == 0) {
            YLOG_ROUTINE("skip updating [%s]", gBootPartTable[i].part);
            continue;
        }
        // The first failure ends the loop, so partitions before it already hold new data and a
        // rollback is needed.
        if (WritePartition(__func__, i, pEntries[i]) != 0)
            return -1;
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_DIR_ENTRY *pEntries, int cEntries, int fRepartitioned)
{
    // Unlike patching, rollback checks only the row count and not the names, and it logs an empty
    // string for an unnamed row.
    if (pEntries == nullptr || cEntries < UPDT_MSYS_PARTITIONS ||
        (gBootPartCount > 0 && gBootPartCount != UPDT_MSYS_PARTITIONS)) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    // The re-partition uses the entries' sizes, which are the layout read before patching, and it
    // happens only when the flag is exactly 1.
    if (fRepartitioned == 1) {
        // A rollback refused here would leave a wiped flash: without a plan
        // in this process the driver's own unit sizes the partitions.
        const uint32_t cbUnit = gEraseBlockSize != 0 ? gEraseBlockSize : UPDT_MSYS_UNIT;
        Blocks rgBlocks;
        for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
            rgBlocks[i] = UnitsFor(pEntries[i].size, cbUnit);
        if (UPDTMSysFormat(rgBlocks, UPDT_MSYS_PARTITIONS) != 0) {
            YLOG_FUNC("fail to resize");
            return -1;
        }
    }
    if (gBootPartCount <= 0)
        return 0;
    // Every partition is restored from its dump, whether or not it was written, and with no count,
    // since the sizes match the dumps once more.
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        char szDump[kPathSize], szCmd[kCmdSize];
        if (!DumpPath(pEntries[i], szDump) ||
            !ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/dd if=%s of=/dev/mtd%d bs=%d", szDump, i, kCopyBlock)) {
            YLOG_FUNC("path too long [%s]", gszUpdaterDir);
            return -1;
        }
        YLOG_FUNC("command=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        ReportPartition(i);
        const char *szPart = gBootPartTable[i].part;
        YLOG_ROUTINE("Finish updating [%s]", szPart ? szPart : "");
    }
    return 0;
}
