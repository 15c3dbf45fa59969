// What a device holds after a whole update run, cut or not, against the old
// device and a clean run's result; and what a second run of the updater
// from the same patch makes of it. The power-cut tables share it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mtdsim.h"
#include "testbed.h"
#include "update_bed.h"

namespace updt_test {

using Strings = std::vector<std::string>;

Strings Split(const std::string &text, char sep);
Strings Sorted(const std::string &text);

// The boot files on the boot partition.
extern const char *const kBootFiles[3];

// The flash of that directory entry ("" where it lies off the flash).
std::string At(const std::string &flash, const bed::mtd::FisEntry &e);

// The old device and a clean run's result.
struct Reference {
    BootLayout layout;
    unsigned volumeKB; // /volume1, 0 for the bed's usual size
    bool moved; // the clean run moved the archive (a volume too small to extract it)
    std::string oldFlash, newFlash, oldDir, newDir;
    Strings parts; // the flash partitions that the clean run changes
    std::string tar, tgz, volumeSums, migratedSums;
    std::map<std::string, std::string> migrated;
    std::string bootFs = "ext2"; // the boot partition's file system, for the second run
};

// From a clean run r on ub (o: its flash) of that patch (name -> bytes);
// false when r did not stage exactly one archive.
bool MakeReference(BootLayout layout, unsigned volumeKB, const UpdateBed &ub, const bed::Run &r,
                   const bed::mtd::Observed &o, const std::map<std::string, std::string> &patch, Reference *ref);

struct Holding {
    std::string boot = "-", sums = "-", flash = "-", volume, migration;
    bool consistent = false, imagesNew = false, allNew = false;
};

// "yes" when every line of the boot partition's checksum.yarv matches the
// file it names and each boot file has a line; "no", or "none" without one.
std::string SumsVerify(const bed::Run &r, const std::string &dev);

Holding Hold(const Reference &ref, const UpdateBed &ub, const bed::Run &r, const bed::mtd::Observed &o);

// A second run of the updater on the device as the run first left it: its
// last record and what it left ("R:0, all new", "fails C:-5", ...).
std::string Rerun(const Reference &ref, BootLayout layout, const bed::Run &first);

}  // namespace updt_test
