// A measurement, not a check: where the power goes off during a whole
// update, what the device then holds, and what a second run of the
// updater from the same patch makes of it, on each boot layout.
//
// A clean run under yox_event_cut lists the run's events: the flash
// requests (from the simulator's log), the changes to the boot partition,
// the system partition and the volume, and the progress records. The
// table then reruns the update once per cut point (the first, a middle and
// the last event of each stage) and cuts the power as that event starts:
// every process of the run is killed before the call takes effect.
//
// What storage keeps, the model: every change made before the cut is kept,
// in full and in the order made, as if the page cache reached the disk at
// the cut; the cut event itself is lost whole. A real cut may lose more:
// the column "unsynced" names the stores that held changes not yet written
// out by a sync or an unmount (a real device may hold older contents there,
// or a file system that needs repair). /tmp is lost. The flash has no
// cache: a request took effect or it did not.
//
// The second run starts on a copy of the volume, the boot and system
// partitions and the flash, with /tmp empty, the flash's devices where its
// FIS directory puts them, and the running system unchanged: the bed boots
// no image, so a device whose images column is not "ok" may not start at
// all on real hardware (the second run then stands for a start from
// elsewhere). Where the second run's boot-file backup (yarvb@ckup) holds
// no consistent set of files, the row says so: that is what a later
// restore would put back.
//
// Each layout has a second table on a volume too small to extract the
// system archive on, where the stage moves it instead.
//
// Run by scripts/update-power-cut.sh.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "support/run_holding.h"
#include "support/update_bed.h"

