// Which flash partitions a patch rewrites, and where each one lies after
// the images that outgrow their partitions have been given erase blocks.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/shared_name.h"
#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/ylog.h"
#include "updt_flash.h"
#include "updt_status.h"

const PATCHINFO gMtdPartTemplate[UPDT_MTD_PART_ROWS] = {
    {UPDT_BOOTLOADER_PART, UPDT_BOOTLOADER_FILE, 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {UPDT_FIS_DIR_PART, UPDT_FIS_DIR_PART, 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_MTD_DEV_MAP gMtdDevMapTemplate[UPDT_MTD_DEV_MAP_PAIRS] = {
    {UPDT_BOOTLOADER_PART, "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {UPDT_FIS_DIR_PART, "/dev/mtd5"},
    {nullptr, nullptr},
};

UPDT_MTD_DEV_MAP gMtdDevMap[UPDT_MTD_DEV_MAP_PAIRS];
uint32_t gEraseBlockSize;

namespace {

constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", UPDT_FIS_DIR_PART};
constexpr size_t kPadChunk = 64 * 1024;
constexpr uint8_t kErasedByte = 0xFF;

using Fd = ycore::FdHolder;
constexpr int kRows = UPDT_PATCHINFO_TABLE_ROWS;

// A directory entry's name need not end within its 16 bytes.
bool FisNameIs(const FIS_DIR_ENTRY &entry, const char *szName)
{
    char szEntry[FIS_NAME_SIZE + 1] = {};
    memcpy(szEntry, entry.name, FIS_NAME_SIZE);
    return strcasecmp(szEntry, szName) == 0;
}

uint32_t BlocksFor32(uint32_t cb, uint32_t cbBlock)
{
    return cb / cbBlock + (cb % cbBlock != 0 ? 1 : 0);
}

uint32_t BlocksFor64(uint64_t cb, uint32_t cbBlock)
{
    return static_cast<uint32_t>(cb / cbBlock + (cb % cbBlock != 0 ? 1 : 0));
}

// The bootloader never lends: shrinking it would cut into the code that
// boots the device.
bool IsBootloaderRow(const PATCHINFO &row)
{
    return (row.file != nullptr && strcasecmp(row.file, UPDT_BOOTLOADER_FILE) == 0) ||
           (row.part != nullptr && strcasecmp(row.part, UPDT_BOOTLOADER_PART) == 0);
}

enum class Padded {
    kMade,
    kNoTempFile, // nothing to compare with: the bootloader stays
    kNoCopy,     // the image cannot be compared: it is written
};

// The image and its padding of erased bytes into /tmp/imgbuff.tmp, made
// here rather than by cp: a local user can plant a link at that path, and
// root must never write through it. The reason is logged when no such copy
// could be made.
Padded PaddedCopy(const char *szFile, int64_t cbPad)
{
    Fd dst(ycore::CreateFresh(UPDT_IMGBUFF_PATH, 0600));
    if (dst.get() < 0) {
        YLOG("fail to open %s", UPDT_IMGBUFF_PATH);
        return Padded::kNoTempFile;
    }
    Fd src(open(szFile, O_RDONLY | O_CLOEXEC));
    static uint8_t rgb[kPadChunk];
    bool fCopied = src.get() >= 0;
    for (ssize_t cb = 1; fCopied && cb > 0;) {
        cb = ycore::ReadFull(src.get(), rgb, sizeof(rgb));
        fCopied = cb >= 0 && ycore::WriteAll(dst.get(), rgb, static_cast<size_t>(cb));
    }
    if (!fCopied) {
        // No child ran: no exit status to give.
        YLOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile, -1);
        return Padded::kNoCopy;
    }
    memset(rgb, kErasedByte, sizeof(rgb));
    while (cbPad > 0) {
        const size_t cb = cbPad < static_cast<int64_t>(sizeof(rgb)) ? static_cast<size_t>(cbPad) : sizeof(rgb);
        if (!ycore::WriteAll(dst.get(), rgb, cb))
            return Padded::kNoCopy;
        cbPad -= static_cast<int64_t>(cb);
    }
    return Padded::kMade;
}

// True when the bootloader image, padded with erased bytes to the size of
// /dev/mtd0, has the device's CRC: then it is already on the flash.
bool BootloaderMatches(const char *szFile, uint32_t cbImage)
{
    char szDevCrc[UPDT_CKSUM_WORD_SIZE] = {};
    char szDevSize[UPDT_CKSUM_WORD_SIZE] = {};
    char szDev[16];
    snprintf(szDev, sizeof(szDev), "%s%d", "/dev/mtd", 0);
    bool fMatch = true;
    // A cksum that printed nothing read no device: nothing to compare with,
    // and the bootloader is left as it is.
    if (UPDTGetFileCksum(szDev, szDevCrc, szDevSize) == 0 && szDevCrc[0] != '\0') {
        const int64_t cbPad = static_cast<int64_t>(strtol(szDevSize, nullptr, 10)) - cbImage;
        char szCrc[UPDT_CKSUM_WORD_SIZE] = {};
        char szSize[UPDT_CKSUM_WORD_SIZE] = {};
        // An image that could not be copied and padded cannot be compared:
        // write it. Without the file to pad into, skip it.
        const Padded padded = PaddedCopy(szFile, cbPad);
        if (padded == Padded::kNoCopy ||
            (padded == Padded::kMade && UPDTGetFileCksum(UPDT_IMGBUFF_PATH, szCrc, szSize) == 0 &&
             strcmp(szCrc, szDevCrc) != 0))
            fMatch = false;
    }
    unlink(UPDT_IMGBUFF_PATH);
    if (fMatch)
        YLOG_TEXT("Skipping %s due to the checksum matches", szFile);
    return fMatch;
}

// Pass 1: every short row takes blocks, one at a time, from the movable
// row with most to spare (ties to the earlier row). False when a short row
// finds no donor.
bool LendBlocks(PATCHINFO *rgRows, int cRows)
{
    for (int r = 0; r < cRows; ++r) {
        while (rgRows[r].balance < 0) {
            int best = -1;
            int32_t bestBalance = INT32_MIN;
            for (int i = 0; i < cRows; ++i) {
                if (i == r || UPDTIsFixedPartition(rgRows[i].part) || IsBootloaderRow(rgRows[i]))
                    continue;
                if (rgRows[i].balance > bestBalance) {
                    best = i;
                    bestBalance = rgRows[i].balance;
                }
            }
            if (best < 0 || bestBalance <= 0)
                return false;
            --rgRows[best].balance;
            --rgRows[best].resize;
            ++rgRows[r].balance;
            ++rgRows[r].resize;
        }
    }
    return true;
}

// Pass 2: every movable row after a resized one moves by the blocks given
// away before it; every row that moved or changed size is to be written.
void Replace(PATCHINFO *rgRows, int cRows)
{
    int32_t shift = 0;
    for (PATCHINFO *row = rgRows; row < rgRows + cRows; ++row) {
        if (UPDTIsFixedPartition(row->part))
            continue;
        if (shift == 0 && row->resize == 0)
            continue;
        row->start += static_cast<uint32_t>(shift) * gEraseBlockSize;
        row->size += static_cast<uint32_t>(row->resize) * gEraseBlockSize;
        row->fneedupdate = 1;
        shift += row->resize;
    }
}

struct Span {
    uint64_t start, end;
};

uint64_t EndOf(const PATCHINFO &row)
{
    return uint64_t{row.start} + row.size;
}

// From the bootloader's start to the FIS directory's end, when the rows
// name both; else the 32-bit address space.
Span FlashOf(const PATCHINFO *rgRows, int cRows)
{
    const PATCHINFO *pBoot = nullptr, *pDir = nullptr;
    for (int i = 0; i < cRows; ++i) {
        if (IsBootloaderRow(rgRows[i]))
            pBoot = &rgRows[i];
        else if (rgRows[i].part != nullptr && strcasecmp(rgRows[i].part, UPDT_FIS_DIR_PART) == 0)
            pDir = &rgRows[i];
    }
    if (pBoot == nullptr || pDir == nullptr || EndOf(*pDir) <= pBoot->start)
        return Span{0, uint64_t{UINT32_MAX} + 1};
    return Span{pBoot->start, EndOf(*pDir)};
}

// The moving assumes that row k + 1 starts where row k ends. Checked over
// the rows that pass 2 would move or resize, from the first to the last
// (the neighbours that lend included); the others may lie anywhere.
bool MovedRowsInTableOrder(const PATCHINFO *rgRows, int cRows)
{
    int first = -1, last = -1;
    int32_t shift = 0;
    for (int i = 0; i < cRows; ++i) {
        const bool fFixed = UPDTIsFixedPartition(rgRows[i].part) != 0;
        if (rgRows[i].resize != 0 || (!fFixed && shift != 0)) {
            first = first < 0 ? i : first;
            last = i;
        }
        if (!fFixed)
            shift += rgRows[i].resize;
    }
    if (first < 0)
        return true;
    const Span flash = FlashOf(rgRows, cRows);
    for (int i = first; i <= last; ++i) {
        if (rgRows[i].start < flash.start || EndOf(rgRows[i]) > flash.end)
            return false;
        if (i < last && EndOf(rgRows[i]) != rgRows[i + 1].start)
            return false;
    }
    return true;
}

// What the moving must never do, checked before anything is written: lay a
// row over another, take it off the flash, or move or resize a fixed row
// or the bootloader.
bool PlacesSound(const PATCHINFO *rgBefore, const PATCHINFO *rgAfter, int cRows)
{
    const Span flash = FlashOf(rgBefore, cRows);
    for (int i = 0; i < cRows; ++i) {
        const PATCHINFO &row = rgAfter[i];
        const bool fMoved = row.start != rgBefore[i].start || row.size != rgBefore[i].size;
        if (!fMoved)
            continue;
        if (UPDTIsFixedPartition(row.part) || IsBootloaderRow(row))
            return false;
        if (row.start < flash.start || EndOf(row) > flash.end)
            return false;
        for (int j = 0; j < cRows; ++j) {
            const PATCHINFO &other = rgAfter[j];
            if (j != i && row.size != 0 && other.size != 0 && row.start < EndOf(other) && other.start < EndOf(row))
                return false;
        }
    }
    return true;
}

} // namespace

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        YLOG_FUNC("parameter error");
        return nullptr;
    }
    for (const UPDT_MTD_DEV_MAP *p = gMtdDevMap; p < gMtdDevMap + UPDT_MTD_DEV_MAP_PAIRS && p->name != nullptr; ++p)
        if (strcasecmp(p->name, szName) == 0)
            return p->dev;
    YLOG_FUNC("unknown partition name [%s]", szName);
    return nullptr;
}

int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *pEntries, int cEntries)
{
    if (szName == nullptr || pEntries == nullptr) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    for (int i = 0; i < cEntries; ++i)
        if (FisNameIs(pEntries[i], szName))
            return i;
    YLOG_FUNC("unknown partition name [%s]", szName);
    return -1;
}

