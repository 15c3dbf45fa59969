// The update bed itself: the patch's checksum lines agree with the bed's
// cksum tool and the sampler, each layout's device comes up as the update
// expects it, and progress writes and sleeps are recorded.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "support/update_bed.h"
#include "updt_cksum.h"
#include "updt_status.h"

namespace {

using updt_test::BootLayout;
using bed::PatchSpec;
using updt_test::UpdateBed;

std::string Output(const std::string &cmd)
{
    std::string out;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), pipe) != nullptr)
        out += buf;
    pclose(pipe);
    return out;
}

// Every line of a built patch: its words are what the bed's cksum prints for
// the file it names (the ramdisk's for rd.gz), and its sample is the one the
// sampler reads at the recorded position.
TEST(UpdateBed, PatchLinesMatchCksumAndSampler)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    spec.noflashupdate = true;
    UpdateBed ub(BootLayout::UsbBoot, spec);
    const std::string dir = spec.dir;
    bed::Run r = bed::run(ub.Build(), [dir] {
        EXPECT_EQ(chdir(dir.c_str()), 0);
        std::istringstream in(Output("cat checksum.yarv"));
        std::string line;
        int cLines = 0;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string crc, size, name;
            long sample = 0, sum = 0;
            words >> crc >> size >> name >> sample >> sum;
            const std::string file = name == "rd.gz" ? "rd.bin" : name;
            std::istringstream tool(Output("/usr/bin/cksum -o 3 " + file));
            std::string toolCrc, toolSize;
            tool >> toolCrc >> toolSize;
            EXPECT_EQ(crc + " " + size, toolCrc + " " + toolSize) << name;
            int32_t offset = static_cast<int32_t>(sample), got = 0, cb = 0;
            EXPECT_EQ(CksumSampleGet(file.c_str(), &offset, &got, &cb), 0) << name;
            EXPECT_EQ(got, sum) << name;
            ++cLines;
        }
        // VERSION, zImage, rd.bin, vendor, updater, uboot_do_upd.sh,
        // noflashupdate and rd.gz.
        EXPECT_EQ(cLines, 8);
        return 0;
    });
    EXPECT_TRUE(updt_test::RanClean(r));
}

TEST(UpdateBed, SwitchesBreakOneLine)
{
    PatchSpec spec;
    const auto good = bed::patch_files(spec);
    spec.wrong_line = "zImage";
    spec.no_line = "vendor";
    const auto bad = bed::patch_files(spec);
    EXPECT_EQ(bed::patch_lines(spec, {"VERSION", "rd.gz"}).size(), 2u);
    EXPECT_EQ(bed::patch_lines(spec, {"vendor"}).size(), 0u);
    ASSERT_EQ(bed::patch_lines(spec, {"zImage"}).size(), 1u);
    EXPECT_NE(bed::patch_lines(spec, {"zImage"})[0].rfind(bed::cksum_words(good.at("zImage")), 0), 0u);
    EXPECT_EQ(bad.at("zImage"), good.at("zImage"));
}

// A file left out is missing from the patch directory while its line stays;
// the case's own steps come after the patch files, so they change them.
TEST(UpdateBed, LeftOutFilesAndTheCaseStepsComeLast)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    spec.leave_out = {"vendor", "packages/yox-pkg.spk"};
    UpdateBed ub(BootLayout::Mtd, spec);
    ub.dev.file(spec.dir + "/VERSION", "buildnumber=\"1\"\n").remove(spec.dir + "/zImage");
    const bed::Run r = bed::exec(ub.Build(), {"/bin/true"});
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_FALSE(r.exists(spec.dir + "/vendor"));
    EXPECT_FALSE(r.exists(spec.dir + "/packages/yox-pkg.spk"));
    EXPECT_TRUE(r.exists(spec.dir + "/rd.bin"));
    EXPECT_NE(r.read(spec.dir + "/checksum.yarv").find(" vendor "), std::string::npos);
    EXPECT_EQ(r.read(spec.dir + "/VERSION"), "buildnumber=\"1\"\n");
    EXPECT_FALSE(r.exists(spec.dir + "/zImage"));
}

