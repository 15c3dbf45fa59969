// A patch directory built in code: VERSION, the boot images, the
// bootloader, the system archive (a real xz tar), packages, archives,
// texts, the bootloader script and the updater itself, with a
// checksum.yarv whose lines are computed from the files (the CRC and size
// that the cksum tool prints, and the four-byte sample). Switches break
// one thing each.
//
//   bed::PatchSpec spec;
//   spec.wrong_line = "zImage";
//   for (const auto &f : bed::patch_files(spec)) dev.file(spec.dir + "/" + f.first, f.second);
#pragma once

#include <map>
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
};

// A new image of the patch ("zImage", "rd.bin", "vendor", "RedBoot.msys")
// and an old one of the device, by the same names.
std::string new_image(const std::string &name);
std::string old_image(const std::string &name);

// What the cksum tool prints for the bytes ("crc size"), and a whole
// checksum.yarv line under that name ("crc size name sample sum").
std::string cksum_words(const std::string &bytes);
std::string checksum_line(const std::string &name, const std::string &bytes);

// The patch's files (name -> bytes; "packages/x" lies in the package
// directory) with its checksum.yarv: one line for every file that the
// System Migration copy takes and one for the ramdisk as rd.gz.
std::map<std::string, std::string> patch_files(const PatchSpec &spec);
// The lines of the patch's checksum.yarv for these names, in its order.
std::vector<std::string> patch_lines(const PatchSpec &spec, const std::vector<std::string> &names);
// The names that the System Migration copy takes from the patch.
std::vector<std::string> migrated_names(const PatchSpec &spec);

// The old boot files as a boot partition holds them (zImage, rd.gz,
// vendor, name -> bytes) and its checksum.yarv.
std::map<std::string, std::string> old_boot_files();
std::string old_boot_checksum();

}  // namespace bed
