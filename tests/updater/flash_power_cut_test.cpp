// A measurement, not a check: where the power goes off during a flash
// write, and what each partition and FIS entry holds afterwards. A clean
// run names every flash request of the dump, re-base, unlock, erase, write,
// verification and FIS update; the table then cuts the power as a request
// starts (the first of each device's dump; the first, a middle and the last
// of each later step), one run per cut. Device queries are left out: a cut
// there leaves the flash as a cut at the next request does.
// Run by scripts/flash-measurements.sh.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "updt_flash.h"

namespace {

using namespace flash_test;
using bed::mtd::FisEntry;
using bed::mtd::fis_entry_named;
using bed::mtd::fis_same_place;

const auto kLayout = Layout({0x30000, 0x180000, 0x400000, 0x1000, 0x1000, 0x600});

struct Scenario {
    const char *title;
    std::string zImage, rd;
};

struct CutPoint {
    std::string phase;
    int dev;
    std::string req;
    uint64_t nth;
};

// Lines in the simulator's request log so far (inside a body).
unsigned long LoggedRequests()
{
    std::ifstream in(std::string(bed::mtd::kStateDir) + "/log");
    unsigned long lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

// The flash stage of an update, as the update run drives it up to the write.
bed::Run Stage(const bed::mtd::Sim &sim, const Scenario &s)
{
    bed::Device dev = PatchDevice(sim, {{"zImage", s.zImage}, {"rd.bin", s.rd}});
    return bed::run(dev, [] {
        std::vector<FIS_DIR_ENTRY> entries;
        if (!EnterFlashStage(&entries))
            return 1;
        const int n = static_cast<int>(entries.size());
        if (UPDTInitPatchInfo(entries.data(), n) != 0)
            return 1;
        printf("%lu ", LoggedRequests());
        if (UPDTBackupOldPartition(entries.data(), n) != 0)
            return 1;
        printf("%lu\n", LoggedRequests());
        fflush(stdout);
        return UPDTDoPatch(entries.data(), n) == 0 ? 0 : 2;
    });
}

int DevOf(const std::string &name)
{
    return name.compare(0, 3, "mtd") == 0 ? atoi(name.c_str() + 3) : -1;
}

// The requests of the clean run after the planning, by step and device:
// the first of each dump; the first, a middle and the last of each later
// step.
std::vector<CutPoint> CutPoints(const bed::mtd::Observed &clean, size_t planEnd, size_t dumpEnd)
{
    static const std::map<std::string, std::string> kStep = {
        {"MTD_PARTITION_MOD", "re-base"}, {"MEMUNLOCK", "unlock"}, {"MEMERASE", "erase"},
        {"write", "write"},               {"read", "verify"},      {"FIS_ENTRY_MOD", "FIS entry"}};
    std::vector<CutPoint> run, points;
    std::map<std::string, uint64_t> counts;
    int row = -1;
    auto flush = [&] {
        const bool fDump = !run.empty() && run[0].phase.compare(0, 4, "dump") == 0;
        for (size_t k : {size_t{0}, run.size() / 2, run.size() - 1})
            if (!run.empty() && (k == 0 || !fDump) &&
                (points.empty() || points.back().dev != run[k].dev || points.back().req != run[k].req ||
                 points.back().nth != run[k].nth))
                points.push_back(run[k]);
        run.clear();
    };
    for (size_t i = 0; i < clean.ops.size(); ++i) {
        const bed::mtd::Op &op = clean.ops[i];
        const int dev = DevOf(op.dev);
        if (dev < 0 || op.req == "file-write")
            continue;
        const uint64_t nth = ++counts[op.dev + " " + op.req];
        if (i < planEnd || op.req == "MEMGETINFO")
            continue;
        std::string phase;
        if (i < dumpEnd) {
            phase = "dump " + op.dev;
        } else {
            auto step = kStep.find(op.req);
            if (step == kStep.end())
                continue;
            if (op.req == "MTD_PARTITION_MOD")
                row = dev;
            phase = step->second + " mtd" + std::to_string(row);
        }
        if (!run.empty() && run.back().phase != phase)
            flush();
        run.push_back({phase, dev, op.req, nth});
    }
    flush();
    return points;
}

// A partition after the cut: its old bytes at the old place, the new image
// (then erased bytes) at the new place, erased, or neither.
const char *Contents(const std::string &flash, const FisEntry &old, const std::string &oldBytes, const FisEntry &now,
                     const std::string &image)
{
    std::string want = image;
    want.resize(now.size, '\xFF');
    if (flash.compare(now.flash_base - kBase, now.size, want) == 0)
        return "new";
    if (flash.compare(old.flash_base - kBase, old.size, oldBytes) == 0)
        return "old";
    if (flash.compare(now.flash_base - kBase, now.size, std::string(now.size, '\xFF')) == 0)
        return "erased";
    return "broken";
}

const char *Entry(const FisEntry &got, const FisEntry &old, const FisEntry &now)
{
    return fis_same_place(got, old) ? "old" : fis_same_place(got, now) ? "new" : "other";
}

void Table(const Scenario &s)
{
    const bed::mtd::Sim old = OldFlash(kLayout, false);
    bed::Run clean = Stage(old, s);
    ASSERT_TRUE(updt_test::RanClean(clean));
    size_t planEnd = 0, dumpEnd = 0;
    std::istringstream(clean.out) >> planEnd >> dumpEnd;
    const bed::mtd::Observed done = bed::mtd::observe(clean.root);
    const std::string oldDir = old.flash.substr(kLayout[5].flash_base - kBase, kLayout[5].size);
    const FisEntry oldZ = fis_entry_named(oldDir, "zImage"), oldRd = fis_entry_named(oldDir, "rd.gz");
    const FisEntry newZ = fis_entry_named(done.device(5), "zImage"), newRd = fis_entry_named(done.device(5), "rd.gz");
    auto oldBytes = [&](const FisEntry &e) { return old.flash.substr(e.flash_base - kBase, e.size); };
    // The bootloader, vendor and RedBoot Config partitions and their entries.
    auto others = [&](const bed::mtd::Observed &o) {
        const std::string dir = o.device(5);
        for (size_t i : {0u, 3u, 4u}) {
            const FisEntry &e = kLayout[i];
            if (o.flash.compare(e.flash_base - kBase, e.size, oldBytes(e)) != 0 ||
                !fis_same_place(fis_entry_named(dir, e.name), e))
                return "changed";
        }
        return "old";
    };

    printf("\n%s\n", s.title);
    printf("%-17s %-26s %-7s %-6s %-7s %-6s %s\n", "step", "power off as it starts", "zImage", "entry", "rd.gz",
           "entry", "others");
    for (const CutPoint &c : CutPoints(done, planEnd, dumpEnd)) {
        bed::mtd::Sim sim = old;
        sim.power_cut_at(c.dev, c.req, c.nth);
        bed::Run r = Stage(sim, s);
        const bed::mtd::Observed o = bed::mtd::observe(r.root);
        const std::string dir = o.device(5);
        char at[64];
        snprintf(at, sizeof(at), "mtd%d %s #%llu", c.dev, c.req.c_str(), static_cast<unsigned long long>(c.nth));
        printf("%-17s %-26s %-7s %-6s %-7s %-6s %s%s\n", c.phase.c_str(), at,
               Contents(o.flash, oldZ, oldBytes(oldZ), newZ, s.zImage),
               Entry(fis_entry_named(dir, "zImage"), oldZ, newZ),
               Contents(o.flash, oldRd, oldBytes(oldRd), newRd, s.rd),
               Entry(fis_entry_named(dir, "rd.gz"), oldRd, newRd),
               others(o), o.state.power_off ? "" : "  (no cut: the run ended first)");
    }
    printf("%-17s %-26s %-7s %-6s %-7s %-6s %s\n", "finished", "-",
           Contents(done.flash, oldZ, oldBytes(oldZ), newZ, s.zImage), Entry(newZ, oldZ, newZ),
           Contents(done.flash, oldRd, oldBytes(oldRd), newRd, s.rd), Entry(newRd, oldRd, newRd), others(done));
}

TEST(FlashPowerCut, DISABLED_Table)
{
    REQUIRE_BED();
    Table({"zImage and rd.gz rewritten in place", Image('z', 0x150000), Image('r', 0x300000)});
    Table({"zImage grown by one erase block taken from rd.gz, which moves up",
           Image('Z', 0x200000 + 0x1000), Image('r', 0x300000)});
}

} // namespace