// Each layout: the boot partition with the old files (none on MTD), the
// flash (none on USB boot), the system partition as ext2, and the records
// of progress writes and of sleeps, which return at once.
TEST(UpdateBed, LayoutsComeUpWithTheirDevices)
{
    REQUIRE_LOOP_BED();
    for (BootLayout layout : {BootLayout::UsbBoot, BootLayout::Emmc, BootLayout::Mtd}) {
        SCOPED_TRACE(static_cast<int>(layout));
        UpdateBed ub(layout, PatchSpec{});
        bed::Run r = bed::run(ub.Build(), [] {
            UPDTSetProgress('A', 10);
            UPDTSetProgress('P', 0);
            sleep(30);
            UPDTSetProgress('C', 100);
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        bed::mtd::Observed o = bed::mtd::observe(r.root);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.progress, (std::vector<std::string>{"A:10", "P:0", "C:100"}));
        EXPECT_EQ(o.sleeps, (std::vector<unsigned>{30}));
        if (!ub.BootDevice().empty()) {
            EXPECT_EQ(r.device_read(ub.BootDevice(), "/zImage"), bed::old_image("zImage"));
            EXPECT_EQ(r.device_read(ub.BootDevice(), "/checksum.yarv"), bed::old_boot_checksum());
        }
        EXPECT_EQ(r.device_read(ub.SystemDevice(), "/etc.defaults/VERSION"), "buildnumber=\"7300\"\n");
        EXPECT_EQ(o.state.devs.size(), layout == BootLayout::UsbBoot ? 0u : 6u);
        if (layout != BootLayout::UsbBoot) {
            EXPECT_EQ(o.device(0).substr(0, 1000), bed::old_image("RedBoot.msys").substr(0, 1000));
        }
        EXPECT_EQ(r.read("/volume1/upd@te/updater").size(), r.read(bed::updater_path()).size());
    }
}

// The patch maker's patch (the bed's patch) runs a whole update on each
// layout, and the recovery copy that the update leaves on the system
// partition, with the maker's lines, passes the updater's -a. One case per
// layout: a whole run and a check each, within one case's time also on a
// slow ARM machine.
class MadePatch : public testing::TestWithParam<BootLayout> {};

TEST_P(MadePatch, UpdatesTheLayoutAndPassesTheRecoveryCheck)
{
    REQUIRE_LOOP_BED();
    const PatchSpec spec;
    const BootLayout layout = GetParam();
    UpdateBed first(layout, spec);
    const bed::Run update = bed::exec(first.Build(), first.Command());
    ASSERT_TRUE(update.started) << update.why;
    EXPECT_EQ(update.exit_code, 0) << update.err;

    UpdateBed again(layout, spec);
    again.restart = &update;
    std::vector<std::string> check = {"/bin/sh", "-c", "mount " + again.SystemDevice() + " /tmpRoot && exec \"$@\"",
                                      "sh"};
    for (const std::string &w : bed::command_for({bed::updater_path(), "-a", "/tmpRoot"}))
        check.push_back(w);
    const bed::Run recovery = bed::exec(again.Build(), check);
    ASSERT_TRUE(recovery.started) << recovery.why;
    EXPECT_EQ(recovery.exit_code, 0) << recovery.err;
    // In the order the copy met the files.
    std::vector<std::string> want = bed::patch_lines(spec, bed::migrated_names(spec)), got;
    std::istringstream copied(update.device_read(first.SystemDevice(), "/.yarv/patch/checksum.yarv"));
    for (std::string line; std::getline(copied, line);)
        got.push_back(line);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MadePatch, testing::Values(BootLayout::UsbBoot, BootLayout::Emmc, BootLayout::Mtd),
                         [](const testing::TestParamInfo<BootLayout> &info) {
                             switch (info.param) {
                             case BootLayout::UsbBoot:
                                 return std::string("UsbBoot");
                             case BootLayout::Emmc:
                                 return std::string("Emmc");
                             case BootLayout::Mtd:
                                 break;
                             }
                             return std::string("Mtd");
                         });

// A device started again from what a run cut short left: the volume, both
// partitions and the flash as they were, /tmp empty, and each flash device
// where the FIS directory puts it, not where the running kernel had it.
TEST(UpdateBed, RestartKeepsTheStorageOfAnEarlierRun)
{
    REQUIRE_LOOP_BED();
    UpdateBed first(BootLayout::Emmc, PatchSpec{});
    first.sim.power_cut_at(5, "FIS_ENTRY_MOD", 1); // mtd1 re-based and written
    // The FIS directory puts RedBoot Config elsewhere than the running
    // kernel's device: at the next start the device lies where the entry says.
    std::vector<bed::mtd::FisEntry> dir =
        flash_test::Layout({static_cast<uint32_t>(bed::old_image("RedBoot.msys").size())});
    dir[4].flash_base -= 0x20000;
    first.sim.fis(5, dir);
    const bed::Run r1 = bed::exec(first.Build(), first.Command());
    ASSERT_TRUE(r1.started) << r1.why;
    const bed::mtd::Observed o1 = bed::mtd::observe(r1.root);
    ASSERT_TRUE(o1.state.power_off);

    UpdateBed again(BootLayout::Emmc, PatchSpec{});
    again.restart = &r1;
    const bed::Run r2 = bed::exec(again.Build(), {"/bin/sh", "-c", "test -x /volume1/upd@te/updater"});
    ASSERT_TRUE(r2.started) << r2.why;
    EXPECT_EQ(r2.exit_code, 0) << "the patch's updater lost its mode";
    const bed::mtd::Observed o2 = bed::mtd::observe(r2.root);
    EXPECT_TRUE(o2.flash == o1.flash);
    EXPECT_EQ(o1.dev(4).offset, dir[4].flash_base + 0x20000 - bed::mtd::kRedbootFlashBase);
    EXPECT_EQ(o2.dev(4).offset, dir[4].flash_base - bed::mtd::kRedbootFlashBase);
    EXPECT_TRUE(r2.device_read("/dev/sda4", "/zImage") == bed::new_image("zImage"));
    EXPECT_EQ(r2.read("/volume1/yarvb@ckup/checksum.yarv"), bed::old_boot_checksum());
    EXPECT_EQ(r2.device_read("/dev/sda1", "/etc.defaults/VERSION"), "buildnumber=\"7300\"\n");
    EXPECT_TRUE(r2.exists("/volume1/upd@te/b@ckup/mtd_zImage"));
    EXPECT_FALSE(r2.exists("/tmp/update.progress"));
}

} // namespace
