// Which set a restore of the boot files gives. The power goes off inside
// the boot install; the next run of the same patch installs again and then
// fails at the system archive, so that the rollback restores the boot files
// from yarvb@ckup: what comes back is the set from before the cut, never
// the half-installed one. And after a small update, which was not cut, the
// set from right before the failed run.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/run_holding.h"
#include "support/update_bed.h"

namespace {

using bed::new_image;
using updt_test::BootLayout;
using updt_test::UpdateBed;

const char *const kMark = "/volume1/yarvb@ckup.installing";

TEST(UpdateBootCut, ARestoreAfterTheNextRunGivesTheSetFromBeforeTheCut)
{
    REQUIRE_LOOP_BED();
    if (bed::command_for({bed::updater_path()}).size() > 1)
        GTEST_SKIP() << "the emulator runs no event tracer";
    bed::PatchSpec spec;
    spec.corrupt_archive = true;

    // Cut as the install's copy of the ramdisk writes its first bytes:
    // zImage is the new one, rd.gz empty, checksum.yarv the old one.
    UpdateBed first(BootLayout::UsbBoot, spec);
    first.Build();
    const char *const kEvents = "/run/event_cut.log";
    std::vector<std::string> argv = {bed::build_dir() + "/tests/testbed/yox_event_cut",
                                     "-l",
                                     kEvents,
                                     "-p",
                                     "/tmp/bootmnt",
                                     "-c",
                                     "write /tmp/bootmnt/rd.gz",
                                     "-n",
                                     "1",
                                     "--"};
    for (const std::string &w : first.Command())
        argv.push_back(w);
    const bed::Run cut = bed::exec(first.dev, argv);
    ASSERT_TRUE(cut.started) << cut.why;
    ASSERT_EQ(137, cut.exit_code) << cut.err << cut.read(kEvents);
    const std::string boot = first.BootDevice();
    ASSERT_TRUE(cut.device_read(boot, "/zImage") == new_image("zImage"));
    ASSERT_EQ("", cut.device_read(boot, "/rd.gz"));
    ASSERT_TRUE(cut.exists(kMark));

    UpdateBed second(BootLayout::UsbBoot, spec);
    second.restart = &cut;
    second.Build();
    const bed::Run r = bed::exec(second.dev, second.Command());
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(26, r.exit_code) << r.err;
    for (const auto &f : bed::old_boot_files())
        EXPECT_TRUE(r.device_read(boot, "/" + f.first) == f.second) << f.first << " is not the old one";
    EXPECT_EQ(bed::old_boot_checksum(), r.device_read(boot, "/checksum.yarv"));
    EXPECT_TRUE(r.logged("keep the backup in [/volume1/yarvb@ckup]"));
    EXPECT_FALSE(r.exists(kMark));
}

// A small update leaves its new files beside the old checksum.yarv, and
// nothing was cut: the next update backs those files up, and its failed
// install gives them back, not the set from before the small update.
class UpdateBootBackup : public testing::TestWithParam<BootLayout> {};

TEST_P(UpdateBootBackup, AFailedInstallAfterASmallUpdateGivesBackTheSmallUpdatesFiles)
{
    REQUIRE_LOOP_BED();
    const BootLayout layout = GetParam();
    UpdateBed small(layout, bed::PatchSpec{});
    small.Build();
    const bed::Run first = bed::exec(small.dev, small.Command({"-r", "/volume1"}));
    ASSERT_TRUE(first.started) << first.why;
    ASSERT_EQ(0, first.exit_code) << first.err;
    const std::string boot = small.BootDevice();
    ASSERT_TRUE(first.device_read(boot, "/zImage") == new_image("zImage"));
    ASSERT_EQ(bed::old_boot_checksum(), first.device_read(boot, "/checksum.yarv"));
    EXPECT_FALSE(first.exists(kMark));

    // Another kernel, and no line for vendor: the install copies the
    // kernel and the ramdisk, then fails.
    bed::PatchSpec next;
    next.extra["zImage"] = "a later kernel";
    next.no_line = "vendor";
    UpdateBed full(layout, next);
    full.restart = &first;
    full.Build();
    for (const auto &f : bed::patch_files(next))
        full.dev.file(next.dir + "/" + f.first, f.second,
                      f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
    const bed::Run r = bed::exec(full.dev, full.Command());
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(16, r.exit_code) << r.err;
    EXPECT_TRUE(r.device_read(boot, "/zImage") == new_image("zImage")) << "zImage is not the small update's";
    EXPECT_TRUE(r.device_read(boot, "/rd.gz") == new_image("rd.bin")) << "rd.gz is not the small update's";
    EXPECT_EQ(bed::old_boot_checksum(), r.device_read(boot, "/checksum.yarv"));
    EXPECT_FALSE(r.logged("keep the backup"));
    EXPECT_FALSE(r.exists(kMark));
}

INSTANTIATE_TEST_SUITE_P(Layouts, UpdateBootBackup, testing::Values(BootLayout::UsbBoot, BootLayout::Emmc), updt_test::LayoutName);

struct MarkRow {
    std::string name;
    BootLayout layout;
    std::function<void(UpdateBed &)> setup;
    int status;
};

void PrintTo(const MarkRow &row, std::ostream *os)
{
    *os << row.name;
}

// Every change to the boot files happens while the install's mark is on
// the disk: the backup is written out before the mark, the mark and its
// entry before the first change, and the changed (or restored) files before
// the mark goes. A restore after a confirmed install marks again.
class UpdateBootMark : public testing::TestWithParam<MarkRow> {};

TEST_P(UpdateBootMark, IsOnTheDiskWhileTheBootFilesChange)
{
    REQUIRE_LOOP_BED();
    if (bed::command_for({bed::updater_path()}).size() > 1)
        GTEST_SKIP() << "the emulator runs no event tracer";
    const MarkRow &c = GetParam();
    UpdateBed ub(c.layout, bed::PatchSpec{});
    if (c.setup)
        c.setup(ub);
    ub.Build();
    const char *const kEvents = "/run/event_cut.log";
    std::vector<std::string> argv = {bed::build_dir() + "/tests/testbed/yox_event_cut",
                                     "-l", kEvents, "-p", "/volume1", "-p", "/tmp/bootmnt", "--"};
    for (const std::string &w : ub.Command())
        argv.push_back(w);
    const bed::Run r = bed::exec(ub.dev, argv);
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_EQ(c.status, r.exit_code) << r.err;

    const std::string mark = std::string("/volume1/") + "yarvb@ckup.installing";
    bool fBackupDirty = false, fBootDirty = false, fMarkSynced = false, fMarkDurable = false, fEntryDue = false;
    size_t cMarks = 0, cBootChanges = 0;
    for (const std::string &line : updt_test::Split(r.read(kEvents), '\n')) {
        const updt_test::Strings f = updt_test::Split(line, '\t');
        if (f.size() < 6)
            continue;
        const std::string &kind = f[4], &path = f[5], e = kind + " " + path;
        const bool fChange = kind != "sync" && kind != "fsync" && kind != "mount" && kind != "umount";
        if (e == "create " + mark) {
            EXPECT_FALSE(fBackupDirty) << "the backup is not written out before the mark";
            ++cMarks;
            fMarkSynced = fMarkDurable = false;
        } else if (e == "fsync " + mark) {
            fMarkSynced = true;
        } else if (e == "fsync /volume1") {
            fMarkDurable = fMarkSynced;
            fEntryDue = false;
        } else if (e == "unlink " + mark) {
            EXPECT_FALSE(fBootDirty) << "the boot files are not written out before the mark goes";
            fMarkSynced = fMarkDurable = false;
            fEntryDue = true;
        } else if (e == "sync /") {
            fBackupDirty = fBootDirty = false;
        } else if (fChange && path.compare(0, 13, "/tmp/bootmnt/") == 0) {
            EXPECT_TRUE(fMarkDurable) << "changed without the mark on the disk: " << e;
            fBootDirty = true;
            ++cBootChanges;
        } else if (fChange && path.compare(0, 20, "/volume1/yarvb@ckup/") == 0) {
            fBackupDirty = true;
        }
    }
    EXPECT_GT(cMarks, 0u);
    EXPECT_GT(cBootChanges, 0u);
    EXPECT_FALSE(fEntryDue) << "the mark's removal is not synced";
    EXPECT_FALSE(r.exists(mark));
}

void FailFlashWrites(UpdateBed &ub)
{
    for (uint64_t n = 1; n <= 3; ++n)
        ub.sim.fail(2, "write", n, EIO);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateBootMark,
    testing::Values(MarkRow{"UsbBoot", BootLayout::UsbBoot, nullptr, 0},
                    MarkRow{"UsbBootInstallFails", BootLayout::UsbBoot,
                            [](UpdateBed &ub) { ub.spec.no_line = "vendor"; }, 16},
                    MarkRow{"UsbBootArchiveFails", BootLayout::UsbBoot,
                            [](UpdateBed &ub) { ub.spec.corrupt_archive = true; }, 26},
                    MarkRow{"Emmc", BootLayout::Emmc, nullptr, 0},
                    MarkRow{"EmmcInstallFails", BootLayout::Emmc, [](UpdateBed &ub) { ub.spec.no_line = "vendor"; },
                            16},
                    MarkRow{"EmmcFlashFails", BootLayout::Emmc, FailFlashWrites, 20}),
    updt_test::CaseName<MarkRow>);

} // namespace
