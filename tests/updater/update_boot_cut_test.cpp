// The power goes off inside the boot install; the next run of the same
// patch installs again and then fails at the system archive, so that the
// rollback restores the boot files from yarvb@ckup: what comes back is the
// set from before the cut, never the half-installed one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/update_bed.h"

namespace {

using bed::new_image;
using updt_test::BootLayout;
using updt_test::UpdateBed;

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
}

} // namespace
