// A patch directory made by the patch maker from input files built in
// code: VERSION, the boot images, the bootloader, the system archive (a
// real xz tar), packages, archives, texts and the bootloader script; the
// maker adds this build's updater and a checksum.yarv whose lines it
// computes from the files (the CRC and size that the device's cksum -o 3
// prints, and the four-byte sample). Switches break one thing each.
//
//   bed::PatchSpec spec;
//   spec.wrong_line = "zImage";
//   spec.leave_out = {"vendor"};   // no vendor in the patch directory
//   for (const auto &f : bed::patch_files(spec)) dev.file(spec.dir + "/" + f.first, f.second);
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testbed.h"

namespace bed {

struct PatchSpec {
  std::string dir = kPatchDir;
  std::string build = "7321";
  std::string unique = "yox_arm_ds1";
  std::string extractsize = "2048";  // KB; the three other sizes are 0
  bool bootloader = true;            // RedBoot.msys
  bool bootloader_unchanged = true;  // RedBoot.msys is old_image("RedBoot.msys")
  bool uboot_script = true;          // uboot_do_upd.sh, which appends its directory to /tmp/uboot_do_upd.runs
  bool noflashupdate = false;
  bool archive = true;               // hda1.tgz
  bool corrupt_archive = false;      // hda1.tgz is no xz stream
  bool packages = true, indexdb = true, hdpack = true;
  std::string wrong_line;  // the line of this name carries a wrong CRC ("rd.gz": the ramdisk's)
  std::string no_line;     // this name has no line
  std::map<std::string, std::string> extra;  // further files (name -> bytes)
  // Files of the patch that are not there ("zImage", "packages/yox-pkg.spk",
  // "checksum.yarv", ...). checksum.yarv keeps their lines: no_line and
  // wrong_line change the lines.
  std::set<std::string> leave_out;
};

// A new image of the patch ("zImage", "rd.bin", "vendor", "RedBoot.msys")
// and an old one of the device, by the same names.
std::string new_image(const std::string &name);
std::string old_image(const std::string &name);

// What the device's cksum -o 3 prints for the bytes ("crc size"), and a
// whole checksum.yarv line under that name ("crc size name sample sum"),
// sampled in the middle of the file as the patch maker samples.
std::string cksum_words(const std::string &bytes);
std::string checksum_line(const std::string &name, const std::string &bytes);

// The patch maker's input files for the patch (name -> bytes; "packages/x"
// lies in the package directory).
std::map<std::string, std::string> patch_inputs(const PatchSpec &spec);
// The patch's files as the patch maker makes them, with its checksum.yarv:
// one line for every file that the System Migration copy takes and one for
// the ramdisk as rd.gz.
std::map<std::string, std::string> patch_files(const PatchSpec &spec);
// The lines of the patch's checksum.yarv for these names, in its order.
std::vector<std::string> patch_lines(const PatchSpec &spec, const std::vector<std::string> &names);
// The regular files under a host folder (name -> bytes), e.g. a patch
// that the patch maker made there.
std::map<std::string, std::string> files_under(const std::string &dir);
// The names that the System Migration copy takes from the patch.
std::vector<std::string> migrated_names(const PatchSpec &spec);

// The old boot files as a boot partition holds them (zImage, rd.gz,
// vendor, name -> bytes) and its checksum.yarv.
std::map<std::string, std::string> old_boot_files();
std::string old_boot_checksum();

}  // namespace bed
