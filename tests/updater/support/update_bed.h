// A whole update in the bed: a patch directory built in code, with its
// checksum.yarv computed from the files, and the device of each boot layout
// with the old boot files, the old flash and a real ext2 system partition.
//
//   updt_test::PatchSpec patch;             // a complete, valid patch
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
#include "testbed.h"

namespace updt_test {

enum class BootLayout { UsbBoot, Emmc, Mtd };

// What the patch holds. Every switch breaks or drops one thing.
struct PatchSpec {
    std::string dir = "/volume1/upd@te";
    std::string build = "7321";
    std::string unique = "yox_arm_ds1";
    std::string extractsize = "2048";  // KB; the three other sizes are 0
    bool bootloader = true;            // RedBoot.msys
    bool bootloader_unchanged = true;  // RedBoot.msys equals what the flash holds
    bool uboot_script = true;          // uboot_do_upd.sh (records its runs in /tmp/uboot_do_upd.runs)
    bool noflashupdate = false;
    bool archive = true;               // hda1.tgz, a real xz tar
    bool corrupt_archive = false;      // hda1.tgz is not an xz stream
    bool packages = true, indexdb = true, hdpack = true;
    std::string wrong_line;  // the line of this name carries a wrong CRC ("rd.gz" for the ramdisk)
    std::string no_line;     // this name has no line
    std::map<std::string, std::string> extra;  // further files of the patch (name -> bytes)
};

// The bytes of a new image of the patch ("zImage", "rd.bin", "vendor",
// "RedBoot.msys") and of an old one on the device (by the same names).
std::string NewImage(const std::string &name);
std::string OldImage(const std::string &name);

// One checksum.yarv line for bytes under that name, as the cksum tool and
// the four-byte sample make it ("crc size name sample sum").
std::string ChecksumLine(const std::string &name, const std::string &bytes);
// The CRC and size words that the cksum tool prints for the bytes.
std::string CksumWords(const std::string &bytes);

// The files of the patch (name -> bytes; "packages/..." inside the
// package directory) and its checksum.yarv.
std::map<std::string, std::string> PatchFiles(const PatchSpec &spec);
// The lines of the patch's checksum.yarv for these names, in the file's order.
std::vector<std::string> PatchLines(const PatchSpec &spec, const std::vector<std::string> &names);

// The names that the System Migration copy takes from the patch.
std::vector<std::string> MigratedNames(const PatchSpec &spec);

struct UpdateBed {
    UpdateBed(BootLayout layout, const PatchSpec &spec);

    BootLayout layout;
    PatchSpec spec;
    bool fast_sleep = true;
    bool dual_head = false;
    std::string system_build = "7300";  // buildnumber of /etc.defaults/VERSION
    // The flash of the eMMC and MTD layouts (old contents; the case may add
    // faults before Build()); on USB boot an empty flash for the records.
    bed::mtd::Sim sim;
    bed::Device dev;

    // The boot partition's device ("/dev/yarvboot2", "/dev/sda4"; "" on
    // MTD) and the system partition's ("/dev/md0" or "/dev/sda1").
    std::string BootDevice() const;
    std::string SystemDevice() const;
    // The old boot partition's checksum.yarv.
    std::string OldBootChecksum() const;

    // Makes dev from the settings above; call once, after the case's changes.
    bed::Device &Build();
    // The updater started from the patch directory, with these options.
    std::vector<std::string> Command(const std::vector<std::string> &options = {}) const;
};

}  // namespace updt_test