int UPDTIsFixedPartition(const char *szName)
{
    if (szName == nullptr)
        return 0;
    for (const char *szFixed : kFixedPartitions)
        if (strcasecmp(szFixed, szName) == 0)
            return 1;
    return 0;
}

int UPDTInitPatchInfo(const FIS_DIR_ENTRY *pEntries, int cEntries)
{
    if (pEntries == nullptr || cEntries <= 0) {
        YLOG_FUNC("parameter error ");
        return -1;
    }
    const char *szFisDev = SzUPDTGetDeviceByName(UPDT_FIS_DIR_PART);
    struct mtd_info_user info;
    if (szFisDev == nullptr || YARVMTDGetDeviceInfo(szFisDev, &info, sizeof(info)) != 0) {
        YLOG_FUNC("fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        YLOG_FUNC("gEraseBlockSize == 0");
        return -1;
    }

    uint32_t ulAddrMtd7 = 0, ulSizeMtd7 = 0, ulAddrMtd0 = 0;
    for (int i = 0; i < cEntries; ++i) {
        if (FisNameIs(pEntries[i], UPDT_FIS_DIR_PART)) {
            ulAddrMtd7 = pEntries[i].flash_base;
            ulSizeMtd7 = pEntries[i].size;
        } else if (FisNameIs(pEntries[i], UPDT_BOOTLOADER_PART)) {
            ulAddrMtd0 = pEntries[i].flash_base;
        }
    }
    if (ulSizeMtd7 == 0 || ulAddrMtd7 <= ulAddrMtd0) {
        YLOG_FUNC("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(ulAddrMtd7),
                  static_cast<unsigned long>(ulAddrMtd0), static_cast<unsigned long>(ulSizeMtd7));
        YLOG_FUNC("flashsize == 0");
        return -1;
    }
    const uint32_t cbFlash = ulAddrMtd7 + ulSizeMtd7 - ulAddrMtd0;
    if (cbFlash == 0) {
        YLOG_FUNC("flashsize == 0");
        return -1;
    }
    YLOG_TEXT("flashsize = 0x%08X, eraseblock = 0x%08X", cbFlash, gEraseBlockSize);

    if (gBootPartCount <= 0)
        return 0;
    uint32_t cTotalBlocks = 0;
    for (int i = 0; i < gBootPartCount && i < UPDT_PATCHINFO_TABLE_ROWS; ++i) {
        PATCHINFO &row = gBootPartTable[i];
        const int idx = GetIdxByName(row.part, pEntries, cEntries);
        if (idx < 0) {
            YLOG_FUNC("get idx of partition %d [%s] fail", i, row.part ? row.part : "");
            return -1;
        }
        const FIS_DIR_ENTRY &e = pEntries[idx];
        struct stat st;
        bool fWrite = false;
        uint32_t cBlocks = 0;
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            YLOG_FUNC("file [%s] not included in the patch package ", row.file ? row.file : "");
        } else {
            row.datalen = static_cast<uint32_t>(st.st_size);
            fWrite = strcmp(row.file, UPDT_BOOTLOADER_FILE) != 0 || !BootloaderMatches(row.file, row.datalen);
            if (fWrite)
                cBlocks = BlocksFor64(static_cast<uint64_t>(st.st_size), gEraseBlockSize);
        }
        row.start = e.flash_base;
        row.size = e.size;
        if (!fWrite)
            row.datalen = e.data_length;
        const uint32_t cNeeded = fWrite ? cBlocks : BlocksFor32(e.data_length, gEraseBlockSize);
        row.balance = static_cast<int32_t>(e.size / gEraseBlockSize - cNeeded);
        row.resize = 0;
        row.fneedupdate = fWrite ? 1 : 0;
        cTotalBlocks += cBlocks;
        YLOG_TEXT("PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
                  "fneedupdate[%d]",
                  row.part, row.file ? row.file : "", row.start, static_cast<int>(row.size),
                  static_cast<unsigned long>(row.datalen), static_cast<int>(cBlocks), row.balance, row.fneedupdate);
    }
    if (cTotalBlocks > cbFlash / gEraseBlockSize) {
        YLOG_FUNC("the binary size exceeds flash size limit(total = %d)", static_cast<int>(cTotalBlocks));
        return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(PATCHINFO *rgRows, int cRows)
{
    if (rgRows == nullptr)
        return -1;
    // The plan is made on a copy: a layout it cannot move leaves the rows
    // as they were.
    const int cLend = cRows < 0 ? 0 : cRows < kRows ? cRows : kRows;
    int cWalk = 0;
    while (cWalk < kRows && rgRows[cWalk].part != nullptr)
        ++cWalk;
    const int cWork = cLend > cWalk ? cLend : cWalk;
    PATCHINFO rgWork[kRows];
    memcpy(rgWork, rgRows, sizeof(PATCHINFO) * static_cast<size_t>(cWork));
    if (!LendBlocks(rgWork, cLend)) {
        // The blocks lent before the short row stay lent, as they always did.
        memcpy(rgRows, rgWork, sizeof(PATCHINFO) * static_cast<size_t>(cLend));
        YLOG_FUNC("negative balance");
        return -1;
    }
    if (!MovedRowsInTableOrder(rgWork, cWalk)) {
        YLOG_FUNC("partitions out of order");
        return -1;
    }
    Replace(rgWork, cWalk);
    if (!PlacesSound(rgRows, rgWork, cWork)) {
        YLOG_FUNC("partitions out of order");
        return -1;
    }
    memcpy(rgRows, rgWork, sizeof(PATCHINFO) * static_cast<size_t>(cWork));
    return 0;
}
