// A whole update in the bed: the patch that bed::patch_files builds
// (tests/testbed/lib/patch.h), on the device of each boot layout with the
// old boot files, the old flash and a real ext2 system partition. A new
// update-run case needs three files: this header (the device, and below it
// the progress records and log texts a row checks), patch.h (the patch and
// its switches) and tests/updater/update_run_test.cpp (its Row, and a row
// in the table of its layout); tests/testbed/README.md walks through one.
//
//   bed::PatchSpec patch;                   // a complete, valid patch
//   patch.wrong_line = "zImage";            // ...whose zImage line lies
//   updt_test::UpdateBed ub(updt_test::BootLayout::UsbBoot, patch);
//   ub.sim.fail(2, "write", 1, EIO);        // flash faults (mtdsim.h)
//   ub.dev.file("/tmp/bootmnt", "x");       // the case's own device steps
//   bed::Run r = bed::exec(ub.Build(), ub.Command({"-g"}));
//   REQUIRE_STARTED(r);                     // skips when vfat is chosen and missing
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

#include <initializer_list>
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

// The file systems a boot partition may have: those the boot lock tries,
// in its order (ext2, then vfat).
inline const std::vector<std::string> kBootFileSystems = {"ext2", "vfat"};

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
    // The boot partition's file system (USB boot, eMMC), one of
    // kBootFileSystems. On a kernel without vfat the bed makes no vfat
    // partition and the run is skipped (bed::Run::skipped, REQUIRE_STARTED).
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

// --- What a row checks ------------------------------------------------------
//
// A progress record is a stage's letter and a value, as
// /tmp/update.progress starts and bed::mtd::Observed::progress holds them:
// A the analysis, P the flash stage, C the system files, R the end (S with
// -s). A failed run's last record is its stage's letter and minus its exit
// status ("P:-21"). In a row's expected records "X:*" stands for any run of
// records of letter X: the flash engine's and the extraction's own values.
//
// The run keeps its own table of these (updater/updater_run.cpp); the
// Clean row of each layout in update_run_test.cpp compares the two. Each
// log text below is matched by a row there: a text changed in the product
// fails that row.

// The flash stage's steps in the order a run takes them. USB boot has the
// Boot steps, eMMC the Boot steps but BootLocked and then the Fis steps,
// MTD the Fis steps.
enum class FlashStep {
    Start,        // the stage begins: "P:0", after the flash check's "A:10"
    BootInit,     // the boot files: marked in use,
    BootBackup,   // backed up (not in a group update),
    BootInstall,  // installed,
    BootCheck,    // verified (on USB boot after each install),
    BootDone,     // done,
    BootLocked,   // and the partition locked again (USB boot)
    FisInit,      // the flash: its plan,
    FisBackup,    // the dumps (the engine's own records follow),
    FisWrite,     // the write (the engine's own records follow)
    End,          // the stage's end: "P:100"
};

// The record before the flash stage, when the run asks for the driver's
// buffer ("A:10"; a refusal ends the run with "A:-23").
inline const std::string kFlashCheck = "A:10";
// The record the layout writes as it comes to the step ("P:30"), "" when
// the layout has no such step.
std::string FlashRecord(BootLayout layout, FlashStep step);
// Every record from kFlashCheck up to the step's own, and the engine's
// "P:*" after FisBackup and FisWrite: the records of a run that fails in
// that step, but its last.
std::vector<std::string> FlashRecords(BootLayout layout, FlashStep last);
// After the flash stage: the system files staged (the extraction's own
// records, "C:70" once extracted), or not (a group or small update), and
// the records of a run that ended well.
inline const std::vector<std::string> kStagedRecords = {"C:0", "C:*", "C:70", "C:100"};
inline const std::vector<std::string> kNotStagedRecords = {"C:0", "C:100"};
inline const std::vector<std::string> kEndRecords = {"R:0", "R:0"};
// The records in one list, in order.
std::vector<std::string> Records(std::initializer_list<std::vector<std::string>> parts);

