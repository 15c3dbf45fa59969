// The flash write on the simulated flash: dumps, erase, write and
// verification with retries, FIS entries, and the rollback after each kind
// of failure. Every case ends with the whole flash compared byte for byte
// with the old images or with the new ones.
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "updt_flash.h"
#include "updt_state.h"

namespace {

using namespace flash_test;
using bed::mtd::Sim;
using updt_test::RanClean;

constexpr uint32_t kEraseStep = 0x80000;

struct Outcome {
    bed::Run run;
    bed::mtd::Observed flash;
    int patch = 99, rollback = 99;
    std::vector<int> progress;
};

// Inside a body: the flash stage planned and dumped, as the update run
// leaves it before the write; the old directory in *pEntries. Its size.
int PlannedAndDumped(std::vector<FIS_DIR_ENTRY> *pEntries)
{
    EXPECT_TRUE(EnterFlashStage(pEntries));
    const int n = static_cast<int>(pEntries->size());
    EXPECT_EQ(0, UPDTInitPatchInfo(pEntries->data(), n));
    EXPECT_EQ(0, UPDTBackupOldPartition(pEntries->data(), n));
    return n;
}

// A body on a device with these patch files, in the flash stage planned
// and dumped: the old directory and its size.
bed::Run InDumpedStage(const Sim &sim, const std::map<std::string, std::string> &files,
                       const std::function<void(std::vector<FIS_DIR_ENTRY> &, int)> &body)
{
    bed::Device dev = PatchDevice(sim, files);
    return bed::run(dev, [&body] {
        std::vector<FIS_DIR_ENTRY> entries;
        const int n = PlannedAndDumped(&entries);
        body(entries, n);
        return 0;
    });
}

// An old entry named "decoy" over the window of another.
FIS_DIR_ENTRY Decoy(const FIS_DIR_ENTRY &over)
{
    FIS_DIR_ENTRY decoy = over;
    snprintf(decoy.name, sizeof(decoy.name), "%s", "decoy");
    return decoy;
}

// The flash stage as the update run drives it: plan, dump, write, and the
// rollback when the write fails.
// beforeRollBack: runs just before the rollback, with the old directory
// that it gets, to change.
Outcome Update(const Sim &sim, const std::map<std::string, std::string> &files,
               const std::function<void(bed::Device &)> &more = nullptr,
               const std::function<void(std::vector<FIS_DIR_ENTRY> &)> &beforeRollBack = nullptr)
{
    bed::Device dev = PatchDevice(sim, files);
    if (more)
        more(dev);
    Outcome o;
    o.run = bed::run(dev, [beforeRollBack] {
        ProgressTap tap;
        std::vector<FIS_DIR_ENTRY> entries;
        const int n = PlannedAndDumped(&entries);
        const int patch = UPDTDoPatch(entries.data(), n);
        if (beforeRollBack)
            beforeRollBack(entries);
        const int rollback = patch == 0 ? 0 : UPDTRollBack(entries.data(), n);
        printf("%d %d\n", patch, rollback);
        for (int v : tap.Values())
            printf("%d ", v);
        printf("\n");
        return 0;
    });
    std::istringstream out(o.run.out);
    out >> o.patch >> o.rollback;
    int v;
    while (out >> v)
        o.progress.push_back(v);
    o.flash = bed::mtd::observe(o.run.root);
    return o;
}

// The flash with some partitions rewritten (image, then erased bytes) and
// their FIS entries changed.
struct NewPart {
    uint32_t base, size;
    std::string image;
    std::string name; // FIS entry to change; empty: none
};

std::string Expected(const Sim &old, const std::vector<NewPart> &parts)
{
    std::string flash = old.flash;
    for (const NewPart &p : parts) {
        std::string window = p.image;
        window.resize(p.size, '\xFF');
        flash.replace(p.base - kBase, p.size, window);
    }
    const uint32_t dirAt = Layout()[5].flash_base - kBase;
    for (const NewPart &p : parts) {
        if (p.name.empty())
            continue;
        for (uint32_t at = dirAt; at < dirAt + kBlock && static_cast<unsigned char>(flash[at]) != 0xFF; at += 256) {
            if (std::string(flash.c_str() + at, strnlen(flash.c_str() + at, 16)) != p.name)
                continue;
            const uint32_t fields[3] = {p.base, p.size, static_cast<uint32_t>(p.image.size())};
            memcpy(&flash[at + 16], &fields[0], 4);
            memcpy(&flash[at + 24], &fields[1], 4);
            memcpy(&flash[at + 32], &fields[2], 4);
        }
    }
    return flash;
}

// Which partitions of the old layout differ from what was expected: the
// failure names them instead of printing 8 MiB.
std::string Differences(const std::string &got, const std::string &want)
{
    if (got.size() != want.size())
        return "flash size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    std::string diff;
    for (const auto &e : Layout()) {
        const uint32_t at = e.flash_base - kBase;
        if (got.compare(at, e.size, want, at, e.size) != 0)
            diff += e.name + " ";
    }
    return diff;
}

#define EXPECT_FLASH(o, want) EXPECT_EQ("", Differences((o).flash.flash, (want)))

// The progress values that the engine's steps give: dumps, then per
// attempt its start, erase steps, write and verify chunks.
struct Attempt {
    uint32_t cbWritten, cbVerified;
};
struct RowWork {
    uint32_t cbDevice, datalen;
    std::vector<Attempt> attempts;
};

std::vector<int> ExpectedProgress(const std::vector<RowWork> &rows)
{
    std::vector<int> values = {30, 35, 40, 45, 50, 55};
    uint64_t cbTotal = 0;
    for (const RowWork &r : rows)
        cbTotal += r.datalen;
    const uint64_t total = static_cast<uint64_t>(static_cast<double>(cbTotal) * 7.7);
    uint64_t done = 0, base = 0, earlier = 0;
    int last = -1;
    auto emit = [&] {
        int v = 60 + static_cast<int>(done * 40 / total);
        v = v > 100 ? 100 : v;
        if (v != last)
            values.push_back(v);
        last = v;
    };
    auto chunks = [&](uint32_t cb, uint32_t chunk) {
        for (uint32_t at = 0; at < cb; at += chunk) {
            done += std::min(chunk, cb - at);
            emit();
        }
    };
    for (const RowWork &r : rows) {
        for (const Attempt &a : r.attempts) {
            done = base + 2 * earlier;
            emit();
            for (uint32_t j = 0; j < r.cbDevice / kEraseStep; ++j) {
                done += 5 * kEraseStep;
                emit();
            }
            for (uint32_t j = 0; j < r.cbDevice % kEraseStep / kBlock; ++j) {
                done += 5 * kBlock;
                emit();
            }
            base += 5ull * r.cbDevice;
            chunks(a.cbWritten, 0x4000);
            chunks(a.cbVerified, 0x2000);
        }
        earlier += r.datalen;
    }
    return values;
}

std::string Text(const std::vector<int> &v)
{
    std::string s;
    for (int x : v)
        s += std::to_string(x) + " ";
    return s;
}

const auto kLayout = Layout({0x30000, 0x180000, 0x400000, 0x1000, 0x1000, 0x600});

TEST(FlashWrite, CleanUpdateWritesImagesEntriesAndProgress)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    const std::string zImage = Image('z', 0x150000 + 123), rd = Image('r', 0x300000);
    Outcome o = Update(sim, {{"zImage", zImage}, {"rd.bin", rd}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    EXPECT_FLASH(o, Expected(sim, {{kLayout[1].flash_base, kLayout[1].size, zImage, "zImage"},
                                   {kLayout[2].flash_base, kLayout[2].size, rd, "rd.gz"}}));
    const uint32_t z = static_cast<uint32_t>(zImage.size()), r = static_cast<uint32_t>(rd.size());
    EXPECT_EQ(Text(ExpectedProgress({{0x200000, z, {{z, z}}}, {0x560000, r, {{r, r}}}})), Text(o.progress));
    EXPECT_EQ(100, o.progress.back());
    // Every partition was dumped whole, the partitions to skip were not touched.
    for (size_t n = 0; n < 6; ++n) {
        std::string dump = o.run.read(std::string(kPatchDir) + "/b@ckup/mtd_" + kLayout[n].name);
        EXPECT_TRUE(dump == sim.flash.substr(kLayout[n].flash_base - kBase, kLayout[n].size)) << kLayout[n].name;
    }
    EXPECT_EQ(0u, o.flash.calls("mtd0", "MEMERASE") + o.flash.calls("mtd3", "MEMERASE"));
    EXPECT_TRUE(o.run.logged("UPDTDoPatch: skip updating [vendor]"));
    EXPECT_TRUE(o.run.logged("UPDTDoPatch: Finish updating [rd.gz]"));
    EXPECT_FALSE(o.run.logged("YARVMTDErasePartitionRange()"));
    EXPECT_FALSE(o.run.logged("skip updating []")) << "no row past the table's";
    // One FIS request per row written; no row short, so no rebalancing.
    EXPECT_EQ(2u, o.flash.calls("mtd5", "FIS_ENTRY_MOD"));
    EXPECT_FALSE(o.run.logged("NEED RESIZE THE PARTITION"));
}

TEST(FlashWrite, VerificationFailsTwiceThenPasses)
{
    REQUIRE_BED();
    const std::string zImage = Image('z', 3 * 0x4000 + 100);
    // The first write of the first two attempts stores a flipped bit.
    const Sim sim = OldFlash(kLayout, false).corrupt_write(1, 1).corrupt_write(1, 5);
    Outcome o = Update(sim, {{"zImage", zImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    EXPECT_FLASH(o, Expected(sim, {{kLayout[1].flash_base, kLayout[1].size, zImage, "zImage"}}));
    const uint32_t z = static_cast<uint32_t>(zImage.size());
    EXPECT_EQ(Text(ExpectedProgress({{0x200000, z, {{z, 0}, {z, 0}, {z, z}}}})), Text(o.progress));
    EXPECT_EQ(12u, o.flash.calls("mtd1", "MEMERASE"));
    int compared = 0;
    for (const bed::LogLine &line : o.run.syslog)
        compared += line.text.find("(UPDTVerifyFile) compare file [" + std::string(kPatchDir) +
                                   "/zImage] vs [/dev/mtd1] error at offset 0x0") != std::string::npos;
    EXPECT_EQ(2, compared);
    // Each step names its attempt.
    for (const char *line : {"(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]...",
                             "(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), [1/3]...",
                             "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [2/3]..."})
        EXPECT_TRUE(o.run.logged(line)) << line;
}

// One row alone passes 100 while it writes: the values past it are all
// written as the one 100.
TEST(FlashWrite, ValuesPastTheCapAreOneRecord)
{
    REQUIRE_BED();
    const std::string zImage = Image('z', 0x150000);
    const Sim sim = OldFlash(kLayout, false);
    Outcome o = Update(sim, {{"zImage", zImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    const uint32_t z = static_cast<uint32_t>(zImage.size());
    EXPECT_EQ(Text(ExpectedProgress({{0x200000, z, {{z, z}}}})), Text(o.progress));
    EXPECT_EQ(1, std::count(o.progress.begin(), o.progress.end(), 100));
}

TEST(FlashWrite, AFailedUnlockIsRetried)
{
    REQUIRE_BED();
    const std::string zImage = Image('z', 0x1000);
    Sim sim = OldFlash(kLayout, false);
    sim.fail(1, "MEMUNLOCK", 1, EIO);
    Outcome o = Update(sim, {{"zImage", zImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    EXPECT_FLASH(o, Expected(sim, {{kLayout[1].flash_base, kLayout[1].size, zImage, "zImage"}}));
    EXPECT_TRUE(o.run.logged("UPDTDoPatch: unlock [/dev/mtd1] fail"));
    EXPECT_FALSE(o.run.logged("Try to Erase MTD Partition(/dev/mtd1), [0/3]"));
    EXPECT_TRUE(o.run.logged("Try to Erase MTD Partition(/dev/mtd1), [1/3]"));
}

// Only the directory's image undoes the requests sent before it, though
// another device's name sorts next to the directory's.
TEST(FlashWrite, OnlyTheDirectoryImageSendsTheRequestsAgain)
{
    REQUIRE_BED();
    const std::string zImage = Image('z', 0x1000), config = Image('c', 0x600);
    const std::string dirImage = bed::mtd::fis_directory(kLayout);
    const Sim sim = OldFlash(kLayout, false);
    Outcome o = Update(sim, {{"zImage", zImage}, {"RedBoot Config", config}, {"FIS Directory", dirImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    EXPECT_TRUE(o.run.logged("UPDTDoPatch: Finish updating [RedBoot Config]"));
    // zImage's, RedBoot Config's, the directory's, then the first two again.
    EXPECT_EQ(5u, o.flash.calls("mtd5", "FIS_ENTRY_MOD"));
    const std::string dir = o.flash.device(5);
    EXPECT_EQ(zImage.size(), bed::mtd::fis_entry_at(dir, 1).data_length);
    EXPECT_EQ(config.size(), bed::mtd::fis_entry_at(dir, 4).data_length);
}

// The failures after which the rollback must leave exactly the old flash.
struct Failure {
    const char *name;
    std::function<void(Sim &)> fault;
    std::vector<std::string> lines; // some of what the run logs
    std::vector<RowWork> work;      // what the progress values count
};

std::string BitOf(const std::string &bytes, uint32_t at, int bit)
{
    return std::to_string((static_cast<unsigned char>(bytes[at]) >> bit) & 1);
}

// The two images every failure row writes.
constexpr uint32_t kRollBackZ = 0x150000, kRollBackRd = 0x300000;
std::string RollBackZImage() { return Image('z', kRollBackZ); }
std::string RollBackRd() { return Image('r', kRollBackRd); }

// Cheap to make (the test program lists the rows at its start): what
// needs the images is worked out when a row's fault is applied.
std::vector<Failure> RollBackFailures()
{
    // Each attempt: bytes written, bytes verified before the failure.
    const uint32_t z = kRollBackZ, r = kRollBackRd;
    const RowWork zFails = {0x200000, z, {{z, 0}, {z, 0}, {z, 0}}}, zDone = {0x200000, z, {{z, z}}};
    return {
        {"StuckBit",
         [](Sim &s) {
             // A bit of zImage's partition that the new image must change.
             const uint32_t stuckAt = 0x1000;
             const std::string oldZ = Old(1, kLayout[1].size), zImage = RollBackZImage();
             int stuckBit = 0;
             while (BitOf(oldZ, stuckAt, stuckBit) == BitOf(zImage, stuckAt, stuckBit))
                 ++stuckBit;
             const int stuckValue = (static_cast<unsigned char>(oldZ[stuckAt]) >> stuckBit) & 1;
             s.stuck_bit(kLayout[1].flash_base - kBase + stuckAt, stuckBit, stuckValue);
         },
         {"(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."},
         {zFails, {0x560000, r, {}}}},
        {"EveryEraseOfZImageFails",
         [](Sim &s) {
             for (uint64_t n = 1; n <= 12; ++n)
                 s.fail(1, "MEMERASE", n, EIO);
         },
         {"UPDTDoPatch: YARVMTDErasePartitionRange() 0 - 524288 fail",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."},
         {zFails, {0x560000, r, {}}}},
        {"ReBaseOfSecondRowFails", [](Sim &s) { s.fail(2, "MTD_PARTITION_MOD", 1, EIO); },
         {"UPDTDoPatch: YARVMTDModifyPartitionSize() fail", "(UPDTRollBack) YARVMTDErasePartition(/dev/mtd1)..."},
         {zDone, {0x560000, r, {}}}},
        {"FisRequestFails", [](Sim &s) { s.fail(5, "FIS_ENTRY_MOD", 1, EIO); },
         {"UPDTDoPatch: YARVMTDModifyFISEntry() fail"},
         {zDone, {0x560000, r, {}}}},
        {"WriteOfSecondRowFailsEveryTime",
         [](Sim &s) {
             for (uint64_t n = 1; n <= 3; ++n)
                 s.fail(2, "write", n, EIO);
         },
         {"(UPDTDoPatch) Try to Update [/dev/mtd2] 3 counts failed ...",
          "(UPDTCopyFile) write file [/dev/mtd2] error: (5) Input/output error."},
         {zDone, {0x560000, r, {{0, 0}, {0, 0}, {0, 0}}}}},
    };
}

// One case per row: each is a whole update with its rollback, minutes on a
// slow machine.
class FlashWriteFailure : public testing::TestWithParam<size_t> {};

TEST_P(FlashWriteFailure, RollsBackToTheOldFlash)
{
    REQUIRE_BED();
    const Failure c = RollBackFailures().at(GetParam());
    Sim sim = OldFlash(kLayout, false);
    c.fault(sim);
    Outcome o = Update(sim, {{"zImage", RollBackZImage()}, {"rd.bin", RollBackRd()}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(0, o.rollback);
    EXPECT_FLASH(o, sim.flash);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(o.run.logged(line)) << line;
    EXPECT_EQ(Text(ExpectedProgress(c.work)), Text(o.progress));
    // Nothing outside the two rows was rewritten.
    for (const char *dev : {"mtd0", "mtd3", "mtd4", "mtd5"})
        EXPECT_EQ(0u, o.flash.calls(dev, "MEMERASE")) << dev;
    EXPECT_EQ(0u, o.flash.calls("mtd0", "MTD_PARTITION_MOD"));
}

INSTANTIATE_TEST_SUITE_P(Rows, FlashWriteFailure, testing::Range<size_t>(0, RollBackFailures().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(RollBackFailures().at(info.param).name);
                         });

// The directory's partition is erased when its write fails: it goes back
// first, so that the other rows' FIS requests find their old entries, and
// no partition is erased and rewritten again for a request.
TEST(FlashWrite, FailedDirectoryWriteIsRolledBackFirst)
{
    REQUIRE_BED();
    Sim sim = OldFlash(kLayout, false);
    for (uint64_t n = 1; n <= 3; ++n)
        sim.fail(5, "write", n, EIO);
    Outcome o = Update(sim, {{"zImage", Image('z', 0x150000)},
                             {"rd.bin", Image('r', 0x300000)},
                             {"FIS Directory", bed::mtd::fis_directory(kLayout)}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(0, o.rollback);
    EXPECT_FLASH(o, sim.flash);
    // Each: the write's attempts, then one erase of the rollback.
    const uint64_t erases[6] = {0, 4 + 1, 13 + 1, 0, 0, 3 + 1};
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(erases[n], o.flash.calls("mtd" + std::to_string(n), "MEMERASE")) << n;
    EXPECT_TRUE(o.run.logged("(UPDTDoPatch) Try to Update [/dev/mtd5] 3 counts failed ..."));
}

// A partition that the write did not change: the rollback has nothing to
// undo there. A re-base that failed changed nothing, and its fault
// persists; a partition re-based but never unlocked is found equal to its
// dump, neither unlocked nor erased. The dump opened as descriptor 0, with
// the standard input closed, is as good as any; a comparison that never
// ends fails the case well before the bed's usual minute.
TEST(FlashWrite, TheRollbackLeavesAnUnchangedPartitionAlone)
{
    REQUIRE_BED();
    const struct {
        const char *name;
        int dev;
        const char *req;
        uint64_t faults; // the first requests of that kind on dev fail
        std::map<std::string, std::string> files;
        std::map<std::string, uint64_t> calls; // on dev, the write's and the rollback's
        std::string line;
    } cases[] = {
        {"ReBaseFailed", 2, "MTD_PARTITION_MOD", 4, {{"zImage", RollBackZImage()}, {"rd.bin", RollBackRd()}},
         {{"MTD_PARTITION_MOD", 1}}, "UPDTRollBack: skip recoverying [rd.gz]"},
        {"NeverUnlocked", 1, "MEMUNLOCK", 3, {{"zImage", Image('z', 0x1000)}},
         {{"MTD_PARTITION_MOD", 2}, {"MEMUNLOCK", 3}, {"MEMERASE", 0}}, "UPDTDoPatch: unlock [/dev/mtd1] fail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim = OldFlash(kLayout, false);
        for (uint64_t n = 1; n <= c.faults; ++n)
            sim.fail(c.dev, c.req, n, EIO);
        Outcome o = Update(
            sim, c.files, [](bed::Device &dev) { dev.timeout(20); },
            [](std::vector<FIS_DIR_ENTRY> &) { close(STDIN_FILENO); });
        ASSERT_TRUE(RanClean(o.run));
        EXPECT_EQ(-1, o.patch);
        EXPECT_EQ(0, o.rollback);
        EXPECT_FLASH(o, sim.flash);
        for (const auto &call : c.calls)
            EXPECT_EQ(call.second, o.flash.calls("mtd" + std::to_string(c.dev), call.first)) << call.first;
        EXPECT_TRUE(o.run.logged(c.line)) << c.line;
    }
}

TEST(FlashWrite, StuckBitProgressKeepsEraseWorkOfFailedAttempts)
{
    REQUIRE_BED();
    const std::string zImage = Image('z', 0x6000);
    const uint32_t stuckAt = 0x2100; // in the second verify chunk
    const std::string oldZ = Old(1, kLayout[1].size);
    int bit = 0;
    while (BitOf(oldZ, stuckAt, bit) == BitOf(zImage, stuckAt, bit))
        ++bit;
    Sim sim = OldFlash(kLayout, false);
    sim.stuck_bit(kLayout[1].flash_base - kBase + stuckAt, bit, (static_cast<unsigned char>(oldZ[stuckAt]) >> bit) & 1);
    Outcome o = Update(sim, {{"zImage", zImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(0, o.rollback);
    EXPECT_FLASH(o, sim.flash);
    EXPECT_EQ(Text(ExpectedProgress({{0x200000, 0x6000, {{0x6000, 0x2000}, {0x6000, 0x2000}, {0x6000, 0x2000}}}})),
              Text(o.progress));
    EXPECT_TRUE(o.run.logged("vs [/dev/mtd1] error at offset 0x8192"));
}

// zImage grows by one block taken from rd.gz, which moves up by one block.
const std::string kBigZImage = Image('Z', 0x200000 + 0x1000);
const std::string kRd = Image('r', 0x300000);
const uint32_t kZBase = kLayout[1].flash_base, kRdBase = kLayout[2].flash_base;

TEST(FlashWrite, RebalancedUpdateMovesThePartitions)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    Outcome o = Update(sim, {{"zImage", kBigZImage}, {"rd.bin", kRd}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    EXPECT_FLASH(o, Expected(sim, {{kZBase, 0x220000, kBigZImage, "zImage"},
                                   {kRdBase + kBlock, 0x540000, kRd, "rd.gz"}}));
    EXPECT_TRUE(o.run.logged("UPDTDoPatch(") && o.run.logged("NEED RESIZE THE PARTITION"));
}

TEST(FlashWrite, FisDirectoryImageKeepsTheComputedEntries)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    // The patch's directory image knows nothing of the moved partitions.
    const std::string dirImage = bed::mtd::fis_directory(kLayout);
    Outcome o = Update(sim, {{"zImage", kBigZImage}, {"rd.bin", kRd}, {"FIS Directory", dirImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    const std::string dir = o.flash.device(5);
    const bed::mtd::FisEntry z = bed::mtd::fis_entry_at(dir, 1), r = bed::mtd::fis_entry_at(dir, 2);
    EXPECT_EQ(0x220000u, z.size);
    EXPECT_EQ(kBigZImage.size(), z.data_length);
    EXPECT_EQ(kRdBase + kBlock, r.flash_base);
    EXPECT_EQ(0x540000u, r.size);
    EXPECT_EQ(kRd.size(), r.data_length);
    const bed::mtd::FisEntry f = bed::mtd::fis_entry_at(dir, 5);
    EXPECT_EQ(dirImage.size(), f.data_length);
}

// After the directory's own image, the requests sent before it go out
// again; one of them failing ends the write at once, and the rollback puts
// the old flash back.
TEST(FlashWrite, AFailedRequestAfterTheDirectoryImageEndsTheWrite)
{
    REQUIRE_BED();
    Sim sim = OldFlash(kLayout, false);
    sim.fail(5, "FIS_ENTRY_MOD", 4, EIO); // zImage's, rd.gz's, the directory's, then zImage's again
    Outcome o = Update(sim, {{"zImage", Image('z', 0x1000)},
                             {"rd.bin", Image('r', 0x1000)},
                             {"FIS Directory", bed::mtd::fis_directory(kLayout)}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(0, o.rollback);
    EXPECT_FLASH(o, sim.flash);
    EXPECT_TRUE(o.run.logged("UPDTDoPatch: YARVMTDModifyFISEntry() fail"));
    EXPECT_FALSE(o.run.logged("UPDTDoPatch: Finish updating [FIS Directory]"));
    EXPECT_FALSE(o.run.logged("Try to Erase MTD Partition(/dev/mtd5), [1/3]")) << "no further attempt";
}

// An image as long as its partition fits.
TEST(FlashWrite, AnImageAsLongAsItsPartitionIsWritten)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    const std::string zImage = Image('z', kLayout[1].size);
    Outcome o = Update(sim, {{"zImage", zImage}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(0, o.patch);
    EXPECT_FLASH(o, Expected(sim, {{kZBase, kLayout[1].size, zImage, "zImage"}}));
}

TEST(FlashWrite, RebalancedFailureRestoresTheOverlappedPartition)
{
    REQUIRE_BED();
    // zImage's grown window reaches into rd.gz's first block; its verify
    // fails every time, before rd.gz is re-based.
    const uint32_t stuckAt = 0x100;
    const std::string oldZ = Old(1, kLayout[1].size);
    int bit = 0;
    while (BitOf(oldZ, stuckAt, bit) == BitOf(kBigZImage, stuckAt, bit))
        ++bit;
    Sim sim = OldFlash(kLayout, false);
    sim.stuck_bit(kZBase - kBase + stuckAt, bit, (static_cast<unsigned char>(oldZ[stuckAt]) >> bit) & 1);
    // Also where rd.gz's old entry comes first in the directory.
    for (const bool fRdFirst : {false, true}) {
        SCOPED_TRACE(fRdFirst ? "rd.gz's entry first" : "directory order");
        Outcome o = Update(sim, {{"zImage", kBigZImage}, {"rd.bin", kRd}}, nullptr,
                           [fRdFirst](std::vector<FIS_DIR_ENTRY> &dir) {
                               if (fRdFirst)
                                   std::rotate(dir.begin(), dir.begin() + 2, dir.end());
                           });
        ASSERT_TRUE(RanClean(o.run));
        EXPECT_EQ(-1, o.patch);
        EXPECT_EQ(0, o.rollback);
        EXPECT_FLASH(o, sim.flash);
        EXPECT_EQ(1u, o.flash.calls("mtd2", "MTD_PARTITION_MOD")) << "rd.gz was only put back";
        EXPECT_FALSE(o.run.logged("UPDTRollBack: skip recoverying [rd.gz]"));
        EXPECT_TRUE(o.run.logged("UPDTRollBack: skip recoverying [RedBoot]"));
    }
}

TEST(FlashWrite, RollbackBeforeAnyWriteLeavesTheFlashAlone)
{
    REQUIRE_BED();
    // A short row without a donor fails the write before it touches the flash.
    const Sim sim = OldFlash(kLayout, false);
    Outcome o = Update(sim, {{"zImage", Image('z', 0x200000 + 44 * kBlock)}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(0, o.rollback);
    EXPECT_FLASH(o, sim.flash);
    EXPECT_TRUE(o.run.logged("fail to resize"));
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(0u, o.flash.calls("mtd" + std::to_string(n), "MEMERASE")) << n;
        EXPECT_EQ(0u, o.flash.calls("mtd" + std::to_string(n), "MTD_PARTITION_MOD")) << n;
    }
}

// A step of the rollback that fails at zImage, whose write passed; the
// write failed at rd.gz, which the rollback still puts back.
struct RollbackFault {
    const char *name;
    int dev;
    const char *req;
    std::vector<uint64_t> nths; // the requests of that kind on dev that fail
    int rollback;
    uint64_t zReBases; // the write's and the rollback's
    std::vector<std::string> lines;
};

const char kZNotRecovered[] = "(UPDTRollBack) Try to Recover [/dev/mtd1] 3 counts failed ...";

std::vector<RollbackFault> RollbackFaults()
{
    return {
        {"ReBase", 1, "MTD_PARTITION_MOD", {2, 3, 4}, -1, 4,
         {"UPDTRollBack: YARVMTDModifyPartitionSize() fail", kZNotRecovered}},
        {"Unlock", 1, "MEMUNLOCK", {2, 3, 4}, -1, 4, {"UPDTRollBack: unlock [/dev/mtd1] fail", kZNotRecovered}},
        // The write's erase took four steps of 512 KiB.
        {"Erase", 1, "MEMERASE", {5, 6, 7}, -1, 4, {"UPDTRollBack: YARVMTDErasePartition() fail", kZNotRecovered}},
        // Once the contents are back, an attempt only sends the request again.
        {"FisRequest", 5, "FIS_ENTRY_MOD", {2, 3, 4}, -1, 2,
         {"UPDTRollBack: YARVMTDModifyFISEntry() fail", kZNotRecovered}},
        {"FisRequestOnce", 5, "FIS_ENTRY_MOD", {2}, 0, 2,
         {"UPDTRollBack: YARVMTDModifyFISEntry() fail",
          "): command=[/bin/dd if='" + std::string(kPatchDir) + "/b@ckup/mtd_zImage' of='/dev/mtd1' bs=131072]"}},
    };
}

class FlashRollbackFault : public testing::TestWithParam<size_t> {};

TEST_P(FlashRollbackFault, GoesThroughEveryRowAndReportsAFailedOne)
{
    REQUIRE_BED();
    const RollbackFault c = RollbackFaults().at(GetParam());
    Sim sim = OldFlash(kLayout, false);
    sim.fail(2, "write", 1, EIO).fail(2, "write", 2, EIO).fail(2, "write", 3, EIO);
    for (uint64_t n : c.nths)
        sim.fail(c.dev, c.req, n, EIO);
    Outcome o = Update(sim, {{"zImage", Image('z', 0x150000)}, {"rd.bin", kRd}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(c.rollback, o.rollback);
    EXPECT_EQ(o.flash.device(2), sim.flash.substr(kRdBase - kBase, kLayout[2].size)) << "rd.gz restored";
    if (c.rollback == 0) {
        EXPECT_FLASH(o, sim.flash);
    }
    for (const std::string &line : c.lines)
        EXPECT_TRUE(o.run.logged(line)) << line;
    EXPECT_EQ(c.zReBases, o.flash.calls("mtd1", "MTD_PARTITION_MOD"));
}

INSTANTIATE_TEST_SUITE_P(Steps, FlashRollbackFault, testing::Range<size_t>(0, RollbackFaults().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(RollbackFaults().at(info.param).name);
                         });

// zImage's partition with its own place, size and erase block (0: the
// device reports none); the flash is unlocked, the rest as kLayout.
struct Geometry {
    const char *name;
    uint32_t offset, size, erasesize;
    int patch, rollback;
    std::string erases; // mtd1's erase requests, the rollback's included (none after no write)
    std::vector<std::string> lines;
};

Sim GeometryFlash(const Geometry &g)
{
    std::vector<bed::mtd::FisEntry> layout = kLayout;
    layout[1].flash_base = kBase + g.offset;
    layout[1].size = g.size;
    Sim sim = Sim::redboot();
    sim.device(1, g.offset, g.size, g.erasesize);
    if (g.erasesize == 0)
        sim.state.dev(1)->erasesize = 0;
    for (int n = 0; n < 5; ++n)
        sim.put_dev(n, Old(n, layout[static_cast<size_t>(n)].size));
    sim.fis(5, layout);
    return sim.unlocked();
}

TEST(FlashWrite, EraseStepsFollowTheDeviceGeometry)
{
    REQUIRE_BED();
    const Geometry cases[] = {
        {"OneStepThenOneRestBlock", 0x40000, 0x90000, 0x10000, 0, 0, "0x0+0x80000 0x80000+0x10000 ",
         {"UPDTDoPatch: Finish updating [zImage]"}},
        // The largest erase block accepted is the step itself.
        {"BlockOfAWholeStep", 0x80000, 0x100000, 0x80000, 0, 0, "0x0+0x80000 0x80000+0x80000 ",
         {"UPDTDoPatch: Finish updating [zImage]"}},
        // Three blocks of 0x30000 make the device, but the rest after the
        // 512 KiB step is no whole block: each attempt fails before erasing.
        {"RestNoWholeBlock", 0x60000, 0x90000, 0x30000, -1, 0, "",
         {"UPDTDoPatch: YARVMTDErasePartition() fail, Erase MTD rest of size fail !!",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."}},
        {"BlockAboveTheStep", 0x100000, 0x100000, 0x100000, -1, 0, "",
         {"(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."}},
        // Nothing was written: the rollback finds each partition equal to
        // its dump and erases nothing, also where it could not.
        {"NoEraseBlock", 0x40000, 0x200000, 0, -1, 0, "",
         {"(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."}},
    };
    const std::string zImage = Image('z', 0x1000);
    for (const Geometry &g : cases) {
        SCOPED_TRACE(g.name);
        const Sim sim = GeometryFlash(g);
        Outcome o = Update(sim, {{"zImage", zImage}});
        ASSERT_TRUE(RanClean(o.run));
        EXPECT_EQ(g.patch, o.patch);
        EXPECT_EQ(g.rollback, o.rollback);
        std::string erases;
        for (const bed::mtd::Op &op : o.flash.ops_of("mtd1", "MEMERASE"))
            erases += op.args[0] + "+" + op.args[1] + " ";
        EXPECT_EQ(g.erases, erases);
        for (const std::string &line : g.lines)
            EXPECT_TRUE(o.run.logged(line)) << line;
        if (g.patch == 0)
            EXPECT_EQ(zImage + std::string(g.size - zImage.size(), '\xFF'), o.flash.device(1));
        else
            EXPECT_FLASH(o, sim.flash);
    }
}

TEST(FlashWrite, UnreadableDeviceInformationGivesTheRowUp)
{
    REQUIRE_BED();
    // Attempt 1 fails its verification; attempt 2 cannot read the device's
    // information (mtd1's 8th query: each attempt asks once to unlock, once
    // for the erase plan and once per 512 KiB step).
    Sim sim = OldFlash(kLayout, false);
    sim.corrupt_write(1, 1).fail(1, "MEMGETINFO", 8, EIO);
    Outcome o = Update(sim, {{"zImage", Image('z', 0x1000)}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(0, o.rollback);
    EXPECT_TRUE(o.run.logged("Failed to get information of the device [/dev/mtd1]!!\n"));
    EXPECT_TRUE(o.run.logged("(UPDTDoPatch) Try to Update [/dev/mtd1] 1 counts failed ..."));
    EXPECT_FALSE(o.run.logged("Try to Erase MTD Partition(/dev/mtd1), [2/3]"));
    EXPECT_FLASH(o, sim.flash);
}

// Plans that cannot succeed fail before the first request that changes
// the flash: no re-base, no unlock, no erase.
TEST(FlashWrite, ADoomedPlanTouchesNothing)
{
    REQUIRE_BED();
    const std::string bigVendor = Image('v', kBlock + 0x1000);
    const struct {
        const char *name;
        std::map<std::string, std::string> files;
        std::string line; // after "UPDTDoPatch(<line>): "
    } cases[] = {
        // rd.gz must move for the grown zImage, and the patch has no rd.bin.
        {"MovedRowWithoutItsImage", {{"zImage", kBigZImage}}, "file [rd.bin] not included in the patch package "},
        // vendor never grows: rd.gz lends it a block that it cannot use.
        {"FixedImageTooLargeOnly", {{"vendor", bigVendor}}, "file [rd.bin] not included in the patch package "},
        {"FixedImageTooLarge", {{"vendor", bigVendor}, {"rd.bin", kRd}}, "fail to resize"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Sim sim = OldFlash(kLayout, false);
        Outcome o = Update(sim, c.files);
        ASSERT_TRUE(RanClean(o.run));
        EXPECT_EQ(-1, o.patch);
        EXPECT_EQ(0, o.rollback);
        bool logged = false;
        for (const bed::LogLine &line : o.run.syslog)
            logged = logged || (line.text.rfind("UPDTDoPatch(", 0) == 0 &&
                                line.text.size() > c.line.size() &&
                                line.text.compare(line.text.size() - c.line.size(), c.line.size(), c.line) == 0);
        EXPECT_TRUE(logged) << c.line;
        for (int n = 0; n < 6; ++n)
            for (const char *req : {"MEMERASE", "MEMUNLOCK", "MTD_PARTITION_MOD", "FIS_ENTRY_MOD", "write"})
                EXPECT_EQ(0u, o.flash.calls("mtd" + std::to_string(n), req)) << n << " " << req;
        EXPECT_FLASH(o, sim.flash);
    }
}

// The plan takes the counted rows, no more and no fewer: a stale short row
// past the count is no reason to rebalance, and a table of one row whose
// image is missing fails before the flash is touched.
TEST(FlashWrite, ThePlanTakesTheCountedRows)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    bed::Run r = InDumpedStage(sim, {}, [](std::vector<FIS_DIR_ENTRY> &entries, int n) {
        gBootPartTable[gBootPartCount].balance = -1;
        EXPECT_EQ(0, UPDTDoPatch(entries.data(), n));
        gBootPartCount = 1;
        gBootPartTable[0].fneedupdate = 1;
        EXPECT_EQ(-1, UPDTDoPatch(entries.data(), n));
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_FALSE(r.logged("NEED RESIZE THE PARTITION"));
    EXPECT_TRUE(r.logged("): file [" UPDT_BOOTLOADER_FILE "] not included in the patch package "));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_TRUE(sim.flash == o.flash) << "the flash changed";
    for (const char *req : {"MEMERASE", "MEMUNLOCK", "MTD_PARTITION_MOD", "FIS_ENTRY_MOD", "write"})
        EXPECT_EQ(0u, o.calls("mtd0", req)) << req;
}

// A row whose name has no device: the write stops there before its re-base;
// the rollback reports it and still puts back what the write changed.
TEST(FlashWrite, ARowWithoutADeviceFails)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    bed::Run r = InDumpedStage(sim, {{"zImage", Image('z', 0x1000)}},
                               [](std::vector<FIS_DIR_ENTRY> &entries, int n) {
        gBootPartTable[1].part = "decoy";
        EXPECT_EQ(-1, UPDTDoPatch(entries.data(), n));
        gBootPartTable[1].part = "zImage";
        EXPECT_EQ(0, UPDTDoPatch(entries.data(), n));
        // vendor's row renamed, its old entry over zImage's window.
        entries.push_back(Decoy(entries[1]));
        gBootPartTable[3].part = "decoy";
        EXPECT_EQ(-1, UPDTRollBack(entries.data(), n + 1));
    });
    ASSERT_TRUE(RanClean(r));
    for (const char *func : {"UPDTDoPatch(", "UPDTRollBack("}) {
        int lines = 0;
        for (const bed::LogLine &line : r.syslog)
            lines += line.text.rfind(func, 0) == 0 && line.text.find("): fail to get device path") != std::string::npos;
        EXPECT_EQ(1, lines) << func;
    }
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_TRUE(sim.flash == o.flash) << "zImage restored";
    EXPECT_EQ(2u, o.calls("mtd1", "MTD_PARTITION_MOD")) << "the second write's and the rollback's";
}

// The RedBoot layout with zImage and rd.gz placed elsewhere (offsets from
// the flash's start); the devices are windows onto those places.
std::vector<bed::mtd::FisEntry> PlacedLayout(uint32_t zAt, uint32_t zSize, uint32_t rdAt, uint32_t rdSize)
{
    std::vector<bed::mtd::FisEntry> layout = kLayout;
    layout[1].flash_base = kBase + zAt;
    layout[1].size = zSize;
    layout[2].flash_base = kBase + rdAt;
    layout[2].size = rdSize;
    return layout;
}

Sim PlacedFlash(const std::vector<bed::mtd::FisEntry> &layout)
{
    Sim sim = Sim::redboot();
    for (int n = 0; n < 6; ++n)
        sim.device(n, layout[static_cast<size_t>(n)].flash_base - kBase, layout[static_cast<size_t>(n)].size);
    for (int n = 0; n < 5; ++n)
        sim.put_dev(n, Old(n, layout[static_cast<size_t>(n)].size));
    sim.fis(5, layout);
    return sim;
}

const auto kRdBelowZImage = PlacedLayout(0x5A0000, 0x200000, 0x40000, 0x560000);
// One erase block free between them.
const auto kGapAfterZImage = PlacedLayout(0x40000, 0x200000, 0x260000, 0x540000);

// zImage one block too large would grow over its neighbour on the flash,
// which is not rd.gz: nothing is written, nothing erased.
TEST(FlashWrite, PartitionsOutOfOrderAreNeverMoved)
{
    REQUIRE_BED();
    for (const auto *layout : {&kRdBelowZImage, &kGapAfterZImage}) {
        SCOPED_TRACE(layout == &kRdBelowZImage ? "rd.gz below zImage" : "gap after zImage");
        const Sim sim = PlacedFlash(*layout);
        Outcome o = Update(sim, {{"zImage", Image('Z', 0x200000 + 0x1000)}, {"rd.bin", kRd}});
        ASSERT_TRUE(RanClean(o.run));
        EXPECT_EQ(-1, o.patch);
        EXPECT_EQ(0, o.rollback);
        EXPECT_TRUE(sim.flash == o.flash.flash) << "the flash changed";
        EXPECT_TRUE(o.run.logged("): partitions out of order"));
        EXPECT_TRUE(o.run.logged("): fail to resize"));
        for (int n = 0; n < 6; ++n)
            for (const char *req : {"MEMERASE", "MEMUNLOCK", "MTD_PARTITION_MOD", "write"})
                EXPECT_EQ(0u, o.flash.calls("mtd" + std::to_string(n), req)) << n << " " << req;
    }
}

// Order matters only when blocks move.
TEST(FlashWrite, PartitionsOutOfOrderAreWrittenInPlace)
{
    REQUIRE_BED();
    const std::string zImage = Image('z', 0x150000);
    for (const auto *layout : {&kRdBelowZImage, &kGapAfterZImage}) {
        SCOPED_TRACE(layout == &kRdBelowZImage ? "rd.gz below zImage" : "gap after zImage");
        const Sim sim = PlacedFlash(*layout);
        Outcome o = Update(sim, {{"zImage", zImage}, {"rd.bin", kRd}});
        ASSERT_TRUE(RanClean(o.run));
        EXPECT_EQ(0, o.patch);
        const auto &l = *layout;
        EXPECT_TRUE(Expected(sim, {{l[1].flash_base, l[1].size, zImage, "zImage"},
                                   {l[2].flash_base, l[2].size, kRd, "rd.gz"}}) == o.flash.flash);
    }
}

// The copy and the comparison on plain files: what they read, write and say.
TEST(FlashWrite, CopyAndVerifyTakeTheWholeImage)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/tmp/img", std::string(0x5000, 'i'))
        .file("/tmp/dst", std::string(0x6000, 'd'))
        .file("/tmp/same", std::string(0x5000, 'i'));
    bed::Run r = bed::run(dev, [] {
        // Longer than its length, then shorter: copied and compared whole,
        // logged, accepted.
        EXPECT_EQ(0, UPDTCopyFile("/tmp/img", "/tmp/dst", 0x4000, 0x4000));
        EXPECT_EQ(0, UPDTVerifyFile("/tmp/img", "/tmp/dst", 0x6000, 0x2000));
        // The device's bytes past the image are not compared.
        EXPECT_EQ(0, UPDTVerifyFile("/tmp/img", "/tmp/same", 0x5000, 0x2000));
        // Refused without a line.
        EXPECT_EQ(-1, UPDTCopyFile(nullptr, "/tmp/dst", 1, 1));
        EXPECT_EQ(-1, UPDTCopyFile("/tmp/img", "/tmp/dst", 0, 1));
        EXPECT_EQ(-1, UPDTVerifyFile("/tmp/img", nullptr, 1, 1));
        EXPECT_EQ(-1, UPDTVerifyFile("/tmp/img", "/tmp/dst", 1, 0));
        // A destination is never created; a short device fails the comparison.
        EXPECT_EQ(-1, UPDTCopyFile("/tmp/nosrc", "/tmp/dst", 0x5000, 0x4000));
        EXPECT_EQ(-1, UPDTCopyFile("/tmp/img", "/tmp/none", 0x5000, 0x4000));
        EXPECT_NE(0, access("/tmp/none", F_OK));
        EXPECT_EQ(0, truncate("/tmp/same", 0x3000));
        EXPECT_EQ(-1, UPDTVerifyFile("/tmp/img", "/tmp/same", 0x5000, 0x2000));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(std::string(0x5000, 'i') + std::string(0x1000, 'd'), r.read("/tmp/dst")) << "not truncated";
    EXPECT_EQ((std::vector<std::string>{
                  "(UPDTCopyFile) read file [/tmp/img] only 20480 bytes, 16384 bytes needed: (0) Success.",
                  "(UPDTVerifyFile) read file [/tmp/img] only 20480 bytes, 24576 bytes needed: (0) Success.",
                  "(UPDTCopyFile) open [/tmp/nosrc] error: (2) No such file or directory.",
                  "(UPDTCopyFile) open [/tmp/none] error: (2) No such file or directory.",
                  "(UPDTVerifyFile) read file [/tmp/same] error: (0) Success.",
              }),
              updt_test::MessagesOf(r, "updater_flash_write.cpp"));
}

// Chunks of one byte: every byte copied and compared, a difference
// reported at its own offset. The image opened as descriptor 0, with the
// standard input closed, is as good as any.
TEST(FlashWrite, OneByteChunksFromDescriptorZero)
{
    REQUIRE_BED();
    const std::string image = Image('i', 0x1000);
    std::string off = image;
    off[5] = static_cast<char>(off[5] ^ 0x10);
    bed::Device dev;
    dev.file("/tmp/img", image).file("/tmp/dst", std::string(0x1000, 'd')).file("/tmp/off", off);
    bed::Run r = bed::run(dev, [] {
        // The log's socket is open before: the next file opened is 0.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        close(STDIN_FILENO);
        EXPECT_EQ(0, UPDTCopyFile("/tmp/img", "/tmp/dst", 0x1000, 1));
        EXPECT_EQ(0, UPDTVerifyFile("/tmp/img", "/tmp/dst", 0x1000, 1));
        EXPECT_EQ(-1, UPDTVerifyFile("/tmp/img", "/tmp/off", 0x1000, 1));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(image == r.read("/tmp/dst"));
    EXPECT_EQ((std::vector<std::string>{"(UPDTVerifyFile) compare file [/tmp/img] vs [/tmp/off] error at offset 0x5"}),
              updt_test::MessagesOf(r, "updater_flash_write.cpp"));
}

// A read that returns its bytes but sets errno is a failed read, in the
// copy and in the comparison; a failed write fails the copy.
TEST(FlashWrite, AFailedReadOrWriteFailsTheStream)
{
    REQUIRE_BED();
    // Reads 2 and 4 of /dev/mtd1: the second chunk of each call.
    Sim sim = OldFlash(kLayout);
    sim.read_sets_errno(1, 2, EIO).read_sets_errno(1, 4, EIO).fail(2, "write", 1, EIO);
    bed::Device dev = PatchDevice(sim, {});
    dev.file("/tmp/dst", std::string(0x4000, 'd'));
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(-1, UPDTCopyFile("/dev/mtd1", "/tmp/dst", 0x4000, 0x1000));
        EXPECT_EQ(-1, UPDTVerifyFile("/dev/mtd1", "/tmp/dst", 0x4000, 0x1000));
        EXPECT_EQ(-1, UPDTCopyFile("/tmp/dst", "/dev/mtd2", 0x4000, 0x1000));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Old(1, kLayout[1].size).substr(0, 0x1000) + std::string(0x3000, 'd'), r.read("/tmp/dst"));
    EXPECT_EQ((std::vector<std::string>{
                  "(UPDTCopyFile) read file [/dev/mtd1] error: (5) Input/output error.",
                  "(UPDTVerifyFile) read file [/dev/mtd1] error: (5) Input/output error.",
                  "(UPDTCopyFile) write file [/dev/mtd2] error: (5) Input/output error.",
              }),
              updt_test::MessagesOf(r, "updater_flash_write.cpp"));
}

TEST(FlashWrite, EntryPointsRefuseOnlyAMissingDirectory)
{
    REQUIRE_BED();
    bed::Device dev = PatchDevice(OldFlash(kLayout), {});
    bed::Run r = bed::run(dev, [] {
        FIS_DIR_ENTRY entry = {};
        for (const auto &args : {std::make_pair(static_cast<FIS_DIR_ENTRY *>(nullptr), 6), std::make_pair(&entry, 0),
                                 std::make_pair(&entry, -1)}) {
            EXPECT_EQ(-1, UPDTBackupOldPartition(args.first, args.second));
            EXPECT_EQ(-1, UPDTDoPatch(args.first, args.second));
            EXPECT_EQ(-1, UPDTRollBack(args.first, args.second));
        }
        EXPECT_NE(0, access((std::string(kPatchDir) + "/b@ckup").c_str(), F_OK));
        // A directory of one entry is a directory: its partition is dumped.
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        EXPECT_EQ(0, UPDTBackupOldPartition(entries.data(), 1));
        EXPECT_EQ(0, UPDTDoPatch(entries.data(), 1));
        EXPECT_EQ(0, UPDTRollBack(entries.data(), 1));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    for (const char *func : {"UPDTBackupOldPartition(", "UPDTDoPatch(", "UPDTRollBack("}) {
        int lines = 0;
        for (const bed::LogLine &line : r.syslog)
            lines += line.text.compare(0, strlen(func), func) == 0 &&
                     line.text.find("): parameter error ") != std::string::npos;
        EXPECT_EQ(3, lines) << func;
    }
    const std::string dumps = std::string(kPatchDir) + "/b@ckup/mtd_";
    EXPECT_EQ(kLayout[0].size, r.read(dumps + kLayout[0].name).size());
    EXPECT_FALSE(r.exists(dumps + kLayout[1].name));
}

TEST(FlashWrite, AnUnknownNameStopsTheBackupAtItsEntry)
{
    REQUIRE_BED();
    std::vector<bed::mtd::FisEntry> layout = kLayout;
    layout[3].name = "extra"; // no device of that name
    bed::Device dev = PatchDevice(OldFlash(kLayout).fis(5, layout), {});
    bed::Run r = bed::run(dev, [] {
        ProgressTap tap;
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        EXPECT_EQ(-1, UPDTBackupOldPartition(entries.data(), static_cast<int>(entries.size())));
        EXPECT_EQ(std::vector<int>({30, 35, 40}), tap.Values());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.logged("UPDTBackupOldPartition(") && r.logged("): fail to get device path"));
    EXPECT_TRUE(r.logged("szCmd=[/bin/rm -rf "));
    // One command line for each dump made.
    int commands = 0;
    for (const bed::LogLine &line : r.syslog)
        commands += line.text.rfind("UPDTBackupOldPartition(", 0) == 0 &&
                    line.text.find("): command=[/bin/dd if=") != std::string::npos;
    EXPECT_EQ(3, commands);
    const std::string dumps = std::string(kPatchDir) + "/b@ckup/mtd_";
    EXPECT_EQ(kLayout[2].size, r.read(dumps + "rd.gz").size());
    EXPECT_FALSE(r.exists(dumps + "extra"));
    EXPECT_FALSE(r.exists(dumps + "RedBoot Config"));
}

// Rows that no write marked are passed by: the rollback looks none of
// them up in the old directory, and touches nothing.
TEST(FlashWrite, RollbackOfUnmarkedRowsLooksNothingUp)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    bed::Device dev = PatchDevice(sim, {});
    bed::Run r = bed::run(dev, [] {
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        entries.erase(entries.begin() + 1); // zImage's old entry
        EXPECT_EQ(0, UPDTRollBack(entries.data(), static_cast<int>(entries.size())));
        // A table without the directory's row.
        gBootPartCount = UPDT_MTD_PART_ROWS - 1;
        EXPECT_EQ(0, UPDTRollBack(entries.data(), static_cast<int>(entries.size())));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_FALSE(r.logged("unknown partition name"));
    // Every row once: the directory's first, then the others in order;
    // without it, all in order.
    const std::string prefix = "UPDTRollBack: skip recoverying [";
    std::string skipped;
    for (const bed::LogLine &line : r.syslog)
        if (line.text.rfind(prefix, 0) == 0)
            skipped += line.text.substr(prefix.size()) + " ";
    EXPECT_EQ("FIS Directory] RedBoot] zImage] rd.gz] vendor] RedBoot Config] "
              "RedBoot] zImage] rd.gz] vendor] RedBoot Config] ",
              skipped);
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    for (int n = 0; n < 6; ++n)
        for (const char *req : {"MEMERASE", "MEMUNLOCK", "MTD_PARTITION_MOD", "FIS_ENTRY_MOD", "write"})
            EXPECT_EQ(0u, o.calls("mtd" + std::to_string(n), req)) << n << " " << req;
}

TEST(FlashWrite, RollbackWithoutAnOldEntryStillRestoresTheOtherRows)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    const std::string zImage = Image('z', 0x1000);
    bed::Run r = InDumpedStage(sim, {{"zImage", zImage}, {"rd.bin", kRd}},
                               [](std::vector<FIS_DIR_ENTRY> &entries, int n) {
        EXPECT_EQ(0, UPDTDoPatch(entries.data(), n));
        entries.erase(entries.begin() + 1); // zImage's old entry
        EXPECT_EQ(-1, UPDTRollBack(entries.data(), n - 1));
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.logged("UPDTRollBack(") && r.logged("): get idx of partition 1 [zImage] fail"));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_EQ(zImage + std::string(kLayout[1].size - zImage.size(), '\xFF'), o.device(1));
    EXPECT_EQ(o.device(2), sim.flash.substr(kRdBase - kBase, kLayout[2].size)) << "rd.gz restored";
}

// A row that this run left alone and that the old directory lacks is
// passed by, whatever lies beside the directory's entries in memory (here
// an entry over zImage's window, which the run rewrote).
TEST(FlashWrite, AnUntouchedRowWithoutAnOldEntryIsPassedBy)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kLayout, false);
    bed::Run r = InDumpedStage(sim, {{"zImage", Image('z', 0x1000)}},
                               [](std::vector<FIS_DIR_ENTRY> &entries, int n) {
        EXPECT_EQ(0, UPDTDoPatch(entries.data(), n));
        entries.erase(entries.begin() + 3); // vendor's old entry
        entries.insert(entries.begin(), Decoy(entries[1]));
        EXPECT_EQ(0, UPDTRollBack(entries.data() + 1, n - 1));
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.logged("UPDTRollBack: skip recoverying [vendor]"));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_EQ(0u, o.calls("mtd3", "MTD_PARTITION_MOD"));
    EXPECT_TRUE(o.flash == sim.flash) << "zImage restored";
}

// dd killed by a signal is a failed dump or restore, however the shell
// reports it.
#ifdef YOX_TARGET_EMULATOR
#define REQUIRE_INTERPOSED_CHILDREN() GTEST_SKIP() << "the host's dd does not load the target's interposer"
#else
#define REQUIRE_INTERPOSED_CHILDREN() (void)0
#endif

TEST(FlashWrite, DdKilledDuringADumpFailsTheBackup)
{
    REQUIRE_BED();
    REQUIRE_INTERPOSED_CHILDREN();
    Sim sim = OldFlash(kLayout, false);
    sim.kill_caller(2, "read", "dd", SIGKILL);
    bed::Device dev = PatchDevice(sim, {{"zImage", Image('z', 0x1000)}});
    bed::Run r = bed::run(dev, [] {
        ProgressTap tap;
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        EXPECT_EQ(-1, UPDTBackupOldPartition(entries.data(), static_cast<int>(entries.size())));
        EXPECT_EQ(std::vector<int>({30, 35}), tap.Values());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const std::string dumps = std::string(kPatchDir) + "/b@ckup/mtd_";
    EXPECT_EQ(kLayout[1].size, r.read(dumps + "zImage").size());
    EXPECT_FALSE(r.exists(dumps + "vendor"));
    EXPECT_EQ(0u, bed::mtd::observe(r.root).calls("mtd3", "read"));
}

TEST(FlashWrite, DdKilledDuringARestoreFailsThatRowOnly)
{
    REQUIRE_BED();
    REQUIRE_INTERPOSED_CHILDREN();
    // The update fails at rd.gz; every restore of zImage loses its dd.
    Sim sim = OldFlash(kLayout, false);
    sim.fail(2, "write", 1, EIO).fail(2, "write", 2, EIO).fail(2, "write", 3, EIO);
    sim.kill_caller(1, "write", "dd", SIGKILL);
    Outcome o = Update(sim, {{"zImage", Image('z', 0x150000)}, {"rd.bin", kRd}});
    ASSERT_TRUE(RanClean(o.run));
    EXPECT_EQ(-1, o.patch);
    EXPECT_EQ(-1, o.rollback);
    EXPECT_TRUE(o.run.logged("(UPDTRollBack) Try to Recover [/dev/mtd1] 3 counts failed ..."));
    int killed = 0;
    for (const bed::mtd::Op &op : o.flash.ops_of("mtd1", "write"))
        killed += op.result == -EIO;
    EXPECT_EQ(3, killed) << "one dd per attempt";
    EXPECT_EQ(o.flash.device(2), sim.flash.substr(kRdBase - kBase, kLayout[2].size)) << "rd.gz restored";
}

// A file where the dump directory goes, or a patch directory whose quoted
// name makes the command too long: no dump is made.
TEST(FlashWrite, ADumpDirectoryThatCannotBeMadeFailsTheBackup)
{
    REQUIRE_BED();
    bed::Device dev = PatchDevice(OldFlash(kLayout), {});
    dev.file("/volume1/plain", "not a directory");
    bed::Run r = bed::run(dev, [] {
        ProgressTap tap;
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        for (const std::string &dir : {std::string("/volume1/plain"), "/volume1/" + std::string(200, '\'')}) {
            snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", dir.c_str());
            EXPECT_EQ(-1, UPDTBackupOldPartition(entries.data(), static_cast<int>(entries.size())));
        }
        EXPECT_EQ(std::vector<int>(), tap.Values());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_FALSE(r.logged("): command=[/bin/dd if="));
    EXPECT_EQ("not a directory", r.read("/volume1/plain"));
}

TEST(FlashWrite, DumpsQuoteThePatchDirectory)
{
    REQUIRE_BED();
    bed::Device dev = PatchDevice(OldFlash(kLayout), {});
    dev.dir("/volume1/a b$(touch x)'c");
    bed::Run r = bed::run(dev, [] {
        std::vector<FIS_DIR_ENTRY> entries;
        EXPECT_TRUE(EnterFlashStage(&entries));
        snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", "/volume1/a b$(touch x)'c");
        EXPECT_EQ(0, UPDTBackupOldPartition(entries.data(), static_cast<int>(entries.size())));
        EXPECT_EQ(0, access("/volume1/a b$(touch x)'c/b@ckup/mtd_RedBoot Config", R_OK));
        EXPECT_NE(0, access("x", F_OK));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

} // namespace