namespace {

using updt_test::BootLayout;
using updt_test::UpdateBed;
using updt_test::Hold;
using updt_test::Holding;
using updt_test::MakeReference;
using updt_test::Reference;
using updt_test::Rerun;
using updt_test::Split;
using updt_test::Strings;

const char *const kEventLog = "/run/event_cut.log";
const char *const kProgress = "/tmp/update.progress";
const std::string kMtdLog = std::string(bed::mtd::kStateDir) + "/log";

// One event of a run, as a cut names it.
struct Event {
    std::string stage;
    std::string kind, path, path2; // the tracer's; kind "mtd" for a flash request
    std::string key;               // the tracer's key, or "mtdN REQ"
    uint64_t nth = 0;              // of the key
    int dev = -1;                  // a flash request: its device and request
    std::string req;
    bool candidate = false; // a cut point may be chosen here
};

bool Under(const std::string &path, const std::string &dir)
{
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The file events that the tracer logged, each with the number of flash
// requests logged before it; whether the tracer cut the power.
std::vector<std::pair<Event, size_t>> FileEvents(const bed::Run &r, bool *cut)
{
    const std::string mtdLog = r.read(kMtdLog);
    std::vector<std::pair<Event, size_t>> out;
    std::map<std::string, uint64_t> counts;
    *cut = false;
    for (const std::string &line : Split(r.read(kEventLog), '\n')) {
        if (line.compare(0, 4, "cut ") == 0)
            *cut = true;
        const Strings f = Split(line, '\t');
        if (f.size() < 7)
            continue;
        Event e;
        e.kind = f[4];
        e.path = f[5];
        e.path2 = f[6];
        e.key = e.kind + " " + e.path + (e.kind == "text" ? " " + e.path2 : "");
        e.nth = ++counts[e.key];
        const size_t at = std::min<size_t>(strtoull(f[1].c_str(), nullptr, 10), mtdLog.size());
        out.emplace_back(e,
                         static_cast<size_t>(std::count(mtdLog.begin(), mtdLog.begin() + static_cast<long>(at), '\n')));
    }
    return out;
}

// What a change to that path belongs to.
std::string StageOf(const Event &e)
{
    if (Under(e.path, "/volume1/yarvb@ckup"))
        return "boot backup";
    if (Under(e.path, "/tmp/bootmnt"))
        return "boot install";
    if (Under(e.path, "/volume1/upd@te/b@ckup"))
        return e.kind == "unlink" || e.kind == "rmdir" ? "dump removal" : "flash dump";
    if (Under(e.path, "/tmpRoot"))
        return "migration copy";
    if (e.path == "/volume1/YarvUpgrade.tar")
        return "archive extraction";
    if (e.kind == "rename" && e.path2 == "/volume1/YarvUpgrade.tar.gz")
        return "archive move";
    if (e.path == "/volume1/checksum.yarv")
        return "checksum line";
    if (e.kind == "rename" && e.path2.compare(0, 20, "/volume1/YarvUpgrade") == 0)
        return "package moves";
    return "volume";
}

// The stage that a progress record opens; "" where it stays in the
// current one.
std::string StageOfRecord(BootLayout layout, const std::string &record)
{
    static const std::map<std::string, std::string> kCommon = {{"A:10", "analysis"},      {"P:0", "flash start"},
                                                               {"P:10", "flash start"},   {"C:0", "migration copy"},
                                                               {"C:70", "package moves"}, {"C:100", "package moves"}};
    static const std::map<std::string, std::string> kUsb = {{"P:30", "boot backup"}, {"P:40", "boot install"},
                                                            {"P:60", "boot verify"}, {"P:70", "boot verify"},
                                                            {"P:80", "boot verify"}, {"P:100", "boot verify"}};
    static const std::map<std::string, std::string> kEmmc = {{"P:20", "boot backup"}, {"P:30", "boot install"},
                                                             {"P:40", "boot verify"}, {"P:50", "boot verify"},
                                                             {"P:60", "flash dump"},  {"P:70", "flash dump"}};
    static const std::map<std::string, std::string> kMtd = {{"P:20", "flash dump"}};
    if (record[0] == 'R' || record[0] == 'S')
        return "final record";
    const auto &own = layout == BootLayout::UsbBoot ? kUsb : layout == BootLayout::Emmc ? kEmmc : kMtd;
    for (const auto *table : {&own, &kCommon}) {
        auto it = table->find(record);
        if (it != table->end())
            return it->second;
    }
    return "";
}

// The events of a run in order: flash requests and file events, each with
// its stage; cut points are chosen among the candidates.
std::vector<Event> RunEvents(BootLayout layout, const bed::Run &r, const bed::mtd::Observed &o)
{
    static const std::map<std::string, std::string> kStep = {{"MTD_PARTITION_MOD", "re-base"},
                                                             {"MEMUNLOCK", "unlock"},
                                                             {"MEMERASE", "erase"},
                                                             {"write", "write"},
                                                             {"read", "verify"},
                                                             {"FIS_ENTRY_MOD", "FIS entry"}};
    bool cut = false;
    const auto files = FileEvents(r, &cut);
    std::vector<Event> all;
    std::map<std::string, uint64_t> counts;
    size_t next = 0;
    auto flashUpTo = [&](size_t end) {
        for (; next < end && next < o.ops.size(); ++next) {
            const bed::mtd::Op &op = o.ops[next];
            if (op.dev.compare(0, 3, "mtd") != 0)
                continue;
            Event e;
            e.kind = "mtd";
            e.dev = atoi(op.dev.c_str() + 3);
            e.req = op.req;
            e.key = op.dev + " " + op.req;
            e.nth = ++counts[e.key];
            all.push_back(e);
        }
    };
    for (const auto &f : files) {
        flashUpTo(f.second);
        all.push_back(f.first);
    }
    flashUpTo(o.ops.size());

    std::string stage = "analysis";
    int row = -1;
    bool fChanging = false; // the flash write has begun: reads verify
    for (Event &e : all) {
        if (e.kind == "mtd") {
            auto step = kStep.find(e.req);
            if (step != kStep.end() && (e.req != "read" || fChanging)) {
                if (e.req == "MTD_PARTITION_MOD" || row < 0)
                    row = e.dev;
                fChanging = true;
                stage = step->second + " mtd" + std::to_string(row);
                e.candidate = true;
            }
        } else if (e.kind == "text") {
            // The flash engine writes records of its own, some with the
            // same values: only the run's first of each opens a stage (the
            // final record comes twice).
            const bool fFinal = e.path2[0] == 'R' || e.path2[0] == 'S';
            const std::string opens = e.nth == 1 || fFinal ? StageOfRecord(layout, e.path2) : "";
            if (!opens.empty())
                stage = opens;
            const bool fPolled = e.path2[0] == 'C' && (opens.empty() || (e.path2 == "C:0" && e.nth > 1));
            e.candidate = !fPolled; // the extraction's records depend on timing
        } else if (e.kind != "mount" && e.kind != "umount" && e.kind != "sync" && e.kind != "fsync" &&
                   e.path != "/tmp/bootmnt" && e.path != "/tmpRoot") {
            stage = StageOf(e);
            e.candidate = true;
        }
        e.stage = stage;
    }
    return all;
}

// The first, a middle and the last candidate of each run of one stage.
std::vector<Event> CutPoints(const std::vector<Event> &events)
{
    std::vector<Event> points, run;
    auto flush = [&] {
        if (run.empty())
            return;
        std::set<size_t> picked = {0, run.size() / 2, run.size() - 1};
        for (size_t k : picked)
            points.push_back(run[k]);
        run.clear();
    };
    for (const Event &e : events) {
        if (!e.candidate)
            continue;
        if (!run.empty() && run.back().stage != e.stage)
            flush();
        run.push_back(e);
    }
    flush();
    return points;
}

std::string Short(const std::string &path)
{
    for (const auto &p : {std::make_pair("/volume1/", "vol/"), std::make_pair("/tmp/bootmnt/", "boot/"),
                          std::make_pair("/tmpRoot/", "sys/")})
        if (path.compare(0, strlen(p.first), p.first) == 0)
            return p.second + path.substr(strlen(p.first));
    return path;
}

std::string Describe(const Event &e)
{
    const std::string nth = e.nth > 1 ? " #" + std::to_string(e.nth) : "";
    if (e.kind == "mtd")
        return e.key + " #" + std::to_string(e.nth);
    if (e.kind == "text")
        return "record " + e.path2 + nth;
    return e.kind + " " + Short(e.path) + nth;
}

// A run of the updater under the tracer, cut at that event or not cut.
struct TracedRun {
    std::unique_ptr<UpdateBed> ub;
    bed::Run r;
    bed::mtd::Observed o;
    bool cut = false;
    std::string unsynced; // stores with changes not written out at the end
};

TracedRun Traced(BootLayout layout, unsigned volumeKB, const Event *at)
{
    TracedRun t;
    t.ub.reset(new UpdateBed(layout, bed::PatchSpec{}));
    if (volumeKB != 0)
        t.ub->volume_kb = volumeKB;
    if (at && at->dev >= 0)
        t.ub->sim.power_cut_at(at->dev, at->req, at->nth);
    t.ub->Build();
    std::vector<std::string> argv = {bed::build_dir() + "/tests/testbed/yox_event_cut",
                                     "-l",
                                     kEventLog,
                                     "-m",
                                     kMtdLog,
                                     "-p",
                                     "/volume1",
                                     "-p",
                                     "/tmp/bootmnt",
                                     "-p",
                                     "/tmpRoot",
                                     "-t",
                                     kProgress};
    if (at && at->dev < 0)
        argv.insert(argv.end(), {"-c", at->key, "-n", std::to_string(at->nth)});
    argv.push_back("--");
    for (const auto &w : t.ub->Command())
        argv.push_back(w);
    t.r = bed::exec(t.ub->dev, argv);
    t.o = bed::mtd::observe(t.r.root);
    std::set<std::string> dirty;
    for (const auto &f : FileEvents(t.r, &t.cut)) {
        const Event &e = f.first;
        auto store = [](const std::string &p) {
            return Under(p, "/tmp/bootmnt") && p != "/tmp/bootmnt" ? "boot"
                   : Under(p, "/tmpRoot") && p != "/tmpRoot"       ? "sys"
                   : Under(p, "/volume1")                          ? "vol"
                                                                   : "";
        };
        if (e.kind == "sync")
            dirty.clear();
        else if (e.kind == "umount")
            dirty.erase(e.path == "/tmp/bootmnt" ? "boot" : e.path == "/tmpRoot" ? "sys" : "");
        else if (e.kind != "mount" && e.kind != "fsync" && e.kind != "text")
            for (const std::string &p : {e.path, e.kind == "rename" ? e.path2 : std::string()})
                if (*store(p))
                    dirty.insert(store(p));
    }
    t.cut = t.cut || t.o.state.power_off;
    for (const char *s : {"boot", "sys", "vol"})
        if (dirty.count(s))
            t.unsynced += std::string(t.unsynced.empty() ? "" : ",") + s;
    if (t.unsynced.empty())
        t.unsynced = "-";
    return t;
}

void Table(BootLayout layout, const char *title, unsigned volumeKB = 0)
{
    REQUIRE_LOOP_BED();
    TracedRun clean = Traced(layout, volumeKB, nullptr);
    ASSERT_TRUE(clean.r.started) << clean.r.why;
    ASSERT_EQ(clean.r.exit_code, 0) << clean.r.err << clean.r.read(kEventLog);

    Reference ref;
    ASSERT_TRUE(MakeReference(layout, volumeKB, *clean.ub, clean.r, clean.o, bed::patch_files(bed::PatchSpec{}), &ref)) << "one archive staged";
    const std::vector<Event> events = RunEvents(layout, clean.r, clean.o);
    const std::vector<Event> points = CutPoints(events);
    size_t cFlash = 0, cFile = 0;
    for (const Event &e : events)
        (e.kind == "mtd" ? cFlash : cFile) += e.candidate;

    std::string parts;
    for (const auto &p : ref.parts)
        parts += std::string(parts.empty() ? "" : " ") + p;
    printf("\n%s: %zu events (%zu flash requests, %zu file changes and records), %zu cut points; archive %s\n", title,
           cFlash + cFile, cFlash, cFile, points.size(), ref.moved ? "moved" : "extracted");
    printf("boot: zImage rd.gz vendor on the boot partition; sums: its checksum.yarv verifies them; "
           "flash: %s as content/FIS entry\n",
           layout == BootLayout::UsbBoot ? "-" : parts.c_str());
    printf("%-18s %-44s %-16s %-5s %-26s %-4s %-9s %-24s %-9s %s\n", "stage", "power off as it starts", "boot", "sums",
           "flash", "ok", "unsynced", "volume", "migration", "second run");
    size_t cConsistent = 0, cRepaired = 0, cMissed = 0;
    auto row = [&](const std::string &stage, const std::string &at, const TracedRun &t) {
        const Holding h = Hold(ref, *t.ub, t.r, t.o);
        const std::string again = Rerun(ref, layout, t.r);
        printf("%-18s %-44s %-16s %-5s %-26s %-4s %-9s %-24s %-9s %s\n", stage.c_str(), at.c_str(), h.boot.c_str(),
               h.sums.c_str(), h.flash.c_str(), h.consistent ? "yes" : "NO", t.unsynced.c_str(), h.volume.c_str(),
               h.migration.c_str(), again.c_str());
        fflush(stdout);
        return std::make_pair(h.consistent, again.find(", all new") != std::string::npos);
    };
    for (const Event &e : points) {
        const TracedRun t = Traced(layout, volumeKB, &e);
        if (!t.cut)
            ++cMissed;
        const auto got = row(e.stage, Describe(e) + (t.cut ? "" : " (no cut)"), t);
        cConsistent += got.first;
        cRepaired += got.second;
    }
    row("finished", "-", clean);
    printf("%s: %zu cut points, %zu leave consistent boot images, a second run repairs %zu (R:0, all new)%s\n", title,
           points.size(), cConsistent, cRepaired,
           cMissed ? (", " + std::to_string(cMissed) + " not reached").c_str() : "");
}

TEST(UpdatePowerCut, DISABLED_UsbBoot)
{
    Table(BootLayout::UsbBoot, "USB boot");
}
TEST(UpdatePowerCut, DISABLED_Emmc)
{
    Table(BootLayout::Emmc, "eMMC with the flash");
}
TEST(UpdatePowerCut, DISABLED_Mtd)
{
    Table(BootLayout::Mtd, "MTD flash");
}

// A volume too small to extract the archive on: it is moved instead.
constexpr unsigned kTooSmallToExtractKB = 12 * 1024;

TEST(UpdatePowerCut, DISABLED_UsbBootMoved)
{
    Table(BootLayout::UsbBoot, "USB boot, small volume", kTooSmallToExtractKB);
}
TEST(UpdatePowerCut, DISABLED_EmmcMoved)
{
    Table(BootLayout::Emmc, "eMMC with the flash, small volume", kTooSmallToExtractKB);
}
TEST(UpdatePowerCut, DISABLED_MtdMoved)
{
    Table(BootLayout::Mtd, "MTD flash, small volume", kTooSmallToExtractKB);
}

} // namespace
