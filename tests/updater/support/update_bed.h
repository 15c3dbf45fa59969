// A whole update in the bed: the patch that bed::patch_files builds (patch.h),
// on the device of each boot layout with the old boot files, the old flash
// and a real ext2 system partition.
//
//   bed::PatchSpec patch;                   // a complete, valid patch
//   patch.wrong_line = "zImage";            // ...whose zImage line lies
//   updt_test::UpdateBed ub(updt_test::BootLayout::UsbBoot, patch);
//   ub.sim.fail(2, "write", 1, EIO);        // flash faults (mtdsim.h)
//   ub.dev.file("/tmp/bootmnt", "x");       // the case's own device steps
//   bed::Run r = bed::exec(ub.Build(), ub.Command({"-g"}));
//   bed::mtd::Observed o = bed::mtd::observe(r.root);
//   o.progress: every progress record written; o.sleeps: every sleep().
//
// Before Build() a case may change the settings below, spec (the patch),
// sim (the flash and the platform call, mtdsim.h) and dev (files, stand-ins,
// environment, testbed.h). Build() adds the device's own files, partitions
// and the patch directory; the steps the case put on dev before it come
// after those, so a case's file replaces a file of the patch and its
// remove() takes one away. Steps on dev after Build() come later still.
//
// On the eMMC and MTD layouts sim's devices are mtd0 RedBoot, mtd1 zImage,
// mtd2 rd.gz, mtd3 vendor, mtd4 RedBoot Config and mtd5 the FIS directory:
// sim.fail(2, "write", 1, EIO) fails the ramdisk's first write(),
// sim.syscall405(1, EPERM) the platform call that asks for the driver's
// buffer, sim.put_dev(5, bytes) puts other bytes on a device.
//
// Sleeps return at once unless the case clears UpdateBed::fast_sleep
// before Build(); calls to sleep() are recorded either way.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "patch.h"
#include "testbed.h"

namespace updt_test {

enum class BootLayout { UsbBoot, Emmc, Mtd };

// "UsbBoot", "Emmc" or "Mtd", in messages and as the case name of a table
// of layouts (LayoutName).
void PrintTo(BootLayout layout, std::ostream *os);
std::string LayoutName(const testing::TestParamInfo<BootLayout> &info);

struct UpdateBed {
    UpdateBed(BootLayout layout, const bed::PatchSpec &spec);

    BootLayout layout;
    bed::PatchSpec spec;
    bool fast_sleep = true;
    bool dual_head = false;
    std::string system_build = "7300";  // buildnumber of /etc.defaults/VERSION
    unsigned volume_kb = 200 * 1024;    // /volume1, which holds the patch
    // The system partition's device: on USB boot and MTD, the size that
    // the analysis weighs the archive's extracted size against.
    unsigned system_kb = 16 * 1024;
    // The boot partition's file system (USB boot, eMMC): "ext2", or "vfat",
    // which the boot lock mounts on its second try.
    std::string boot_fs = "ext2";
    // The flash of the eMMC and MTD layouts (old contents; the case may add
    // faults before Build()); on USB boot an empty flash for the records.
    bed::mtd::Sim sim;
    bed::Device dev;
    // Build() makes the device as this earlier run left its storage (the
    // volume, the boot and system partitions, the flash), powered up
    // again: /tmp is empty and the flash's devices lie where its FIS
    // directory puts them. The run must outlive Build().
    const bed::Run *restart = nullptr;
    // The stores on these files or block devices instead of the bed's own:
    // the boot partition, the system partition and the volume (ext4). Used
    // as they are, with no files added (a run recorded on a guest's disks),
    // or with store_copies on copies of them (a crash state judged).
    std::string boot_store, system_store, volume_store;
    bool store_copies = false;
    // With the stores above, on eMMC and MTD: the flash as these bytes,
    // its devices where its FIS directory puts them (as after a restart);
    // "" leaves the bed's old flash.
    std::string flash_bytes;

    // The boot partition's device ("/dev/yarvboot2", "/dev/sda4"; "" on
    // MTD) and the system partition's ("/dev/md0" or "/dev/sda1").
    std::string BootDevice() const;
    std::string SystemDevice() const;

    // Makes dev from the settings above; call once, after the case's changes.
    bed::Device &Build();
    // The updater started from the patch directory, with these options.
    std::vector<std::string> Command(const std::vector<std::string> &options = {}) const;
};

}  // namespace updt_test
