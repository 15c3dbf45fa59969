// Planning of the flash write: which rows the patch rewrites, where each
// partition lies, and the rebalancing of erase blocks between partitions.
#include <sys/stat.h>
#include <cerrno>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "updt_flash.h"

namespace {

using namespace flash_test;
using updt_test::RanClean;

// Lines sent with "routine(line): " before the text.
bool LoggedBy(const bed::Run &r, const std::string &routine, const std::string &text)
{
    for (const bed::LogLine &line : r.syslog) {
        if (line.text.compare(0, routine.size() + 1, routine + "(") != 0)
            continue;
        const size_t close = line.text.find("): ");
        if (close != std::string::npos && line.text.substr(close + 3) == text)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- lookups

TEST(FlashLookup, NamesDevicesAndFixedPartitions)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        memcpy(gMtdDevMap, gMtdDevMapTemplate, sizeof(gMtdDevMapTemplate));
        EXPECT_STREQ("/dev/mtd4", SzUPDTGetDeviceByName("redboot CONFIG"));
        EXPECT_EQ(gMtdDevMap[5].dev, SzUPDTGetDeviceByName("FIS Directory")) << "a pointer into the map";
        EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("RedBoot.msys"));
        EXPECT_EQ(nullptr, SzUPDTGetDeviceByName(nullptr));

        std::vector<FIS_DIR_ENTRY> dir(3);
        snprintf(dir[0].name, sizeof(dir[0].name), "%s", "zImage");
        memset(dir[1].name, 'A', sizeof(dir[1].name)); // no terminator within its 16 bytes
        snprintf(dir[2].name, sizeof(dir[2].name), "%s", "ZIMAGE");
        EXPECT_EQ(0, GetIdxByName("zimage", dir.data(), 3));
        EXPECT_EQ(-1, GetIdxByName("AAAAAAAAAAAAAAAA", dir.data(), 1));
        EXPECT_EQ(1, GetIdxByName("AAAAAAAAAAAAAAAA", dir.data(), 3));
        EXPECT_EQ(-1, GetIdxByName("zImage", dir.data(), 0));
        EXPECT_EQ(-1, GetIdxByName("zImage", nullptr, 3));
        EXPECT_EQ(-1, GetIdxByName(nullptr, dir.data(), 3));

        for (const char *sz : {"vendor", "redboot config", "FIS DIRECTORY"})
            EXPECT_EQ(1, UPDTIsFixedPartition(sz)) << sz;
        for (const char *sz : {"RedBoot", "zImage", "rd.gz", "vendor2"})
            EXPECT_EQ(0, UPDTIsFixedPartition(sz)) << sz;
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(LoggedBy(r, "SzUPDTGetDeviceByName", "unknown partition name [RedBoot.msys]"));
    EXPECT_TRUE(LoggedBy(r, "SzUPDTGetDeviceByName", "parameter error"));
    EXPECT_TRUE(LoggedBy(r, "GetIdxByName", "unknown partition name [zImage]"));
    int refused = 0;
    for (const bed::LogLine &line : r.syslog)
        refused += line.text.rfind("GetIdxByName(", 0) == 0 && line.text.find("): parameter error") != std::string::npos;
    EXPECT_EQ(2, refused);
}

// ---------------------------------------------------------------- rebalancing

struct Rebalance {
    const char *name;
    std::vector<int32_t> balances; // rows 0 to 5 of the template
    int result;
    std::vector<int32_t> resize;     // blocks given (+) or taken (-)
    std::vector<int32_t> startShift; // blocks moved
    std::vector<int32_t> marked;     // fneedupdate afterwards
    // Row 0 an ordinary partition, as in the rebalancing's own examples:
    // no bootloader row, so row 0 may lend.
    bool fOrdinaryRow0 = false;
    std::vector<uint32_t> sizes = {}; // rows 0 to 2 in blocks; none: 8 each, as the others
    std::vector<uint32_t> at = {};    // starts of rows 0 to 5 in blocks; none: one after the other
    const char *failure = "negative balance";
};

const std::vector<int32_t> kNone = {0, 0, 0, 0, 0, 0};

const Rebalance kRebalance[] = {
    // The bootloader (row 0) never lends, also when it has most to spare.
    {"BiggestDonorLends", {2, -1, 3, 0, 0, 0}, 0, {0, 1, -1, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}},
    {"BootloaderNeverLends", {3, -1, 3, 0, 0, 0}, 0, {0, 1, -1, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}},
    {"OnlyTheBootloaderHasBlocks", {5, -1, 0, 4, 4, 4}, -1, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    {"ShortRowLeadsTheDonor", {0, 3, -2, 0, 0, 0}, 0, {0, -2, 2, 0, 0, 0}, {0, 0, -2, 0, 0, 0}, {0, 1, 1, 0, 0, 0}},
    // A fixed row is lent blocks but neither moves nor grows.
    {"FixedRowIsNotMoved", {0, 0, 2, -1, 0, 0}, 0, {0, 0, -1, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}},
    {"NothingShort", {1, 0, 2, 0, 0, 0}, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    // Row 0 ordinary (zImage, rd.gz, hdd, then the fixed rows): ties go to
    // the earlier donor, row 0 included.
    {"LaterRowLends", {2, -1, 3, 0, 0, 0}, 0, {0, 1, -1, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}, true},
    {"RowZeroKeepsTheTie", {3, -1, 3, 0, 0, 0}, 0, {-1, 1, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, true},
    {"EarlierOfTwoLaterDonors", {-1, 2, 2, 0, 0, 0}, 0, {1, -1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0},
     true},
    {"TwoBlocksFromTwoDonors", {-2, 1, 1, 0, 0, 0}, 0, {2, -1, -1, 0, 0, 0}, {0, 2, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0},
     true},
    // The donor gives every block it has and keeps a size of 0.
    {"DonorShrunkToZero", {-1, 1, 0, 0, 0, 0}, 0, {1, -1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, true,
     {8, 1, 8}},
    // What was lent before the donors ran dry stays lent.
    {"DonorsRunDry", {1, -2, 0, 4, 4, 4}, -1, {-1, 1, 0, 0, 0, 0}, {}, {}, true},
    // Row 0 would lend across a gap of one block: refused, nothing changed.
    {"GapAfterRowZero", {3, -1, 3, 0, 0, 0}, -1, kNone, {}, {}, true, {}, {0, 9, 17, 25, 33, 41},
     "partitions out of order"},
    // rd.gz would only move, onto vendor, which lies inside it.
    {"MovedOntoAFixedRow", {-1, 0, 1, 0, 0, 0}, -1, kNone, {}, {}, true, {}, {0, 8, 16, 9, 30, 31},
     "partitions out of order"},
};

class FlashRebalance : public testing::TestWithParam<Rebalance> {};

TEST_P(FlashRebalance, MovesBlocksAndMarksMovedRows)
{
    REQUIRE_BED();
    const Rebalance c = GetParam();
    bed::Run r = bed::run(bed::Device(), [c] {
        const char *const ordinary[] = {"zImage", "rd.gz", "hdd"};
        PATCHINFO rows[UPDT_MTD_PART_ROWS + 1] = {};
        memcpy(rows, gMtdPartTemplate, sizeof(gMtdPartTemplate));
        gEraseBlockSize = kBlock;
        uint32_t at = kBase;
        for (size_t i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
            if (c.fOrdinaryRow0 && i < 3)
                rows[i].part = rows[i].file = ordinary[i];
            rows[i].start = c.at.empty() ? at : kBase + c.at[i] * kBlock;
            rows[i].size = (i < c.sizes.size() ? c.sizes[i] : 8) * kBlock;
            rows[i].balance = c.balances[i];
            at += rows[i].size;
        }
        PATCHINFO before[UPDT_MTD_PART_ROWS + 1];
        memcpy(before, rows, sizeof(rows));
        EXPECT_EQ(c.result, ErrUPDTAdjustPartitionSize(rows, UPDT_MTD_PART_ROWS));
        for (size_t i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
            EXPECT_EQ(c.resize[i], rows[i].resize) << "row " << i;
            EXPECT_EQ(before[i].balance + c.resize[i], rows[i].balance) << "row " << i;
            if (c.result != 0)
                continue;
            EXPECT_EQ(before[i].start + static_cast<uint32_t>(c.startShift[i]) * kBlock, rows[i].start) << "row " << i;
            const int32_t grown = UPDTIsFixedPartition(rows[i].part) ? 0 : c.resize[i];
            EXPECT_EQ(before[i].size + static_cast<uint32_t>(grown) * kBlock, rows[i].size) << "row " << i;
            EXPECT_EQ(c.marked[i], rows[i].fneedupdate) << "row " << i;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(c.result != 0, LoggedBy(r, "ErrUPDTAdjustPartitionSize", c.failure));
}

INSTANTIATE_TEST_SUITE_P(Table, FlashRebalance, testing::ValuesIn(kRebalance), updt_test::CaseName<Rebalance>);

// The span ends with the FIS Directory row wherever the table has it: rows
// after it in the table and on the flash are off the flash.
TEST(FlashRebalance, DirectoryRowBeforeTheMovedRows)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        PATCHINFO rows[UPDT_MTD_PART_ROWS + 1] = {};
        const int order[] = {0, 5, 1, 2, 3, 4};
        uint32_t at = kBase;
        for (int i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
            rows[i] = gMtdPartTemplate[order[i]];
            rows[i].start = at;
            rows[i].size = 8 * kBlock;
            at += rows[i].size;
        }
        gEraseBlockSize = kBlock;
        rows[2].balance = -1; // zImage
        rows[3].balance = 2;  // rd.gz
        PATCHINFO before[UPDT_MTD_PART_ROWS + 1];
        memcpy(before, rows, sizeof(rows));
        EXPECT_EQ(-1, ErrUPDTAdjustPartitionSize(rows, UPDT_MTD_PART_ROWS));
        EXPECT_EQ(0, memcmp(before, rows, sizeof(rows))) << "rows changed";
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(LoggedBy(r, "ErrUPDTAdjustPartitionSize", "partitions out of order"));
}

// A table that lacks its bootloader or FIS Directory row has no flash span
// to keep the rows in: the rows move as the blocks say, also from address 0
// on, where the MSys flash lays its partitions.
TEST(FlashRebalance, TableWithoutBootloaderOrDirectoryRow)
{
    REQUIRE_BED();
    for (const uint32_t base : {kBase, 0u})
        for (const char *szLeftOut : {UPDT_BOOTLOADER_PART, UPDT_FIS_DIR_PART}) {
            SCOPED_TRACE(std::string(szLeftOut) + " left out, rows from " + std::to_string(base));
            bed::Run r = bed::run(bed::Device(), [szLeftOut, base] {
                PATCHINFO rows[UPDT_MTD_PART_ROWS + 1] = {};
                int n = 0;
                uint32_t at = base;
                for (const PATCHINFO &t : gMtdPartTemplate) {
                    if (strcmp(t.part, szLeftOut) == 0)
                        continue;
                    rows[n] = t;
                    rows[n].start = at;
                    rows[n].size = 8 * kBlock;
                    at += rows[n].size;
                    ++n;
                }
                gEraseBlockSize = kBlock;
                const int z = strcmp(rows[0].part, "zImage") == 0 ? 0 : 1;
                rows[z].balance = -1;
                rows[z + 1].balance = 2;
                const PATCHINFO zBefore = rows[z], rdBefore = rows[z + 1];
                EXPECT_EQ(0, ErrUPDTAdjustPartitionSize(rows, n));
                EXPECT_EQ(zBefore.start, rows[z].start);
                EXPECT_EQ(zBefore.size + kBlock, rows[z].size);
                EXPECT_EQ(rdBefore.start + kBlock, rows[z + 1].start);
                EXPECT_EQ(rdBefore.size - kBlock, rows[z + 1].size);
                EXPECT_EQ(1, rows[z].fneedupdate);
                EXPECT_EQ(1, rows[z + 1].fneedupdate);
                return 0;
            });
            ASSERT_TRUE(RanClean(r));
            EXPECT_FALSE(r.logged("partitions out of order"));
        }
}

// A table of 32 named rows has no row without a part to end the last
// pass: it ends with the table. Row 1 lends a block to vendor, which does
// not grow, so rows 2 to 31 move down by it; the row after the table stays.
TEST(FlashRebalance, FullTableEndsTheLastPass)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        constexpr int kTable = UPDT_PATCHINFO_TABLE_ROWS;
        PATCHINFO rows[kTable + 1] = {};
        gEraseBlockSize = kBlock;
        for (int i = 0; i <= kTable; ++i) {
            rows[i].part = rows[i].file = i == 0 ? "vendor" : "hdd";
            rows[i].start = kBase + static_cast<uint32_t>(i + (i > 1 ? 1 : 0)) * kBlock;
            rows[i].size = (i == 1 ? 2 : 1) * kBlock;
        }
        rows[0].balance = -1;
        rows[1].balance = 1;
        PATCHINFO before[kTable + 1];
        memcpy(before, rows, sizeof(rows));
        EXPECT_EQ(0, ErrUPDTAdjustPartitionSize(rows, kTable));
        EXPECT_EQ(before[1].start, rows[1].start);
        EXPECT_EQ(kBlock, rows[1].size);
        for (int i = 2; i < kTable; ++i)
            EXPECT_EQ(before[i].start - kBlock, rows[i].start) << "row " << i;
        EXPECT_EQ(0, memcmp(&before[kTable], &rows[kTable], sizeof(PATCHINFO))) << "the row after the table";
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

// The rebalancing moves blocks between neighbours in table order. Where
// the rows it moves are not laid out that way on the flash, it refuses and
// leaves every row as it was. zImage is one block short, rd.gz lends.
struct Placed {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> blocks; // start and size of rows 0 to 5, in blocks
    std::vector<int32_t> balances;
    int result;
    std::vector<std::pair<uint32_t, uint32_t>> after; // on 0: start and size afterwards
    std::vector<int> order = {};                       // template rows in table order; none: the template's
    int count = UPDT_MTD_PART_ROWS;                     // the row count given; row 6 is a zero row
    std::pair<const char *, const char *> boot = {UPDT_BOOTLOADER_PART, UPDT_BOOTLOADER_FILE}; // its part and file
};

const std::vector<int32_t> kZShort = {0, -1, 3, 0, 0, 0};
const std::vector<int32_t> kVendorShort = {0, 0, 2, -1, 0, 0};
const std::vector<std::pair<uint32_t, uint32_t>> kInOrder = {{0, 2}, {2, 16}, {18, 43}, {61, 1}, {62, 1}, {63, 1}};
const std::vector<std::pair<uint32_t, uint32_t>> kInOrderMoved = {{0, 2}, {2, 17}, {19, 42}, {61, 1}, {62, 1}, {63, 1}};
// RedBoot, vendor, zImage, rd.gz and the other fixed rows: vendor, one block
// short, takes one of zImage, and rd.gz moves down by it.
const std::vector<int> kVendorFirst = {0, 3, 1, 2, 4, 5};
const std::vector<int32_t> kVendorFirstShort = {0, -1, 2, 0, 0, 0};
const std::vector<std::pair<uint32_t, uint32_t>> kVendorFirstAt = {{0, 2}, {2, 1}, {3, 16}, {19, 42}, {61, 1}, {62, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> kVendorFirstMoved = {{0, 2}, {2, 1}, {3, 15}, {18, 42}, {61, 1}, {62, 2}};
const Placed kPlaced[] = {
    {"InOrder", kInOrder, kZShort, 0, kInOrderMoved},
    // The bootloader never lends, known by either name: a part named as its
    // file, or the partition's name without a file.
    {"BootloaderPartNamedAsItsFile", kInOrder, {3, -1, 3, 0, 0, 0}, 0, kInOrderMoved, {}, UPDT_MTD_PART_ROWS,
     {UPDT_BOOTLOADER_FILE, UPDT_BOOTLOADER_FILE}},
    {"BootloaderWithoutAFile", kInOrder, {3, -1, 3, 0, 0, 0}, 0, kInOrderMoved, {}, UPDT_MTD_PART_ROWS,
     {UPDT_BOOTLOADER_PART, nullptr}},
    // Lent over a zero row past the table's last; the last pass ends at it.
    {"CountPastTheLastRow", kInOrder, kZShort, 0, kInOrderMoved, {}, UPDT_MTD_PART_ROWS + 1},
    // vendor is lent a block of rd.gz; zImage and the fixed rows after
    // vendor lie anywhere.
    {"FixedRowLentOthersAnywhere", {{0, 2}, {3, 15}, {18, 43}, {61, 1}, {63, 1}, {62, 1}}, kVendorShort, 0,
     {{0, 2}, {3, 15}, {18, 42}, {61, 1}, {63, 1}, {62, 1}}},
    {"MovedDownAfterALentFixedRow", kVendorFirstAt, kVendorFirstShort, 0, kVendorFirstMoved, kVendorFirst},
    // The last pass goes past the count, to the first row without a part.
    {"MovedDownPastTheCount", kVendorFirstAt, kVendorFirstShort, 0, kVendorFirstMoved, kVendorFirst, 3},
    {"GapBeforeTheRowMovedDown", {{0, 2}, {2, 1}, {3, 16}, {20, 41}, {61, 1}, {62, 2}}, kVendorFirstShort, -1, {},
     kVendorFirst},
    // The flash starts where the bootloader does, also when its entry is
    // empty: vendor, just below, is off it.
    {"BelowAnEmptyBootloader", {{3, 0}, {2, 1}, {3, 16}, {19, 42}, {61, 1}, {62, 2}}, kVendorFirstShort, -1, {},
     kVendorFirst},
    // A row of 0 bytes lies nowhere: rows move over it, and it may move
    // into another (rd.gz, after vendor, by the block zImage lent vendor).
    {"EmptyRowInsideTheDonor", {{0, 2}, {2, 16}, {18, 43}, {30, 0}, {62, 1}, {63, 1}}, kZShort, 0,
     {{0, 2}, {2, 17}, {19, 42}, {30, 0}, {62, 1}, {63, 1}}},
    {"EmptyRowMovedIntoAFixedRow", {{0, 2}, {2, 16}, {18, 2}, {20, 0}, {61, 1}, {62, 2}}, {0, 2, -1, 0, 0, 0}, 0,
     {{0, 2}, {2, 15}, {18, 2}, {19, 0}, {61, 1}, {62, 2}}, {0, 1, 3, 2, 4, 5}},
    // Rows the rebalancing does not touch may lie anywhere.
    {"UntouchedRowsAnywhere", {{0, 2}, {2, 16}, {18, 43}, {63, 1}, {61, 1}, {62, 1}}, kZShort, 0,
     {{0, 2}, {2, 17}, {19, 42}, {63, 1}, {61, 1}, {62, 1}}},
    {"RdBelowZImage", {{0, 2}, {45, 16}, {2, 43}, {61, 1}, {62, 1}, {63, 1}}, kZShort, -1, {}},
    {"GapBetweenZImageAndRd", {{0, 2}, {2, 16}, {19, 42}, {61, 1}, {62, 1}, {63, 1}}, kZShort, -1, {}},
    // Two blocks at 18 belong to a partition that no row names.
    {"UnlistedPartitionBetween", {{0, 2}, {2, 16}, {20, 41}, {61, 1}, {62, 1}, {63, 1}}, kZShort, -1, {}},
    {"EntriesOverlap", {{0, 2}, {2, 16}, {17, 44}, {61, 1}, {62, 1}, {63, 1}}, kZShort, -1, {}},
    // vendor lies inside rd.gz, which would move over it.
    {"FixedRowInsideTheDonor", {{0, 2}, {2, 16}, {18, 43}, {30, 1}, {62, 1}, {63, 1}}, kZShort, -1, {}},
    {"RdReachesPastTheFlash", {{0, 2}, {2, 16}, {18, 47}, {61, 1}, {62, 1}, {63, 1}}, kZShort, -1, {}},
    // The directory lies below zImage and rd.gz, which overlap nothing but
    // lie past the directory's end: off the flash.
    {"AboveTheDirectory", {{0, 2}, {3, 16}, {19, 43}, {62, 1}, {63, 1}, {2, 1}}, kZShort, -1, {}},
    // zImage and rd.gz in one run below the bootloader's start: off the flash.
    {"BelowTheBootloader", {{61, 2}, {0, 2}, {2, 59}, {63, 1}, {64, 1}, {65, 1}}, kZShort, -1, {}},
    // The directory ends where the bootloader starts: no span to keep to
    // but the 32-bit address space. rd.gz ends right at its top; vendor,
    // lent a block, reaches past it.
    {"DirectoryBelowTheBootloader", {{1, 2}, {3, 16}, {19, 43}, {62, 1}, {63, 1}, {0, 1}}, kZShort, 0,
     {{1, 2}, {3, 17}, {20, 42}, {62, 1}, {63, 1}, {0, 1}}},
    {"UpToTheTopOfTheAddressSpace", {{3, 2}, {5, 16}, {21, 1003}, {2, 1}, {1, 1}, {0, 1}}, kZShort, 0,
     {{3, 2}, {5, 17}, {22, 1002}, {2, 1}, {1, 1}, {0, 1}}},
    {"PastTheTopOfTheAddressSpace", {{2, 2}, {4, 15}, {19, 43}, {62, 1000}, {1, 1}, {0, 1}}, kVendorShort, -1, {}},
    // rd.gz lends its only block and keeps a size of 0.
    {"DonorShrunkToZero", {{0, 2}, {2, 16}, {18, 1}, {19, 1}, {20, 1}, {21, 1}}, {0, -1, 1, 0, 0, 0}, 0,
     {{0, 2}, {2, 17}, {19, 0}, {19, 1}, {20, 1}, {21, 1}}},
    // The bootloader keeps its place and size, also when it is short.
    {"ShortBootloader", {{0, 2}, {2, 16}, {18, 43}, {61, 1}, {62, 1}, {63, 1}}, {-1, 3, 0, 0, 0, 0}, -1, {}},
};

class FlashRebalanceLayout : public testing::TestWithParam<Placed> {};

TEST_P(FlashRebalanceLayout, MovesOnlyRowsLaidOutInTableOrder)
{
    REQUIRE_BED();
    const Placed c = GetParam();
    bed::Run r = bed::run(bed::Device(), [c] {
        PATCHINFO rows[UPDT_MTD_PART_ROWS + 1] = {};
        PATCHINFO named[UPDT_MTD_PART_ROWS];
        memcpy(named, gMtdPartTemplate, sizeof(gMtdPartTemplate));
        named[0].part = c.boot.first;
        named[0].file = c.boot.second;
        gEraseBlockSize = kBlock;
        for (size_t i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
            rows[i] = named[c.order.empty() ? i : static_cast<size_t>(c.order[i])];
            rows[i].start = kBase + c.blocks[i].first * kBlock;
            rows[i].size = c.blocks[i].second * kBlock;
            rows[i].balance = c.balances[i];
        }
        PATCHINFO before[UPDT_MTD_PART_ROWS + 1];
        memcpy(before, rows, sizeof(rows));
        EXPECT_EQ(c.result, ErrUPDTAdjustPartitionSize(rows, c.count));
        if (c.result != 0) {
            EXPECT_EQ(0, memcmp(before, rows, sizeof(rows))) << "rows changed";
            return 0;
        }
        for (size_t i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
            EXPECT_EQ(kBase + c.after[i].first * kBlock, rows[i].start) << "row " << i;
            EXPECT_EQ(c.after[i].second * kBlock, rows[i].size) << "row " << i;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(c.result != 0, LoggedBy(r, "ErrUPDTAdjustPartitionSize", "partitions out of order"));
    EXPECT_FALSE(LoggedBy(r, "ErrUPDTAdjustPartitionSize", "negative balance"));
}

INSTANTIATE_TEST_SUITE_P(Table, FlashRebalanceLayout, testing::ValuesIn(kPlaced), updt_test::CaseName<Placed>);

// ---------------------------------------------------------------- filling the rows

struct Planned {
    uint32_t start, size, datalen;
    int32_t balance, fneedupdate;
};

bed::Run Plan(const bed::mtd::Sim &sim, const std::map<std::string, std::string> &files, int expected,
              std::vector<Planned> *pRows, const std::vector<bed::mtd::FisEntry> *pDir = nullptr)
{
    bed::Device dev = PatchDevice(sim, files);
    bed::Run r = bed::run(dev, [expected, pDir] {
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        if (pDir != nullptr) {
            entries.assign(pDir->size(), FIS_DIR_ENTRY{});
            for (size_t i = 0; i < pDir->size(); ++i) {
                snprintf(entries[i].name, sizeof(entries[i].name), "%s", (*pDir)[i].name.c_str());
                entries[i].flash_base = (*pDir)[i].flash_base;
                entries[i].size = (*pDir)[i].size;
                entries[i].data_length = (*pDir)[i].data_length;
            }
        }
        EXPECT_EQ(expected, UPDTInitPatchInfo(entries.data(), static_cast<int>(entries.size())));
        EXPECT_EQ(kBlock, gEraseBlockSize);
        struct stat st;
        EXPECT_NE(0, stat(UPDT_IMGBUFF_PATH, &st)) << "the padded copy is removed";
        // The rows go out through the standard output, to the parent.
        for (int i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
            const PATCHINFO &row = gBootPartTable[i];
            printf("%u %u %u %d %d\n", row.start, row.size, row.datalen, row.balance, row.fneedupdate);
        }
        return 0;
    });
    pRows->clear();
    size_t at = 0;
    for (int i = 0; i < UPDT_MTD_PART_ROWS; ++i) {
        Planned p{};
        const size_t eol = r.out.find('\n', at);
        if (eol == std::string::npos)
            break;
        sscanf(r.out.c_str() + at, "%u %u %u %d %d", &p.start, &p.size, &p.datalen, &p.balance, &p.fneedupdate);
        pRows->push_back(p);
        at = eol + 1;
    }
    return r;
}

TEST(FlashPlan, RowsToWriteAndToSkip)
{
    REQUIRE_BED();
    const auto layout = Layout({0x30000, 0x150000, 0x400000, 0x1000, 0x1000, 0x600});
    std::vector<Planned> rows;
    // zImage needs 3 blocks for one byte over 2; rd.bin fills its partition exactly.
    bed::Run r = Plan(OldFlash(layout), {{"zImage", Image('z', 0x40001)}, {"rd.bin", Image('r', 0x560000)}}, 0, &rows);
    ASSERT_TRUE(RanClean(r));
    ASSERT_EQ(6u, rows.size());
    const Planned expected[] = {
        {layout[0].flash_base, 0x40000, 0x30000, 2 - 2, 0},   // no RedBoot.msys: data length of the entry
        {layout[1].flash_base, 0x200000, 0x40001, 16 - 3, 1}, // written
        {layout[2].flash_base, 0x560000, 0x560000, 43 - 43, 1},
        {layout[3].flash_base, 0x20000, 0x1000, 1 - 1, 0},
        {layout[4].flash_base, 0x20000, 0x1000, 1 - 1, 0},
        {layout[5].flash_base, 0x20000, 0x600, 1 - 1, 0},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(expected[i].start, rows[i].start) << i;
        EXPECT_EQ(expected[i].size, rows[i].size) << i;
        EXPECT_EQ(expected[i].datalen, rows[i].datalen) << i;
        EXPECT_EQ(expected[i].balance, rows[i].balance) << i;
        EXPECT_EQ(expected[i].fneedupdate, rows[i].fneedupdate) << i;
    }
    EXPECT_TRUE(LoggedBy(r, "UPDTInitPatchInfo", "file [vendor] not included in the patch package "));
    EXPECT_TRUE(r.logged("flashsize = 0x00800000, eraseblock = 0x00020000"));
    EXPECT_TRUE(r.logged("PATCHINFO: part[zImage] file[zImage] start = [0xF8040000] size[0x2097152] "
                         "datalen=[0x00040001] nblock[3] balance[13] fneedupdate[1]"));
    EXPECT_TRUE(r.logged("PATCHINFO: part[vendor] file[vendor] start = [0xF87A0000] size[0x131072] "
                         "datalen=[0x00001000] nblock[0] balance[0] fneedupdate[0]"));
}

// Rows to skip count the blocks of their old data length, rounded up: a
// whole block is one, a byte more two.
TEST(FlashPlan, RowsToSkipCountTheirOldData)
{
    REQUIRE_BED();
    const auto layout = Layout({0x40000, 0x20001, 0, 0x20000, 1, 0x20000});
    std::vector<Planned> rows;
    bed::Run r = Plan(OldFlash(layout), {}, 0, &rows);
    ASSERT_TRUE(RanClean(r));
    ASSERT_EQ(6u, rows.size());
    const int32_t balances[] = {2 - 2, 16 - 2, 43 - 0, 1 - 1, 1 - 1, 1 - 1};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(balances[i], rows[i].balance) << i;
        EXPECT_EQ(layout[i].data_length, rows[i].datalen) << i;
        EXPECT_EQ(0, rows[i].fneedupdate) << i;
    }
}

// Without the erase-block size of the directory's device nothing is
// planned.
TEST(FlashPlan, DirectoryDeviceUnknown)
{
    REQUIRE_BED();
    enum class Fault { InfoFails, NoEraseBlock, NotInTheMap };
    for (const Fault fault : {Fault::InfoFails, Fault::NoEraseBlock, Fault::NotInTheMap}) {
        SCOPED_TRACE(static_cast<int>(fault));
        bed::mtd::Sim sim = OldFlash(Layout());
        if (fault == Fault::InfoFails)
            sim.fail(5, "MEMGETINFO", 1, EIO);
        if (fault == Fault::NoEraseBlock)
            sim.state.dev(5)->erasesize = 0;
        bed::Run r = bed::run(PatchDevice(sim, {{"zImage", Image('z', 0x1000)}}), [fault] {
            std::vector<FIS_DIR_ENTRY> entries;
            EXPECT_TRUE(EnterFlashStage(&entries));
            if (fault == Fault::NotInTheMap)
                gMtdDevMap[5].name = "FIS directory 2";
            EXPECT_EQ(-1, UPDTInitPatchInfo(entries.data(), static_cast<int>(entries.size())));
            EXPECT_EQ(0, gBootPartTable[1].fneedupdate) << "no row filled";
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_TRUE(LoggedBy(r, "UPDTInitPatchInfo", fault == Fault::NoEraseBlock ? "gEraseBlockSize == 0"
                                                                                   : "fail to get device info"));
        EXPECT_FALSE(r.logged("flashsize"));
        EXPECT_FALSE(LoggedBy(r, "YARVMTDGetDeviceInfo", "parameter error")) << "asked only with a device";
    }
}

TEST(FlashPlan, ShortRowIsNoErrorHere)
{
    REQUIRE_BED();
    std::vector<Planned> rows;
    bed::Run r = Plan(OldFlash(Layout()), {{"zImage", Image('z', 0x200001)}}, 0, &rows);
    ASSERT_TRUE(RanClean(r));
    ASSERT_EQ(6u, rows.size());
    EXPECT_EQ(-1, rows[1].balance);
    EXPECT_EQ(1, rows[1].fneedupdate);
}

struct BootloaderCase {
    const char *name;
    bool fSameImage;
    int cksumFailsOnCall; // 0: cksum works
    int fneedupdate;
    bool fStdinClosed = false; // the padded copy is made on descriptor 0
    bool fDirInTheWay = false; // a directory stands at /tmp/imgbuff.tmp
    uint32_t cbImage = 0x12345;
    bool fImageUnreadable = false; // RedBoot.msys is a directory
};

const BootloaderCase kBootloader[] = {
    {"SameImageIsSkipped", true, 0, 0},
    {"OtherImageIsWritten", false, 0, 1},
    {"DeviceUnreadableIsSkipped", false, 1, 0},
    {"SameImageWithStandardInputClosed", true, 0, 0, true},
    // A directory where the padded copy goes, which cannot be cleared: nothing to compare with, and
    // the bootloader is left as it is.
    {"NoPaddedCopyIsSkipped", false, 0, 0, false, true},
    // One byte short of the device: one erased byte of padding.
    {"PaddedByOneByte", true, 0, 0, false, false, 0x3FFFF},
    // An image that cannot be copied cannot be compared: it is written.
    {"UnreadableImageIsWritten", true, 0, 1, false, false, 0x12345, true},
};

class FlashBootloader : public testing::TestWithParam<BootloaderCase> {};

TEST_P(FlashBootloader, PaddedCopyDecides)
{
    REQUIRE_BED();
    const BootloaderCase c = GetParam();
    const auto layout = Layout({0x10000});
    const std::string loader = Image('b', c.cbImage);
    bed::mtd::Sim sim = OldFlash(layout);
    std::string dev0 = loader + std::string(0x40000 - loader.size(), '\xFF');
    if (!c.fSameImage)
        dev0[0x3FFFF] = 0;
    sim.put_dev(0, dev0);
    // Only RedBoot.msys is compared: a zImage of the same bytes is written.
    std::map<std::string, std::string> files = {{"zImage", loader}};
    if (!c.fImageUnreadable)
        files["RedBoot.msys"] = loader;
    bed::Device dev = PatchDevice(sim, files);
    if (c.fImageUnreadable)
        dev.dir(std::string(kPatchDir) + "/RedBoot.msys");
    if (c.cksumFailsOnCall != 0)
        dev.standin_fail("cksum", c.cksumFailsOnCall, 1);
    if (c.fDirInTheWay)
        updt_test::UnremovableDir(dev, UPDT_IMGBUFF_PATH);
    bed::Run r = bed::run(dev, [c] {
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        if (c.fStdinClosed) {
            // The log's socket is open before: the next file opened is 0.
            openlog(nullptr, LOG_NDELAY, LOG_USER);
            close(STDIN_FILENO);
        }
        EXPECT_EQ(0, UPDTInitPatchInfo(entries.data(), static_cast<int>(entries.size())));
        EXPECT_EQ(c.fneedupdate, gBootPartTable[0].fneedupdate);
        EXPECT_EQ(1, gBootPartTable[1].fneedupdate);
        struct stat st;
        EXPECT_EQ(0, stat(UPDT_BOOTLOADER_FILE, &st));
        EXPECT_EQ(c.fneedupdate ? static_cast<uint32_t>(st.st_size) : 0x10000u, gBootPartTable[0].datalen);
        EXPECT_EQ(c.fDirInTheWay, stat(UPDT_IMGBUFF_PATH, &st) == 0);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(c.fneedupdate == 0, r.logged("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_FALSE(r.logged("Skipping zImage"));
    EXPECT_EQ(c.fDirInTheWay, r.logged("fail to open /tmp/imgbuff.tmp"));
    EXPECT_EQ(c.fImageUnreadable, r.logged("fail to copy Image (RedBoot.msys) to a temp file. WEXITSTATUS()=-1"));
}

INSTANTIATE_TEST_SUITE_P(Table, FlashBootloader, testing::ValuesIn(kBootloader), updt_test::CaseName<BootloaderCase>);

// A link planted at /tmp/imgbuff.tmp, towards a file root may write, or a
// FIFO there: the comparison goes on as without it, nothing waits, and the
// file keeps its bytes.
TEST(FlashPlan, BootloaderCopyNeverWritesThroughAPlantedLink)
{
    REQUIRE_BED();
    const std::string loader = Image('b', 0x12345);
    for (const bool fSame : {true, false})
        for (const bool fFifo : {false, true}) {
            SCOPED_TRACE(std::string(fSame ? "same image" : "other image") + (fFifo ? ", FIFO" : ", link"));
            bed::mtd::Sim sim = OldFlash(Layout({0x10000}));
            std::string dev0 = loader + std::string(0x40000 - loader.size(), '\xFF');
            if (!fSame)
                dev0[0x3FFFF] = 0;
            sim.put_dev(0, dev0);
            bed::Device dev = PatchDevice(sim, {{"RedBoot.msys", loader}});
            dev.file("/etc/victim", "victim\n").timeout(30);
            if (!fFifo)
                dev.symlink(UPDT_IMGBUFF_PATH, "/etc/victim");
            bed::Run r = bed::run(dev, [fSame, fFifo] {
                if (fFifo && mkfifo(UPDT_IMGBUFF_PATH, 0666) != 0)
                    return 2;
                std::vector<FIS_DIR_ENTRY> entries;
                EXPECT_TRUE(EnterFlashStage(&entries));
                EXPECT_EQ(0, UPDTInitPatchInfo(entries.data(), static_cast<int>(entries.size())));
                EXPECT_EQ(fSame ? 0 : 1, gBootPartTable[0].fneedupdate);
                struct stat st;
                EXPECT_NE(0, lstat(UPDT_IMGBUFF_PATH, &st));
                return 0;
            });
            ASSERT_FALSE(r.timed_out);
            ASSERT_TRUE(RanClean(r));
            EXPECT_EQ("victim\n", r.read("/etc/victim"));
        }
}

struct PlanFailure {
    const char *name;
    std::vector<bed::mtd::FisEntry> dir;
    uint32_t cbZImage;
    std::vector<std::string> lines; // "routine(line): " lines of UPDTInitPatchInfo
};

std::vector<bed::mtd::FisEntry> Without(const char *szName)
{
    std::vector<bed::mtd::FisEntry> dir;
    for (const auto &e : Layout())
        if (e.name != szName)
            dir.push_back(e);
    return dir;
}

std::vector<bed::mtd::FisEntry> WithFisAt(uint32_t base)
{
    auto dir = Layout();
    dir[5].flash_base = base;
    return dir;
}

std::vector<bed::mtd::FisEntry> WithFisSize(uint32_t size)
{
    auto dir = Layout();
    dir[5].size = size;
    return dir;
}

std::vector<bed::mtd::FisEntry> AtTheTop()
{
    auto dir = Without("RedBoot");
    dir.back().flash_base = 0xFFFE0000u;
    return dir;
}

TEST(FlashPlan, Failures)
{
    REQUIRE_BED();
    const PlanFailure cases[] = {
        {"NoPartitionForRow", Without("zImage"), 0x1000, {"get idx of partition 1 [zImage] fail"}},
        {"NoFisDirectoryEntry",
         Without("FIS Directory"),
         0x1000,
         {"ulAddrMtd7 = 0, ulAddrMtd0 = f8000000, ulSizeMtd7 = 0", "flashsize == 0"}},
        {"DirectoryBelowBoot",
         WithFisAt(kBase),
         0x1000,
         {"ulAddrMtd7 = f8000000, ulAddrMtd0 = f8000000, ulSizeMtd7 = 20000", "flashsize == 0"}},
        {"DirectoryOfNoSize",
         WithFisSize(0),
         0x1000,
         {"ulAddrMtd7 = f87e0000, ulAddrMtd0 = f8000000, ulSizeMtd7 = 0", "flashsize == 0"}},
        // At the top of the address space without a RedBoot entry, the
        // span wraps to 0.
        {"FlashSizeWrapsToZero", AtTheTop(), 0x1000, {"flashsize == 0"}},
        // 64 blocks of flash: 62 for zImage and 3 for the bootloader's image.
        {"ImagesExceedFlash", Layout(), 61 * kBlock + 1, {"the binary size exceeds flash size limit(total = 65)"}},
    };
    for (const PlanFailure &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Planned> rows;
        bed::Run r = Plan(OldFlash(Layout()),
                          {{"zImage", std::string(c.cbZImage, 'z')}, {"RedBoot.msys", std::string(0x40001, 'b')}}, -1,
                          &rows, &c.dir);
        ASSERT_TRUE(RanClean(r));
        for (const std::string &line : c.lines)
            EXPECT_TRUE(LoggedBy(r, "UPDTInitPatchInfo", line)) << line;
        // The span's values only where the span itself is refused.
        bool fSpanLine = false;
        for (const std::string &line : c.lines)
            fSpanLine = fSpanLine || line.rfind("ulAddrMtd7 = ", 0) == 0;
        EXPECT_EQ(fSpanLine, r.logged("ulAddrMtd7 = "));
    }
}

// The arguments are checked before anything is read; a table of no rows
// is a plan of nothing, its rows untouched.
TEST(FlashPlan, ArgumentsAndAnEmptyTable)
{
    REQUIRE_BED();
    bed::Device dev = PatchDevice(OldFlash(Layout()), {{"zImage", Image('z', 0x1000)}});
    bed::Run r = bed::run(dev, [] {
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        const int n = static_cast<int>(entries.size());
        gEraseBlockSize = 0;
        EXPECT_EQ(-1, UPDTInitPatchInfo(entries.data(), 0));
        EXPECT_EQ(-1, UPDTInitPatchInfo(entries.data(), -1));
        EXPECT_EQ(-1, UPDTInitPatchInfo(nullptr, n));
        EXPECT_EQ(0u, gEraseBlockSize) << "nothing read";
        for (const int count : {0, -1}) {
            gBootPartCount = count;
            EXPECT_EQ(0, UPDTInitPatchInfo(entries.data(), n));
            // One entry is a directory too.
            EXPECT_EQ(0, UPDTInitPatchInfo(&entries[5], 1));
            EXPECT_EQ(kBlock, gEraseBlockSize);
            for (int i = 0; i < UPDT_MTD_PART_ROWS; ++i)
                EXPECT_EQ(0, memcmp(&gBootPartTable[i], &gMtdPartTemplate[i], sizeof(PATCHINFO))) << "row " << i;
        }
        // One row is a table too.
        gBootPartCount = 1;
        EXPECT_EQ(0, UPDTInitPatchInfo(entries.data(), n));
        EXPECT_EQ(entries[0].flash_base, gBootPartTable[0].start);
        EXPECT_EQ(0u, gBootPartTable[1].start);
        EXPECT_EQ(-1, ErrUPDTAdjustPartitionSize(nullptr, UPDT_MTD_PART_ROWS));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    int refused = 0;
    for (const bed::LogLine &line : r.syslog)
        refused += line.text.rfind("UPDTInitPatchInfo(", 0) == 0 && line.text.find("): parameter error ") != std::string::npos;
    EXPECT_EQ(3, refused);
    EXPECT_FALSE(r.logged("PATCHINFO: part[zImage]")) << "only row 0 filled";
    EXPECT_TRUE(r.logged("PATCHINFO: part[RedBoot]"));
    EXPECT_TRUE(r.logged("flashsize = 0x00800000, eraseblock = 0x00020000"));
}

TEST(FlashPlan, TotalEqualToFlashPasses)
{
    REQUIRE_BED();
    std::vector<Planned> rows;
    bed::Run r = Plan(OldFlash(Layout()), {{"zImage", std::string(61 * kBlock, 'z')}, {"RedBoot.msys", std::string(0x40001, 'b')}},
                      0, &rows);
    ASSERT_TRUE(RanClean(r));
}

} // namespace