// The run's log texts that rows match (each a part of one syslog line,
// bed::Run::logged), by the step that logs them; "+" says what follows.
// The run logs them from updater/, the boot lock from platform/boot/.
namespace logs {
// The run as a whole (the first two also in /var/log/yarvupdate.log).
inline const std::string kCongratulations = "Congratulations!! The update has been completed!!";
inline const std::string kFailed = "Failed to accomplish the update! (errno = ";  // + status + ")"
inline const std::string kFlashStart = "==== Start flash update ====";
inline const std::string kFlashEnd = "==== Finish flash update ====";
inline const std::string kFlashSkipped = "==== Skip flash update ====";  // noflashupdate in the patch
inline const std::string kPostActionEnd = "==== Finish updater post-action ====";
inline const std::string kChdirFails = "fail to chdir, errno = ";  // + errno: the patch directory
inline const std::string kAnalysisFails = "fail to analyze, error = ";  // + error
inline const std::string kSmallUniqueFails = "fail to analyze smallupdate Unique";
inline const std::string kMtdBufferFails = "fail to malloc mtd driver buffer, error = ";  // + errno
inline const std::string kBootloaderScriptMissing = "): Skip bootloader update, no uboot_do_upd.sh exists";
// The failure tail, by the system's build number.
inline const std::string kResetReasonStart = "Start reset reason for v.";  // + build + " "
inline const std::string kResetReasonNotNeeded = "No need to reset reason for v.";  // + build + " "
inline const std::string kBuildNumberUnknown = "Failed to get build number [0x";
inline const std::string kServicesUnlisted = "Failed to enum service [0x";
// The layout, as the flash stage finds it.
inline const std::string kUsbBootLayout = "The YarvBoot partitions exist.";
inline const std::string kEmmcLayout = "The Emmc exist.";
inline const std::string kMtdLayout = "This is junior, gszDevMtdPartition=[/dev/mtd5]";
// The boot files (USB boot, eMMC).
inline const std::string kBootUnlockFails = "fail to unlock boot partition";  // USB boot's lock
// The boot lock (platform/boot/boot_lock.cpp) when neither ext2 nor vfat mounts.
inline const std::string kBootMountFails =
    "failed to mount boot device /dev/yarvboot2 /tmp/bootmnt (errno:";  // + errno + ")"
inline const std::string kBootMntNotMade = "Fail to make directory [/tmp/bootmnt]";  // eMMC
inline const std::string kEmmcMountFails = "Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]";
inline const std::string kEmmcAlreadyMounted = "root [/dev/sda4] is already mounted on [/tmp/bootmnt]";
inline const std::string kEmmcRestoreSkipped =
    "skip restoring the boot files: [/dev/sda4] is not mounted on [/tmp/bootmnt]";
inline const std::string kBootInitFails = "fail to initialize patch info";  // eMMC's starts "Fail"
inline const std::string kBootBackupFails = "failed to backup images";
inline const std::string kBootInstallFails = "failed to install images";
inline const std::string kBootVerifyFails = "failed to verify images";  // USB boot: + ", retry " + try
inline const std::string kRestoring = "Restoring [";  // + boot file + "]": its backup put back
// The flash (eMMC, MTD).
inline const std::string kFisUnreadable = "fail to get partition info";
inline const std::string kFisEntries = "number of partitions = [";  // + count + "]"
inline const std::string kFisInitFails = "fail to initialize patch info ";
inline const std::string kFisBackupFails = "fail to backup old patch info ";
inline const std::string kFlashWriteFails = "fail to patch new binaries!!";
inline const std::string kRollbackFails = "UPDTRollBack() fail";
inline const std::string kDumpsKept = "keep ";  // + dump folder + ": the flash was not rolled back"
// The system files and the clean-up.
inline const std::string kStageFails = "Fail to move/extract hda1 and packages!!";
inline const std::string kMigrationFails = "Failed to backup image";  // the System Migration copy
inline const std::string kRemoveFails = "fail to remove ";  // + path + " [" + status + "]"
}  // namespace logs

}  // namespace updt_test
