// The boot files on a loop-backed ext2 boot partition, mounted on
// /tmp/bootmnt under the boot lock as the update does: marking, backup,
// install with its checksum.yarv, and restore, each with its failures.
#include <fcntl.h>
#include <langinfo.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "patch.h"
#include "testbed.h"
#include "updt_boot.h"
#include "updt_cksum.h"
#include "updt_patchinfo.h"
#include "updt_state.h"
#include "yarv_boot.h"

namespace {

using updt_test::MessagesOf;
using updt_test::RanClean;
using Strings = std::vector<std::string>;

using bed::kPatchDir;
constexpr const char *kLog = "updater_boot.cpp";
constexpr unsigned kBootKb = 2048;

const std::string kPatchVersion = "unique=\"yox_arm_ds1\"\nmajorversion=\"6\"\nminorversion=\"3\"\n"
                                  "buildphase=\"0\"\nbuildnumber=\"7400\"\nextractsize=\"1\"\n"
                                  "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                                  "yarvhdpackimgextractsize=\"1\"\n";

// The patch's checksum lines. Beside the three boot files' lines stand
// others in which their names occur in other ways; none of them belongs to
// the boot partition.
const std::string kLineZImage = "111 9 zImage 13 400\n";
const std::string kLineRd = "222 10 rd.gz 12 401\n";
const std::string kLineVendor = "  333\t10 vendor 15 402\n";
const std::string kPatchChecksum = "901 5 hda1.tgz 7 300\n" + kLineVendor + "902 5 vendor.bak 7 301\n" +
                                   "903 5 xvendor 7 302\n" + kLineZImage + "904 5 ZIMAGE 7 303\n" +
                                   "905 5 rdXgz 7 304\n" + kLineRd + "906 5 packages/rd.gz 7 305\n";

struct Layout {
    bool patchVendor = true;      // the patch brings vendor
    bool bootVendor = true;       // the boot partition has vendor
    bool bootZImage = true;       // the boot partition has zImage
    std::string checksum = kPatchChecksum;
};

// A USB-boot device: the boot partition with the old files, the patch in
// /volume1/upd@te with the new ones.
bed::Device BootDevice(const Layout &s = Layout())
{
    bed::Device dev;
    dev.dyn_module("1\n").block_device(SZ_BOOT_DEVICE, "ext2", kBootKb).timeout(60);
    if (s.bootZImage)
        dev.device_file(SZ_BOOT_DEVICE, "/zImage", "old kernel");
    dev.device_file(SZ_BOOT_DEVICE, "/rd.gz", "old ramdisk");
    if (s.bootVendor)
        dev.device_file(SZ_BOOT_DEVICE, "/vendor", "old vendor");
    dev.device_file(SZ_BOOT_DEVICE, "/checksum.yarv", "old lines\n");
    const std::string patch = kPatchDir;
    dev.file(patch + "/VERSION", kPatchVersion)
        .file(patch + "/zImage", "new kernel")
        .file(patch + "/rd.bin", "new ramdisk")
        .file(patch + "/checksum.yarv", s.checksum);
    if (s.patchVendor)
        dev.file(patch + "/vendor", "new vendor");
    return dev;
}

// Inside the bed: the boot partition mounted and the patch the current
// directory, as the update has them when it installs the boot files.
void EnterUpdate()
{
    ASSERT_EQ(0, YARVBootPartitionUnlock());
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
    ASSERT_EQ(0, chdir(kPatchDir));
}

struct Rows {
    PATCHINFO rg[UPDT_PATCHINFO_TABLE_ROWS] = {};
    Rows()
    {
        for (int i = 0; i < UPDT_BOOT_FILE_ROWS; ++i)
            rg[i] = gBootFileTemplate[i];
    }
};

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The files of the boot partition and of the backup, in one line each.
std::string Boot()
{
    std::string s;
    for (const char *name : {"zImage", "rd.gz", "rd.bin", "vendor"})
        s += std::string(name) + "=" + (Exists(std::string("/tmp/bootmnt/") + name) ? bed::slurp(std::string("/tmp/bootmnt/") + name) : "-") + ";";
    return s;
}

std::string Backup(const std::string &volume = "/volume1")
{
    std::string s;
    for (const char *name : {"zImage", "rd.gz", "vendor"}) {
        const std::string path = volume + "/yarvb@ckup/" + name;
        s += std::string(name) + "=" + (Exists(path) ? bed::slurp(path) : "-") + ";";
    }
    return s;
}

const std::string kOldBoot = "zImage=old kernel;rd.gz=old ramdisk;rd.bin=-;vendor=old vendor;";
const std::string kNewBoot = "zImage=new kernel;rd.gz=new ramdisk;rd.bin=-;vendor=new vendor;";

// Files of the ext2 partition that not even root may change.
bool SetImmutable(const std::string &path, bool fOn)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = fOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

bool Has(const Strings &messages, const std::string &text)
{
    for (const std::string &m : messages)
        if (m == text)
            return true;
    return false;
}

// --- The whole road ----------------------------------------------------------

TEST(BootInstall, BacksUpInstallsAndRestores)
{
    REQUIRE_LOOP_BED();
    const bed::Run r = bed::run(BootDevice(), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        for (int i = 0; i < UPDT_BOOT_FILE_ROWS; ++i)
            EXPECT_EQ(1, rows.rg[i].fneedupdate) << rows.rg[i].part;
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;vendor=old vendor;", Backup());
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        // The ramdisk arrives under its boot-partition name.
        EXPECT_EQ(kNewBoot, Boot());
        // Exactly the lines of the three names, in row order.
        EXPECT_EQ(kLineZImage + kLineRd + kLineVendor, bed::slurp("/tmp/bootmnt/checksum.yarv"));
        EXPECT_EQ(kLineZImage + kLineRd + kLineVendor, bed::slurp(UPDT_CHECKSUM_TMP));
        // A second try of the same rows gives the same partition.
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ(kLineZImage + kLineRd + kLineVendor, bed::slurp("/tmp/bootmnt/checksum.yarv"));

        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(kOldBoot, Boot());
        EXPECT_EQ(0, YARVBootPartitionLock());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ("old kernel", r.device_read(SZ_BOOT_DEVICE, "/zImage"));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_TRUE(Has(m, "file [rd.bin] is being copied to [/tmp/bootmnt/rd.gz]"));
    EXPECT_TRUE(Has(m, "file [/tmp/bootmnt/rd.gz] process done."));
    EXPECT_TRUE(Has(m, "checksum generated by [/bin/grep -E '^[[:blank:]]*[^[:blank:]]+[[:blank:]]+"
                       "[^[:blank:]]+[[:blank:]]+rd\\.gz([[:blank:]]|$)' checksum.yarv >> /tmp/checksum.yarv.tmp]"));
    EXPECT_TRUE(Has(m, "checksum file updated by [/bin/cp -f /tmp/checksum.yarv.tmp '/tmp/bootmnt/checksum.yarv']"));
    EXPECT_TRUE(Has(m, "Restoring [rd.gz]"));
    EXPECT_TRUE(Has(m, "Copying file [/volume1/yarvb@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[0]"));
}

// A volume named like an option ("-v -vol", relative to the patch
// directory): mkdir and cp take the backup's paths as paths, and the
// install mark lies beside that backup.
TEST(BootInstall, VolumeNamedLikeAnOption)
{
    REQUIRE_LOOP_BED();
    const bed::Run r = bed::run(BootDevice(), [] {
        EnterUpdate();
        snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", "-vol");
        const std::string volume = std::string(kPatchDir) + "/-vol";
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;vendor=old vendor;", Backup(volume));
        EXPECT_TRUE(Exists(volume + "/yarvb@ckup.installing"));
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ(kNewBoot, Boot());
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(kOldBoot, Boot());
        EXPECT_FALSE(Exists(volume + "/yarvb@ckup.installing"));
        EXPECT_EQ(0, YARVBootPartitionLock());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

// A vendor that the boot partition gets for the first time, on a volume
// whose backup from an earlier update still holds one, under a volume path
// that the shell must not split.
TEST(BootInstall, ARowWithoutBackupOfThisRunIsRemovedOnRestore)
{
    REQUIRE_LOOP_BED();
    Layout s;
    s.bootVendor = false;
    const std::string volume = "/volume1/my vol's";
    bed::Device dev = BootDevice(s);
    dev.file(volume + "/yarvb@ckup/vendor", "vendor of an earlier update")
        .file(volume + "/yarvb@ckup/zImage", "kernel of an earlier update");
    const bed::Run r = bed::run(dev, [&] {
        EnterUpdate();
        snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", volume.c_str());
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(1, rows.rg[2].fneedupdate);
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;vendor=-;", Backup(volume));
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ(kNewBoot, Boot());
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;rd.bin=-;vendor=-;", Boot());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_TRUE(Has(m, "Removing file [/tmp/bootmnt/vendor], result[0]"));
    // The failed backup copy of an optional row says nothing.
    for (const std::string &text : m)
        EXPECT_EQ(std::string::npos, text.find("fail")) << text;
}

TEST(BootInstall, ARowThePatchLacksIsPassedBy)
{
    REQUIRE_LOOP_BED();
    Layout s;
    s.patchVendor = false;
    const bed::Run r = bed::run(BootDevice(s), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, rows.rg[2].fneedupdate);
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;vendor=-;", Backup());
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ("zImage=new kernel;rd.gz=new ramdisk;rd.bin=-;vendor=old vendor;", Boot());
        EXPECT_EQ(kLineZImage + kLineRd, bed::slurp("/tmp/bootmnt/checksum.yarv"));
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(kOldBoot, Boot());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(Has(MessagesOf(r, kLog), "Skip restoring [vendor]"));
}

// An optional row that neither the patch nor the boot partition has: the
// marking takes its absence, and every step passes it by.
TEST(BootInstall, AnOptionalRowAbsentEverywhereIsPassedBy)
{
    REQUIRE_LOOP_BED();
    Layout s;
    s.patchVendor = false;
    s.bootVendor = false;
    const bed::Run r = bed::run(BootDevice(s), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, rows.rg[2].fneedupdate);
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ("zImage=new kernel;rd.gz=new ramdisk;rd.bin=-;vendor=-;", Boot());
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;rd.bin=-;vendor=-;", Boot());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(Has(MessagesOf(r, kLog), "Skip restoring [vendor]"));
    EXPECT_FALSE(Has(MessagesOf(r, kLog), "Failed to stat file /tmp/bootmnt/vendor"));
}

// A small update copies the files and keeps the partition's checksum.yarv;
// the patch need not have one.
TEST(BootInstall, SmallUpdateCopiesWithoutChecksumLines)
{
    REQUIRE_LOOP_BED();
    Layout s;
    s.checksum = "";
    bed::Device dev = BootDevice(s);
    dev.file(UPDT_CHECKSUM_TMP, "left by an earlier run\n");
    const bed::Run r = bed::run(dev, [] {
        EnterUpdate();
        EXPECT_EQ(0, unlink("checksum.yarv"));
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 1));
        EXPECT_EQ(kNewBoot, Boot());
        EXPECT_EQ("old lines\n", bed::slurp("/tmp/bootmnt/checksum.yarv"));
        EXPECT_FALSE(Exists(UPDT_CHECKSUM_TMP));
        // No row at all: only the sync is left.
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, 0, 1));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    for (const std::string &text : MessagesOf(r, kLog))
        EXPECT_EQ(std::string::npos, text.find("checksum")) << text;
}

// Rows of the system files are removed from the boot partition, not copied
// (hda1.tgz only where the system does not boot from eMMC).
TEST(BootInstall, SystemFileRowsAreRemoved)
{
    REQUIRE_LOOP_BED();
    bed::Device dev = BootDevice();
    dev.device_file(SZ_BOOT_DEVICE, "/VERSION", "old")
        .device_file(SZ_BOOT_DEVICE, "/hda1.tgz", "old")
        .device_file(SZ_BOOT_DEVICE, "/updater", "old");
    dev.file(std::string(kPatchDir) + "/hda1.tgz", "system").file(std::string(kPatchDir) + "/updater", "new");
    const bed::Run r = bed::run(dev, [] {
        EnterUpdate();
        PATCHINFO rows[5] = {};
        rows[0] = gBootFileTemplate[0];
        rows[1].part = "VERSION";
        rows[1].file = "VERSION";
        rows[2].part = "hda1.tgz";
        rows[2].file = "hda1.tgz";
        rows[3].part = "updater";
        rows[3].file = "updater";
        EXPECT_EQ(0, YARVBootInitPatch(rows, 4));
        EXPECT_EQ(0, YARVBootInstallPatch(rows, 4, 0));
        EXPECT_FALSE(Exists("/tmp/bootmnt/VERSION"));
        EXPECT_FALSE(Exists("/tmp/bootmnt/hda1.tgz"));
        EXPECT_FALSE(Exists("/tmp/bootmnt/updater"));
        EXPECT_EQ(kLineZImage, bed::slurp("/tmp/bootmnt/checksum.yarv"));
        // On eMMC the system archive is a boot-partition file like the others.
        gSupportEmmcBoot = 1;
        EXPECT_EQ(0, YARVBootInstallPatch(rows, 4, 0));
        EXPECT_EQ("system", bed::slurp("/tmp/bootmnt/hda1.tgz"));
        EXPECT_EQ(kLineZImage + "901 5 hda1.tgz 7 300\n", bed::slurp("/tmp/bootmnt/checksum.yarv"));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(Has(MessagesOf(r, kLog), "file [/tmp/bootmnt/VERSION] is being removed"));
}

// Inside the bed: after each rm, a local user's "<plant> <name>" at the
// temporary file's name while nothing stands there.
void PlantAfterEachRm(const std::string &plant)
{
    const std::string tmp = UPDT_CHECKSUM_TMP;
    EXPECT_EQ(0, rename("/bin/rm", "/bin/rm.real"));
    std::ofstream("/bin/rm") << "#!/bin/sh\n/bin/rm.real \"$@\"\nstatus=$?\n[ -e " << tmp << " ] || [ -L " << tmp
                             << " ] || " << plant << " " << tmp << "\nexit $status\n";
    EXPECT_EQ(0, chmod("/bin/rm", 0755));
}

// A local user's link or FIFO at the temporary file's name, planted after
// the install cleared that name (here by every rm, which the removal of a
// system-file row runs before the first line is collected), is neither
// written through nor waited on.
TEST(BootInstall, NothingPlantedAtTheTemporaryFileIsFollowed)
{
    REQUIRE_LOOP_BED();
    const struct {
        const char *name;
        std::string plant;
    } cases[] = {{"link", "ln -s /volume1/target"}, {"fifo", "mkfifo"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = BootDevice();
        dev.timeout(20).file("/volume1/target", "not a checksum line\n");
        const bed::Run r = bed::run(dev, [&c] {
            EnterUpdate();
            PlantAfterEachRm(c.plant);
            PATCHINFO rows[UPDT_BOOT_FILE_ROWS + 1] = {};
            rows[0].part = "VERSION";
            rows[0].file = "VERSION";
            for (int i = 0; i < UPDT_BOOT_FILE_ROWS; ++i)
                rows[i + 1] = gBootFileTemplate[i];
            EXPECT_EQ(0, YARVBootInitPatch(rows, UPDT_BOOT_FILE_ROWS + 1));
            EXPECT_EQ(0, YARVBootInstallPatch(rows, UPDT_BOOT_FILE_ROWS + 1, 0));
            EXPECT_EQ("not a checksum line\n", bed::slurp("/volume1/target"));
            EXPECT_EQ(kLineZImage + kLineRd + kLineVendor, bed::slurp("/tmp/bootmnt/checksum.yarv"));
            struct stat st;
            EXPECT_TRUE(lstat(UPDT_CHECKSUM_TMP, &st) == 0 && S_ISREG(st.st_mode));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
    }
}

// An install that collects no checksum line (its only row is removed)
// copies nothing from that name in /tmp, where a local user may have put a
// file of lines or a FIFO after the install cleared it: it fails.
TEST(BootInstall, NoLineCollectedCopiesNothingPlanted)
{
    REQUIRE_LOOP_BED();
    const struct {
        const char *name;
        std::string plant;
    } cases[] = {{"file", "cp /volume1/forged"}, {"fifo", "mkfifo"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = BootDevice();
        dev.timeout(20).file("/volume1/forged", kLineZImage);
        const bed::Run r = bed::run(dev, [&c] {
            EnterUpdate();
            PlantAfterEachRm(c.plant);
            PATCHINFO rows[1] = {};
            rows[0].part = "VERSION";
            rows[0].file = "VERSION";
            EXPECT_EQ(0, YARVBootInitPatch(rows, 1));
            EXPECT_EQ(-1, YARVBootInstallPatch(rows, 1, 0));
            EXPECT_EQ("old lines\n", bed::slurp("/tmp/bootmnt/checksum.yarv"));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
    }
}

// --- Marking -----------------------------------------------------------------

TEST(BootInit, StopsAtTheFirstRowItCannotTake)
{
    REQUIRE_LOOP_BED();
    const bed::Run r = bed::run(BootDevice(), [] {
        EnterUpdate();
        Rows rows;
        for (int i = 0; i < UPDT_BOOT_FILE_ROWS; ++i)
            rows.rg[i].fneedupdate = 7;
        // Without rd.bin: zImage stays marked, vendor is not looked at.
        EXPECT_EQ(0, rename("rd.bin", "rd.bin.away"));
        EXPECT_EQ(-1, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(1, rows.rg[0].fneedupdate);
        EXPECT_EQ(0, rows.rg[1].fneedupdate);
        EXPECT_EQ(7, rows.rg[2].fneedupdate);
        EXPECT_EQ(0, rename("rd.bin.away", "rd.bin"));
        // An optional file that the boot partition has but that cannot be
        // examined.
        EXPECT_EQ(0, unlink("vendor"));
        EXPECT_EQ(0, unlink("/tmp/bootmnt/vendor"));
        EXPECT_EQ(0, symlink("vendor", "/tmp/bootmnt/vendor"));
        EXPECT_EQ(-1, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, rows.rg[2].fneedupdate);
        // Without zImage nothing after it is marked.
        EXPECT_EQ(0, unlink("zImage"));
        rows.rg[1].fneedupdate = 7;
        EXPECT_EQ(-1, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, rows.rg[0].fneedupdate);
        EXPECT_EQ(7, rows.rg[1].fneedupdate);
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, 0));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ((Strings{"Lake of rd.bin for upgrade", "Failed to stat file /tmp/bootmnt/vendor",
                       "Lake of zImage for upgrade"}),
              MessagesOf(r, kLog));
}

// An optional row that neither the patch nor the boot partition has, or
// whose patch file cannot be examined (a link to itself), is left
// unmarked; the marking goes on.
TEST(BootInit, AnOptionalRowThePatchCannotGiveIsPassedBy)
{
    REQUIRE_LOOP_BED();
    for (const bool fLoop : {false, true}) {
        SCOPED_TRACE(fLoop ? "a link to itself in the patch" : "on neither side");
        Layout s;
        s.patchVendor = false;
        s.bootVendor = fLoop;
        bed::Device dev = BootDevice(s);
        if (fLoop)
            dev.symlink(std::string(kPatchDir) + "/vendor", "vendor");
        const bed::Run r = bed::run(dev, [] {
            EnterUpdate();
            Rows rows;
            EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
            EXPECT_EQ(1, rows.rg[1].fneedupdate);
            EXPECT_EQ(0, rows.rg[2].fneedupdate);
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(Strings{}, MessagesOf(r, kLog));
    }
}

// The rows past the count are not looked at, even when marked; with a
// count of 0 no row is needed at all. A row without its part or file name
// is refused by every routine, before anything is done.
TEST(BootRows, OnlyTheCountedNamedRowsAreTaken)
{
    REQUIRE_LOOP_BED();
    const bed::Run r = bed::run(BootDevice(), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, 1));
        EXPECT_EQ(1, rows.rg[0].fneedupdate);
        EXPECT_EQ(0, rows.rg[1].fneedupdate);
        // rd.gz has no backup: a restore that took its row would remove it.
        rows.rg[1].fneedupdate = 1;
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, 1));
        EXPECT_EQ("zImage=old kernel;rd.gz=-;vendor=-;", Backup());
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, 1, 0));
        EXPECT_EQ("zImage=new kernel;rd.gz=old ramdisk;rd.bin=-;vendor=old vendor;", Boot());
        EXPECT_EQ(kLineZImage, bed::slurp("/tmp/bootmnt/checksum.yarv"));
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, 1));
        EXPECT_EQ(kOldBoot, Boot());

        EXPECT_EQ(0, YARVBootInitPatch(nullptr, 0));
        EXPECT_EQ(0, YARVBootBackupPatch(nullptr, 0));
        EXPECT_EQ(0, YARVBootRestorePatch(nullptr, -1));
        EXPECT_EQ(0, YARVBootInstallPatch(nullptr, 0, 1));

        for (const bool fPart : {true, false}) {
            Rows bad;
            for (int i = 0; i < UPDT_BOOT_FILE_ROWS; ++i)
                bad.rg[i].fneedupdate = 1;
            (fPart ? bad.rg[2].part : bad.rg[2].file) = nullptr;
            EXPECT_EQ(-1, YARVBootInitPatch(bad.rg, UPDT_BOOT_FILE_ROWS));
            EXPECT_EQ(-1, YARVBootBackupPatch(bad.rg, UPDT_BOOT_FILE_ROWS));
            EXPECT_EQ(-1, YARVBootInstallPatch(bad.rg, UPDT_BOOT_FILE_ROWS, 0));
            EXPECT_EQ(-1, YARVBootRestorePatch(bad.rg, UPDT_BOOT_FILE_ROWS));
        }
        EXPECT_EQ(kOldBoot, Boot());
        EXPECT_EQ("zImage=old kernel;rd.gz=-;vendor=-;", Backup());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_EQ(8, std::count(m.begin(), m.end(), "bad parameters"));
    for (const std::string &text : m) {
        EXPECT_EQ(std::string::npos, text.find("rd.gz")) << text;
        EXPECT_EQ(std::string::npos, text.find("vendor")) << text;
    }
}

// --- A backup after a cut install ---------------------------------------------

// The boot files as the update run has them: the three and checksum.yarv.
struct RunRows : Rows {
    RunRows() { rg[UPDT_BOOT_FILE_ROWS] = {UPDT_CHECKSUM_FILE, UPDT_CHECKSUM_FILE, 0, 0, 0, 0, 0, 0, 0}; }
    static constexpr int kCount = UPDT_BOOT_FILE_ROWS + 1;
};

// The old set with its own checksum.yarv (what a backup of a sound
// partition holds), a set in which zImage is already the new one (an
// install cut after its first copy), the same with rd.gz emptied (cut in
// its copy), the whole new set with its lines; and nothing. The lines are
// those of the old set but for the new one.
enum class Set { Old, Mixed, Broken, New, None };
const char *const kBootNames[] = {"zImage", "rd.gz", "vendor"};

std::string PatchName(const std::string &name)
{
    return name == "rd.gz" ? "rd.bin" : name;
}

std::string InSet(Set set, const std::string &name)
{
    if (set == Set::New || (set != Set::Old && name == "zImage"))
        return bed::new_image(PatchName(name));
    if (set == Set::Broken && name == "rd.gz")
        return "";
    return bed::old_image(PatchName(name));
}

void PutSet(Set set, const std::function<void(const std::string &, const std::string &)> &put)
{
    if (set == Set::None)
        return;
    std::string sums;
    for (const char *name : kBootNames) {
        put(std::string("/") + name, InSet(set, name));
        sums += bed::checksum_line(name, InSet(set == Set::New ? Set::New : Set::Old, name)) + "\n";
    }
    put("/checksum.yarv", sums);
}

// What dir holds of the boot files, as "old", "new", "empty" or "-" each.
std::string SetIn(const std::string &dir)
{
    std::string s;
    for (const char *name : kBootNames) {
        const std::string path = dir + "/" + name, got = bed::slurp(path);
        s += std::string(s.empty() ? "" : " ") + (!Exists(path)                            ? "-"
                                                  : got == bed::old_image(PatchName(name)) ? "old"
                                                  : got == bed::new_image(PatchName(name)) ? "new"
                                                  : got.empty()                            ? "empty"
                                                                                           : "other");
    }
    return s;
}

// What stands at the install mark beside the backup when the backup runs:
// nothing, the mark of a cut install, another user's file, or a link to
// a file of root's.
enum class Mark { None, Cut, Users, Link };
const std::string kMark = "/volume1/yarvb@ckup.installing";

struct KeepCase {
    std::string name;
    Set boot;
    Mark mark;
    Set backup;
    bool kept;
    std::string backedUp; // what yarvb@ckup then holds
};

void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

// A backup that still holds a whole set is kept when the mark shows that
// an install was cut; every other backup is made as always (a small update
// leaves files that fail the partition's checksum.yarv with no cut). The
// backup leaves the mark, root's only, for the install; a restore gives
// what the backup holds and takes the mark away.
class BootBackupAfterCut : public testing::TestWithParam<KeepCase> {};

TEST_P(BootBackupAfterCut, KeepsOnlyAWholeSet)
{
    REQUIRE_LOOP_BED();
    const KeepCase &c = GetParam();
    bed::Device dev = BootDevice();
    PutSet(c.boot,
           [&dev](const std::string &path, const std::string &bytes) { dev.device_file(SZ_BOOT_DEVICE, path, bytes); });
    PutSet(c.backup, [&dev](const std::string &path, const std::string &bytes) {
        dev.file("/volume1/yarvb@ckup" + path, bytes);
    });
    if (c.mark == Mark::Cut || c.mark == Mark::Users)
        dev.file(kMark, "", 0600);
    if (c.mark == Mark::Link)
        dev.file("/volume1/root-only", "", 0600).symlink(kMark, "/volume1/root-only");
    const bed::Run r = bed::run(dev, [&c] {
        if (c.mark == Mark::Users)
            BODY_ASSERT(chown(kMark.c_str(), 1000, 1000) == 0);
        EnterUpdate();
        const std::string sumsBefore = bed::slurp("/volume1/yarvb@ckup/checksum.yarv");
        RunRows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, RunRows::kCount));
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, RunRows::kCount));
        EXPECT_EQ(c.backedUp, SetIn("/volume1/yarvb@ckup"));
        if (c.kept) {
            EXPECT_EQ(sumsBefore, bed::slurp("/volume1/yarvb@ckup/checksum.yarv"));
        }
        struct stat st;
        EXPECT_EQ(0, lstat(kMark.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, RunRows::kCount, 0));
        EXPECT_TRUE(Exists(kMark));
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, RunRows::kCount));
        EXPECT_FALSE(Exists(kMark));
        EXPECT_EQ(c.backedUp, SetIn("/tmp/bootmnt"));
        if (c.kept) {
            EXPECT_EQ(0, YARVCksumVerify("/tmp/bootmnt"));
        }
        if (c.mark == Mark::Link) {
            EXPECT_TRUE(Exists("/volume1/root-only"));
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(c.kept, Has(MessagesOf(r, kLog), "keep the backup in [/volume1/yarvb@ckup]: an install into "
                                               "[/tmp/bootmnt] was cut short"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootBackupAfterCut,
    testing::Values(KeepCase{"CutInstallSoundBackup", Set::Mixed, Mark::Cut, Set::Old, true, "old old old"},
                    KeepCase{"CutInstallOfAWholeSet", Set::New, Mark::Cut, Set::Old, true, "old old old"},
                    KeepCase{"MixedSetWithoutMark", Set::Mixed, Mark::None, Set::Old, false, "new old old"},
                    KeepCase{"CutInstallNoBackup", Set::Broken, Mark::Cut, Set::None, false, "new empty old"},
                    KeepCase{"CutInstallBrokenBackup", Set::Broken, Mark::Cut, Set::Broken, false, "new empty old"},
                    KeepCase{"SoundBootSet", Set::Old, Mark::None, Set::New, false, "old old old"},
                    KeepCase{"MarkOfAnotherUser", Set::Mixed, Mark::Users, Set::Old, false, "new old old"},
                    KeepCase{"MarkIsALink", Set::Mixed, Mark::Link, Set::Old, false, "new old old"}),
    updt_test::CaseName<KeepCase>);

// --- A failed step -------------------------------------------------------------

// The backup directory cannot be made (a file stands at its name), or an
// old backup cannot be removed (a directory stands at its name; a restore
// must not bring it back): the backup fails before any copy.
TEST(BootBackup, FailsBeforeAnyCopy)
{
    REQUIRE_LOOP_BED();
    const struct {
        const char *name, *path, *message;
    } cases[] = {
        {"directory", "/volume1/yarvb@ckup", "fail to create yarvb@ckup."},
        {"old backup", "/volume1/yarvb@ckup/rd.gz/inside", "fail to remove old backup /volume1/yarvb@ckup/rd.gz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = BootDevice();
        dev.file(c.path, "in the way");
        const bed::Run r = bed::run(dev, [] {
            EnterUpdate();
            Rows rows;
            EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
            EXPECT_EQ(-1, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
            EXPECT_FALSE(Exists("/volume1/yarvb@ckup/zImage"));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(Strings{c.message}, MessagesOf(r, kLog));
    }
}

// A required file that cannot be backed up stops the backup, and no row
// keeps a backup of an earlier update.
TEST(BootBackup, ARequiredFileNotCopiedStopsIt)
{
    REQUIRE_LOOP_BED();
    Layout s;
    s.bootZImage = false;
    bed::Device dev = BootDevice(s);
    dev.file("/volume1/yarvb@ckup/zImage", "earlier")
        .file("/volume1/yarvb@ckup/rd.gz", "earlier")
        .file("/volume1/yarvb@ckup/vendor", "earlier");
    const bed::Run r = bed::run(dev, [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(-1, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=-;rd.gz=-;vendor=-;", Backup());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Strings{"fail to backup images. cp -f '/tmp/bootmnt/zImage' '/volume1/yarvb@ckup'"},
              MessagesOf(r, kLog));
}

// An optional file that is on the boot partition but does not fit on a
// nearly full volume: the restore would remove it, so the backup fails.
TEST(BootBackup, AnExistingOptionalFileNotCopiedStopsIt)
{
    REQUIRE_LOOP_BED();
    bed::Device dev = BootDevice();
    dev.volume("/volume1", 64).device_file(SZ_BOOT_DEVICE, "/vendor", std::string(200 * 1024, 'v'));
    const bed::Run r = bed::run(dev, [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(-1, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;vendor=-;", Backup()) << "no half copy kept";
        EXPECT_EQ(200u * 1024, bed::slurp("/tmp/bootmnt/vendor").size());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Strings{"fail to backup images. cp -f '/tmp/bootmnt/vendor' '/volume1/yarvb@ckup'"},
              MessagesOf(r, kLog));
}

// The install ends with /bin/sync; when that fails, so does the install,
// small update or not.
TEST(BootInstall, AFailingSyncFailsIt)
{
    REQUIRE_LOOP_BED();
    bed::Device dev = BootDevice();
    dev.file("/bin/sync", "#!/bin/sh\nexit 3\n", 0755);
    const bed::Run r = bed::run(dev, [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(-1, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ(kNewBoot, Boot());
        EXPECT_EQ(-1, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 1));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_EQ(2, std::count(m.begin(), m.end(), "Cmd [/bin/sync] fail, ret = 768"));
}

// A row for which no checksum line is collected stops the install before
// its copy: a patch without a line of rd.gz's own (only lines in which the
// name occurs), or a selection that prints nothing and still ends with 0.
TEST(BootInstall, ARowWithoutItsOwnChecksumLineStopsIt)
{
    REQUIRE_LOOP_BED();
    const struct {
        const char *name;
        std::string checksum;
        bool fSilentGrep;
        std::string boot;
    } cases[] = {
        {"no line of its own", kLineZImage + "905 5 RD.GZ 7 304\n906 5 rd.gz.old 7 305\n" + kLineVendor, false,
         "zImage=new kernel;rd.gz=old ramdisk;rd.bin=-;vendor=old vendor;"},
        {"a selection that prints nothing", kPatchChecksum, true, kOldBoot},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Layout s;
        s.checksum = c.checksum;
        bed::Device dev = BootDevice(s);
        if (c.fSilentGrep)
            dev.file("/bin/grep", "#!/bin/sh\nexit 0\n", 0755);
        const bed::Run r = bed::run(dev, [&c] {
            EnterUpdate();
            Rows rows;
            EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
            EXPECT_EQ(-1, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
            EXPECT_EQ(c.boot, Boot());
            EXPECT_EQ("old lines\n", bed::slurp("/tmp/bootmnt/checksum.yarv"));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        const Strings m = MessagesOf(r, kLog);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(0u, m.back().find("Fail to get checksum. [/bin/grep -E ")) << m.back();
    }
}

struct OddCase {
    std::string name;
    std::string checksum, lineRd; // the patch's lines; rd.gz's own among them
};

void PrintTo(const OddCase &c, std::ostream *os)
{
    *os << c.name;
}

// Bytes that make grep take the file for binary, or a line for no text in
// a UTF-8 locale (which the update may inherit): each row still gets its
// own line, exactly.
class BootInstallOddBytes : public testing::TestWithParam<OddCase> {};

TEST_P(BootInstallOddBytes, LoseNoLine)
{
    REQUIRE_LOOP_BED();
    const OddCase &c = GetParam();
    Layout s;
    s.checksum = c.checksum;
    bed::Device dev = BootDevice(s);
    dev.env("LC_ALL", "C.UTF-8");
    const bed::Run r = bed::run(dev, [&c] {
        BODY_ASSERT(setlocale(LC_ALL, "") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ(kLineZImage + c.lineRd + kLineVendor, bed::slurp("/tmp/bootmnt/checksum.yarv"));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

const std::string kOddCrc = "2\xff" "22 10 rd.gz 12 401\n";
const std::string kOddSum = "222 10 rd.gz 12 4\xff" "01\n";
const std::string kLongRd = "222 10 rd.gz 12 401" + std::string(4097 - 20, ' ') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootInstallOddBytes,
    testing::Values(OddCase{"NulElsewhere", std::string("907 5 hda1\0.tgz 7 306\n", 22) + kPatchChecksum, kLineRd},
                    OddCase{"NonUtf8Elsewhere", "908 5 caf\xe9 7 307\n" + kPatchChecksum, kLineRd},
                    OddCase{"NonUtf8InItsOwnCrc", kLineZImage + kOddCrc + kLineVendor, kOddCrc},
                    OddCase{"NonUtf8AfterItsOwnName", kLineZImage + kOddSum + kLineVendor, kOddSum},
                    // One byte past a whole read of the grep's output.
                    OddCase{"LineOfABlockAndOneByte", kLineZImage + kLongRd + kLineVendor, kLongRd}),
    updt_test::CaseName<OddCase>);

// A copy onto the boot partition that fails, then the restore of what had
// been copied before it.
TEST(BootInstall, AFailedCopyLeavesTheRestToTheRestore)
{
    REQUIRE_LOOP_BED();
    Layout s;
    s.bootVendor = false;
    const bed::Run r = bed::run(BootDevice(s), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        if (!SetImmutable("/tmp/bootmnt/rd.gz", true)) {
            ADD_FAILURE() << "cannot make rd.gz immutable: " << strerror(errno);
            return 0;
        }
        EXPECT_EQ(-1, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ("zImage=new kernel;rd.gz=old ramdisk;rd.bin=-;vendor=-;", Boot());
        EXPECT_EQ("old lines\n", bed::slurp("/tmp/bootmnt/checksum.yarv"));
        // The restore fails for the row it cannot write and does the others;
        // vendor was neither there nor installed.
        EXPECT_EQ(-1, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=old kernel;rd.gz=old ramdisk;rd.bin=-;vendor=-;", Boot());
        EXPECT_TRUE(SetImmutable("/tmp/bootmnt/rd.gz", false));
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_TRUE(Has(m, "fail to install patch."));
    EXPECT_TRUE(Has(m, "Restore [rd.gz] fail, remove it from yarvboot"));
    EXPECT_FALSE(Has(m, "Restore [zImage] fail, remove it from yarvboot"));
    EXPECT_FALSE(Has(m, "Restore [vendor] fail, remove it from yarvboot"));
}

// The names on the boot partition, sorted: no copy of a restore is left
// behind beside the files.
Strings BootNames()
{
    Strings names;
    if (DIR *d = opendir("/tmp/bootmnt")) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "lost+found") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A restore onto a partition without room for the backup (full, or a
// damaged block group that a power cut left): the file it was to replace
// stays whole as it was, not cut short by the copy; once there is room the
// restore puts the backup back.
TEST(BootInstall, ARestoreWithoutRoomLeavesTheFileAsItWas)
{
    REQUIRE_LOOP_BED();
    const bed::Run r = bed::run(BootDevice(), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootBackupPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(0, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        const std::string big(1024 * 1024, 'k');
        {
            std::ofstream("/volume1/yarvb@ckup/zImage", std::ios::binary) << big;
        }
        // All but 256 KiB of the partition taken.
        struct statvfs vfs;
        EXPECT_EQ(0, statvfs("/tmp/bootmnt", &vfs));
        const uint64_t cbFree = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_bsize;
        EXPECT_GT(cbFree, 512u * 1024);
        {
            std::ofstream("/tmp/bootmnt/filler", std::ios::binary) << std::string(cbFree - 256 * 1024, 'f');
        }
        EXPECT_EQ(-1, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ("zImage=new kernel;rd.gz=old ramdisk;rd.bin=-;vendor=old vendor;", Boot());
        EXPECT_EQ((Strings{"checksum.yarv", "filler", "rd.gz", "vendor", "zImage"}), BootNames());
        EXPECT_EQ(0, unlink("/tmp/bootmnt/filler"));
        EXPECT_EQ(0, YARVBootRestorePatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_TRUE(bed::slurp("/tmp/bootmnt/zImage") == big) << "the backup is not back whole";
        EXPECT_EQ((Strings{"checksum.yarv", "rd.gz", "vendor", "zImage"}), BootNames());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_TRUE(Has(m, "Restore [zImage] fail, remove it from yarvboot"));
    EXPECT_TRUE(Has(m, "Copying file [/volume1/yarvb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
    EXPECT_FALSE(Has(m, "Restore [rd.gz] fail, remove it from yarvboot"));
}

// Without a row to copy there is no checksum line to install.
TEST(BootInstall, FailsAtTheChecksumFileWithoutRows)
{
    REQUIRE_LOOP_BED();
    const bed::Run r = bed::run(BootDevice(), [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(-1, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        EXPECT_EQ(-1, YARVBootInstallPatch(rows.rg, 0, 0));
        EXPECT_EQ("old lines\n", bed::slurp("/tmp/bootmnt/checksum.yarv"));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ(0u, m[0].find("Cmd [/bin/cp -f /tmp/checksum.yarv.tmp '/tmp/bootmnt/checksum.yarv'] fail, ret = -1"))
        << m[0];
}

// The install reads both VERSION files first and hands back their error.
TEST(BootInstall, AnUnreadableVersionFileStopsIt)
{
    REQUIRE_LOOP_BED();
    bed::Device dev = BootDevice();
    dev.file("/etc.defaults/VERSION", "majorversion=\"6\"\n");
    const bed::Run r = bed::run(dev, [] {
        EnterUpdate();
        Rows rows;
        EXPECT_EQ(0, YARVBootInitPatch(rows.rg, UPDT_BOOT_FILE_ROWS));
        EXPECT_EQ(6, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 0));
        FILE *f = fopen("/etc.defaults/VERSION", "w");
        fputs("majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7300\"\n", f);
        fclose(f);
        EXPECT_EQ(0, unlink("VERSION"));
        EXPECT_EQ(7, YARVBootInstallPatch(rows.rg, UPDT_BOOT_FILE_ROWS, 1));
        EXPECT_EQ(kOldBoot, Boot());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Strings m = MessagesOf(r, kLog);
    EXPECT_EQ((Strings{"Failed to get sys (/) info", "Failed to get patch (/volume1/upd@te) info"}), m);
}

} // namespace
