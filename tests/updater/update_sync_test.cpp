// The records that close the system-file stage ("C:100", then the final
// record and "Congratulations") claim the staged files: the staged files
// must be written out before them, or a power cut just after them leaves a
// claimed success beside files that were still in the page cache.
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/update_bed.h"

namespace {

using updt_test::BootLayout;
using updt_test::UpdateBed;

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> out(1);
    for (char c : line)
        if (c == '\t')
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

struct SyncRow {
    std::string name;
    BootLayout layout;
    unsigned volume_kb; // 0: the bed's; 12 MB (eMMC: 14, with the boot backup and the flash dumps
                        // beside the patch): too small to extract, the archive is moved
};

void PrintTo(const SyncRow &row, std::ostream *os)
{
    *os << row.name;
}

const char *const kEvents = "/run/event_cut.log";

// The update of that row, its changes under the prefixes and its progress
// records listed by the event tracer in kEvents.
bed::Run TracedRun(const SyncRow &c, const std::vector<std::string> &prefixes)
{
    UpdateBed ub(c.layout, bed::PatchSpec{});
    if (c.volume_kb)
        ub.volume_kb = c.volume_kb;
    ub.Build();
    std::vector<std::string> argv = {bed::build_dir() + "/tests/testbed/yox_event_cut", "-l", kEvents};
    for (const std::string &p : prefixes)
        argv.insert(argv.end(), {"-p", p});
    argv.insert(argv.end(), {"-t", "/tmp/update.progress", "--"});
    for (const std::string &w : ub.Command())
        argv.push_back(w);
    return bed::exec(ub.dev, argv);
}

// The events that the tracer listed, each split into its fields.
std::vector<std::vector<std::string>> Events(const bed::Run &r)
{
    std::vector<std::vector<std::string>> out;
    std::string line;
    std::istringstream in(r.read(kEvents));
    while (std::getline(in, line))
        if (Fields(line).size() >= 7)
            out.push_back(Fields(line));
    return out;
}

// A traced run needs the bed and a tracer.
class TracedCase : public testing::TestWithParam<SyncRow> {
protected:
    void SetUp() override
    {
        REQUIRE_LOOP_BED();
        if (bed::command_for({bed::updater_path()}).size() > 1)
            GTEST_SKIP() << "the emulator runs no event tracer";
    }
};

// One case per layout and archive path: a whole traced run is slow in the
// ARM guest, six of them would not fit one case's time.
class UpdateSync : public TracedCase {};

TEST_P(UpdateSync, TheStagedFilesAreWrittenOutBeforeTheRecordsThatClaimThem)
{
    const SyncRow &c = GetParam();
    const bed::Run r = TracedRun(c, {"/volume1", "/tmpRoot"});
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_EQ(0, r.exit_code) << r.err;
    ASSERT_NE(c.volume_kb != 0, r.exists("/volume1/YarvUpgrade.tar")) << "the archive path of this case";

    // The last change to a staged file before "C:100", and a sync
    // after it (not of the patch directory, which the run only reads).
    std::string lastChange, state = "no C:100";
    bool fSynced = false;
    for (const std::vector<std::string> &f : Events(r)) {
        const std::string &kind = f[4], &path = f[5];
        if (kind == "text" && f[6].compare(0, 5, "C:100") == 0) {
            state = fSynced ? "synced" : "C:100 after " + lastChange + " with no sync between";
            break;
        }
        if (kind == "sync") {
            fSynced = true;
        } else if (kind != "text" && kind != "fsync" && kind != "mount" && kind != "umount" &&
                   path.compare(0, 16, "/volume1/upd@te/") != 0) {
            lastChange = kind + " " + path;
            fSynced = false;
        }
    }
    EXPECT_EQ("synced", state);
    EXPECT_FALSE(lastChange.empty()) << "the stage changed nothing";
}

// The boot files and checksum.yarv that an install wrote, and the folder
// that names them, are each fsynced before the next record: a sync sends
// no cache flush on vfat, so only the fsyncs make them durable there before
// "P:60" or "Congratulations" claim them.
class BootFilesSync : public TracedCase {};

TEST_P(BootFilesSync, TheBootFilesAreFsyncedBeforeTheRecordsThatClaimThem)
{
    const SyncRow &c = GetParam();
    const std::string kBoot = "/tmp/bootmnt";
    const bed::Run r = TracedRun(c, {kBoot});
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_EQ(0, r.exit_code) << r.err;

    // What each record finds written but not fsynced: files by name, and
    // the folder's entries.
    std::map<std::string, std::string> dirty;
    std::set<std::string> written;
    std::vector<std::string> unsynced;
    for (const std::vector<std::string> &f : Events(r)) {
        const std::string &kind = f[4], &path = f[5], &to = f[6];
        if (kind == "text") {
            for (const auto &d : dirty)
                unsynced.push_back(to + " after " + d.second + " with no fsync of " + d.first);
        } else if (kind == "fsync") {
            dirty.erase(path);
        } else if (kind == "create" || kind == "write" || kind == "truncate") {
            dirty[path] = kind + " " + path;
            written.insert(path);
            if (kind == "create")
                dirty[kBoot] = kind + " " + path;
        } else if (kind == "rename" || kind == "unlink") {
            if (kind == "rename" && dirty.count(path))
                dirty[to] = dirty[path];
            dirty.erase(path);
            dirty[kBoot] = kind + " " + path;
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, unsynced);
    for (const char *name : {"zImage", "rd.gz", "vendor", "checksum.yarv"})
        EXPECT_TRUE(written.count(kBoot + "/" + name)) << "the install wrote no " << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, BootFilesSync,
                         testing::Values(SyncRow{"UsbBoot", BootLayout::UsbBoot, 0},
                                         SyncRow{"Emmc", BootLayout::Emmc, 0}),
                         updt_test::CaseName<SyncRow>);

INSTANTIATE_TEST_SUITE_P(Rows, UpdateSync,
                         testing::Values(SyncRow{"UsbBoot", BootLayout::UsbBoot, 0},
                                         SyncRow{"Emmc", BootLayout::Emmc, 0}, SyncRow{"Mtd", BootLayout::Mtd, 0},
                                         SyncRow{"UsbBootArchiveMoved", BootLayout::UsbBoot, 12 * 1024},
                                         SyncRow{"EmmcArchiveMoved", BootLayout::Emmc, 14 * 1024},
                                         SyncRow{"MtdArchiveMoved", BootLayout::Mtd, 12 * 1024}),
                         updt_test::CaseName<SyncRow>);

} // namespace
