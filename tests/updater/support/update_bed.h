// A whole update in the bed: the patch that bed::patch_files builds, on the
// device of each boot layout with the old boot files, the old flash and a
// real ext2 system partition.
//
//   bed::PatchSpec patch;                   // a complete, valid patch
//   patch.wrong_line = "zImage";            // ...whose zImage line lies
//   updt_test::UpdateBed ub(updt_test::BootLayout::UsbBoot, patch);
//   bed::Run r = bed::exec(ub.dev, ub.Command());
//   bed::mtd::Observed o = bed::mtd::observe(r.root);
//   o.progress: every progress record written; o.sleeps: every sleep().
//
// Sleeps return at once unless the case clears UpdateBed::fast_sleep
// before Build(); calls to sleep() are recorded either way.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mtdsim.h"
#include "patch.h"
#include "testbed.h"

namespace updt_test {

enum class BootLayout { UsbBoot, Emmc, Mtd };

struct UpdateBed {
    UpdateBed(BootLayout layout, const bed::PatchSpec &spec);

    BootLayout layout;
    bed::PatchSpec spec;
    bool fast_sleep = true;
    bool dual_head = false;
    std::string system_build = "7300";  // buildnumber of /etc.defaults/VERSION
    unsigned volume_kb = 200 * 1024;    // /volume1, which holds the patch
    // The flash of the eMMC and MTD layouts (old contents; the case may add
    // faults before Build()); on USB boot an empty flash for the records.
    bed::mtd::Sim sim;
    bed::Device dev;
    // Build() makes the device as this earlier run left its storage (the
    // volume, the boot and system partitions, the flash), powered up
    // again: /tmp is empty and the flash's devices lie where its FIS
    // directory puts them. The run must outlive Build().
    const bed::Run *restart = nullptr;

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
