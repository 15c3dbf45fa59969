// The system-file stage in the bed: the System Migration copy on a real
// ext2 system partition, the archive extracted by the real xz or moved,
// its checksum line checked by the verifier, the package moves, and what a
// failure leaves on the volume.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "patch.h"
#include "support/update_bed.h"
#include "updt_cksum.h"
#include "updt_stage.h"
#include "updt_state.h"
#include "updt_version.h"
#include "yarv_fs.h"

namespace {

using updt_test::BootLayout;
using updt_test::MessagesOf;
using bed::PatchSpec;
using updt_test::UpdateBed;

constexpr const char *kSource = "updater_stage.cpp";

bool Logged(const bed::Run &r, const std::string &text)
{
    const auto msgs = MessagesOf(r, kSource);
    return std::any_of(msgs.begin(), msgs.end(), [&](const std::string &m) { return m.find(text) != std::string::npos; });
}

// The stage's failure lines (and its warnings), in order.
std::vector<std::string> FailureLines(const bed::Run &r)
{
    std::vector<std::string> lines;
    for (const std::string &m : MessagesOf(r, kSource))
        for (const char *word : {"fail", "Fail", "not enough", "can't"})
            if (m.find(word) != std::string::npos) {
                lines.push_back(m);
                break;
            }
    return lines;
}

std::vector<std::string> SortedLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> Progress(const bed::Run &r)
{
    bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_TRUE(o.ok);
    return o.progress;
}

// The C values written, checked to rise within 0..70.
void ExpectRisingTo70(const std::vector<std::string> &progress)
{
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "C:70");
    int last = 0;
    for (const std::string &p : progress) {
        ASSERT_EQ(p.compare(0, 2, "C:"), 0) << p;
        const int v = atoi(p.c_str() + 2);
        EXPECT_GE(v, last) << p;
        EXPECT_LE(v, 70) << p;
        last = v;
    }
}

void Wrap(const std::string &path, const std::string &script);

// A device without a system partition to mount (portbay), its patch in
// spec.dir: for the archive and the moves.
bed::Device ArchiveDevice(const PatchSpec &spec, unsigned volume_kb = 200 * 1024)
{
    bed::Device dev;
    dev.timeout(120)
        .volume("/volume1", volume_kb)
        .file("/etc.defaults/yarvinfo.conf", "unique=\"yox_arm_ds1\"\nportbay=\"yes\"\nsupport_dual_head=\"no\"\n");
    for (const auto &f : bed::patch_files(spec))
        dev.file(spec.dir + "/" + f.first, f.second);
    // The flash interposer records the progress writes.
    bed::mtd::Sim(flash_test::kBase, flash_test::kBlock, flash_test::kBlock).apply(dev);
    return dev;
}

// The body's start: the run's globals, the patch directory, its record.
UPDT_PATCH_INFO EnterPatch(const std::string &dir, const std::string &volume = "/volume1")
{
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", dir.c_str());
    snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", volume.c_str());
    EXPECT_EQ(chdir(dir.c_str()), 0);
    UPDT_PATCH_INFO info = {};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchVersion(".", &info, &err), 0);
    return info;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool MountedAt(const std::string &mountpoint)
{
    std::istringstream in(bed::slurp("/proc/mounts"));
    std::string dev, mp, rest;
    while (in >> dev >> mp && std::getline(in, rest))
        if (mp == mountpoint)
            return true;
    return false;
}

// ---- Main path ----

// The whole stage on a sample patch: the copy on the system partition holds
// exactly the listed files and their lines and verifies; the volume holds
// the extracted archive with a one-line checksum.yarv that verifies, the
// packages and the two moved archives; /tmpRoot is unmounted.
TEST(Stage, MainPathOnSamplePatch)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    UpdateBed ub(BootLayout::UsbBoot, spec);
    const std::vector<std::string> names = bed::migrated_names(spec);
    const std::vector<std::string> lines = bed::patch_lines(spec, names);
    const std::string dir = spec.dir, sysdev = ub.SystemDevice();
    bed::Run r = bed::run(ub.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_FALSE(MountedAt("/tmpRoot"));

        EXPECT_EQ(system(("mount " + sysdev + " /tmpRoot").c_str()), 0);
        std::vector<std::string> copied;
        for (const std::string &n : names)
            if (Exists(std::string(UPDT_STAGE_MIGRATION_DIR "/") + n))
                copied.push_back(n);
        EXPECT_EQ(copied, names);
        EXPECT_EQ(SortedLines(bed::slurp(UPDT_STAGE_MIGRATION_DIR "/checksum.yarv")), SortedLines([&] {
                      std::string s;
                      for (const auto &l : lines)
                          s += l + "\n";
                      return s;
                  }()));
        EXPECT_EQ(YARVCksumVerify(UPDT_STAGE_MIGRATION_DIR), 0);
        EXPECT_EQ(system("umount /tmpRoot"), 0);

        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_TAR));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
        EXPECT_EQ(SortedLines(bed::slurp("/volume1/checksum.yarv")).size(), 1u);
        EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
        EXPECT_EQ(system("tar -tf /volume1/YarvUpgrade.tar ./etc/issue >/dev/null"), 0);
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_INDEXDB));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_HDPACK));
        EXPECT_FALSE(Exists(dir + "/packages"));
        EXPECT_TRUE(Exists(dir + "/hda1.tgz"));  // extracted, not moved
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    ExpectRisingTo70(Progress(r));
    EXPECT_TRUE(Logged(r, "successfully backup image for System Migration in path (/tmpRoot/.yarv/patch)."));
    EXPECT_TRUE(Logged(r, "checksum of /volume1/YarvUpgrade.tar is written"));
    EXPECT_FALSE(Logged(r, "fail") || Logged(r, "Fail")) << testing::PrintToString(MessagesOf(r, kSource));
    EXPECT_FALSE(Logged(r, "not enough space"));
    EXPECT_FALSE(Logged(r, "can't stat"));
}

// A portbay model: no copy, no mount; the archive is staged all the same.
TEST(Stage, PortbayModelMountsNothing)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    UpdateBed ub(BootLayout::Emmc, spec);
    ub.Build().file("/etc.defaults/yarvinfo.conf", "unique=\"yox_arm_ds1\"\nportbay=\"yes\"\n").remove("/tmpRoot");
    const std::string dir = spec.dir;
    bed::Run r = bed::run(ub.dev, [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_FALSE(Exists("/tmpRoot"));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_TAR));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_EQ(r.device_read(ub.SystemDevice(), "/.yarv/patch/VERSION"), "");
    EXPECT_FALSE(Logged(r, "System Migration"));
    EXPECT_TRUE(r.calls_of("mount").empty());
    EXPECT_TRUE(r.calls_of("umount").empty());
}

// The copy fails at the third file (the partition runs full, as the
// estimate said): later files are not copied and no checksum.yarv is
// written; a dual-head model ends with 61 and stages nothing, another model
// stages the archive.
TEST(Stage, CopyFailingAtThirdFile)
{
    REQUIRE_LOOP_BED();
    for (bool fDualHead : {true, false}) {
        SCOPED_TRACE(fDualHead ? "dual head" : "single head");
        PatchSpec spec;
        UpdateBed ub(BootLayout::UsbBoot, spec);
        ub.dual_head = fDualHead;
        const std::string dir = spec.dir;
        bed::Run r = bed::run(ub.Build(), [=] {
            UPDT_PATCH_INFO info = EnterPatch(dir);
            char rgsz[32][SYSTEM_PATCH_NAME_SIZE] = {};
            int32_t c = 0;
            EXPECT_EQ(YARVSystemPatchFileGet(".", rgsz, sizeof(rgsz), &c), 0);
            EXPECT_GE(c, 4);
            // Larger than the whole system partition.
            std::string big(20 * 1024 * 1024, '\xAB');
            std::ofstream(rgsz[2], std::ios::binary) << big;

            EXPECT_EQ(UPDTStageSystemFiles(&info, 0), fDualHead ? UPDT_ERR_STAGE_MIGRATION : 0);
            EXPECT_FALSE(MountedAt("/tmpRoot"));
            EXPECT_EQ(system("mount /dev/md0 /tmpRoot"), 0);
            EXPECT_TRUE(Exists(std::string(UPDT_STAGE_MIGRATION_DIR "/") + rgsz[1]));
            for (int i = 3; i < c; ++i)
                EXPECT_FALSE(Exists(std::string(UPDT_STAGE_MIGRATION_DIR "/") + rgsz[i])) << rgsz[i];
            EXPECT_FALSE(Exists(UPDT_STAGE_MIGRATION_DIR "/checksum.yarv"));
            EXPECT_EQ(system("umount /tmpRoot"), 0);

            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_TAR), !fDualHead);
            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_PACKAGES), !fDualHead);
            EXPECT_TRUE(Exists(dir + "/hda1.tgz"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_TRUE(Logged(r, "not enough space."));
        EXPECT_TRUE(Logged(r, "fail to backup image files."));
        EXPECT_TRUE(Logged(r, "fail to back up image to /tmpRoot/.yarv/patch"));
        EXPECT_EQ(Logged(r, "Failed to backup image"), fDualHead);
    }
}

// A listed file gone as the partition is mounted: the estimate says so and
// gives no verdict, though the files before it already needed more than is
// free; the copy then fails at the large file.
TEST(Stage, FileGoneBeforeTheEstimate)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    UpdateBed ub(BootLayout::UsbBoot, spec);
    const std::string dir = spec.dir;
    bed::Run r = bed::run(ub.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        char rgsz[32][SYSTEM_PATCH_NAME_SIZE] = {};
        int32_t c = 0;
        BODY_ASSERT(YARVSystemPatchFileGet(".", rgsz, sizeof(rgsz), &c) == 0 && c >= 2);
        // Larger than the whole system partition, and listed first.
        std::ofstream(rgsz[0], std::ios::binary) << std::string(20 * 1024 * 1024, '\xAB');
        Wrap("/bin/mount", "rm -f '" + dir + "/" + rgsz[c - 1] + "'; exec \"$kept\" \"$@\"");
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        std::ofstream("/tmp/names") << rgsz[0] << "\n" << rgsz[c - 1];
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    std::istringstream names(r.read("/tmp/names"));
    std::string big, gone;
    std::getline(names, big);
    std::getline(names, gone);
    EXPECT_EQ(FailureLines(r), (std::vector<std::string>{
                                   "can't stat file " + gone,
                                   "fail to backup image files. file(" + big + "), to path(/tmpRoot/.yarv/patch)",
                                   "fail to back up image to /tmpRoot/.yarv/patch",
                               }));
}

// The space estimate warns only when the files need more than is free: with
// exactly as much free as they take up, it says nothing.
TEST(Stage, SpaceEstimateAtTheBoundary)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    UpdateBed ub(BootLayout::UsbBoot, spec);  // not dual-head: a failed copy goes on
    const std::string dir = spec.dir, sysdev = ub.SystemDevice();
    bed::Run r = bed::run(ub.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        // Free bytes of the system partition less what the listed files take up.
        auto rest = [&sysdev] {
            if (system(("mkdir -p /tmpRoot && mount " + sysdev + " /tmpRoot").c_str()) != 0)
                return INT64_MIN;
            struct statfs64 sfs = {};
            const bool fOk = statfs64("/tmpRoot", &sfs) == 0;
            if (system("umount /tmpRoot") != 0 || !fOk)
                return INT64_MIN;
            int64_t left = static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize);
            char rgsz[32][SYSTEM_PATCH_NAME_SIZE] = {};
            int32_t c = 0;
            if (YARVSystemPatchFileGet(".", rgsz, sizeof(rgsz), &c) != 0)
                return INT64_MIN;
            for (int i = 0; i < c; ++i) {
                struct stat64 st;
                if (stat64(rgsz[i], &st) != 0)
                    return INT64_MIN;
                left -= static_cast<int64_t>(st.st_blocks) * 512;
            }
            return left;
        };
        struct stat st;
        BODY_ASSERT(stat(".", &st) == 0);
        const int64_t grain = st.st_blksize;
        // Small files on the partition until the rest is a whole number of the
        // volume's blocks, then a file on the volume that takes it all up.
        BODY_ASSERT(system(("mount " + sysdev + " /tmpRoot && mkdir -p /tmpRoot/fill").c_str()) == 0);
        for (int i = 0; i < 64; ++i) {
            BODY_ASSERT(system("umount /tmpRoot") == 0);
            const int64_t left = rest();
            BODY_ASSERT(left > grain);
            if (left % grain == 0)
                break;
            BODY_ASSERT(system(("mount " + sysdev + " /tmpRoot && head -c 1 /dev/zero >/tmpRoot/fill/" +
                                std::to_string(i)).c_str()) == 0);
        }
        const int64_t left = rest();
        BODY_ASSERT(left > 0 && left % grain == 0);
        std::ofstream("pad", std::ios::binary) << std::string(static_cast<size_t>(left), 'p');
        BODY_ASSERT(rest() == 0);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_FALSE(Logged(r, "not enough space.")) << testing::PrintToString(MessagesOf(r, kSource));
}

// The lines of a copied file are the lines whose name field is that name
// exactly: no "#" line, no "packages/Version.spk" for VERSION, no line of
// another file that holds the name; a name with shell characters runs
// nothing; a one-letter name is a name too; the last line, without its
// newline, gets one in the copy. A file without any line fails the copy as
// grep's status 1 did.
TEST(Stage, CopiedFileLinesAreExactMatches)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    const std::string odd = "v;touch${IFS}pwned;'x", oneLetter = "w";
    spec.extra[odd] = "shell characters\n";
    spec.extra[oneLetter] = "one letter\n";
    UpdateBed ub(BootLayout::UsbBoot, spec);
    ub.dual_head = true;
    auto nameOf = [](const std::string &line) {
        std::istringstream fields(line);
        std::string crc, size, name;
        fields >> crc >> size >> name;
        return name;
    };
    // The odd file's own line starts with blanks, which go before its fields.
    auto indent = [&odd, nameOf](const std::string &line) { return nameOf(line) == odd ? " \t" + line : line; };
    std::vector<std::string> lines = bed::patch_lines(spec, bed::migrated_names(spec));
    for (std::string &line : lines)
        line = indent(line);
    const std::string dir = spec.dir;
    bed::Run r = bed::run(ub.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        {
            std::string all = "1 2 packages/Version.spk 3 4\n"
                              "#Yarvcksum 1 VERSION 2 3\n"
                              " \t#Yarvcksum 4 VERSION 5 6\n"
                              "5 6 VERSION.old 7 8\n"
                              "5 6 VERS 7 8\n"
                              "9 10 version 11 12\n",
                        last, line;
            std::istringstream in(bed::slurp("checksum.yarv"));
            while (std::getline(in, line))
                (nameOf(line) == oneLetter ? last : all) += indent(line) + "\n";
            BODY_ASSERT(!last.empty());
            last.pop_back();
            std::ofstream("checksum.yarv", std::ios::trunc) << all << last;
        }
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_FALSE(Exists("pwned"));
        EXPECT_EQ(system("mount /dev/md0 /tmpRoot"), 0);
        std::string want;
        for (const auto &l : lines)
            want += l + "\n";
        const std::string copied = bed::slurp(UPDT_STAGE_MIGRATION_DIR "/checksum.yarv");
        EXPECT_EQ(SortedLines(copied), SortedLines(want));
        EXPECT_TRUE(!copied.empty() && copied.back() == '\n');
        EXPECT_TRUE(Exists(std::string(UPDT_STAGE_MIGRATION_DIR "/") + odd));
        EXPECT_EQ(YARVCksumVerify(UPDT_STAGE_MIGRATION_DIR), 0);
        EXPECT_EQ(system("umount /tmpRoot"), 0);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));

    spec.extra.clear();
    spec.no_line = "vendor";
    UpdateBed noLine(BootLayout::UsbBoot, spec);
    noLine.dual_head = true;
    bed::Run r2 = bed::run(noLine.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), UPDT_ERR_STAGE_MIGRATION);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r2));
    EXPECT_TRUE(Logged(r2, "failed to get checksum, file(vendor), Error[1]"));
}

// The copy's lines are gathered in /tmp/checksum.yarv.recover: a link or a
// FIFO that another user put there is neither written through nor waited
// on, and the copy still gets its lines.
TEST(Stage, RecoverFilePlantedInTmpIsNotFollowed)
{
    REQUIRE_LOOP_BED();
    for (const bool fFifo : {false, true}) {
        SCOPED_TRACE(fFifo ? "FIFO" : "link");
        PatchSpec spec;
        UpdateBed ub(BootLayout::UsbBoot, spec);
        ub.dual_head = true;
        const std::vector<std::string> lines = bed::patch_lines(spec, bed::migrated_names(spec));
        const std::string dir = spec.dir;
        ub.Build().user("mallory", 1000, 1000).file("/etc/precious", "keep me\n").timeout(60);
        bed::Run r = bed::run(ub.dev, [=] {
            const char *szRecover = "/tmp/" CKSUM_FILE_NAME ".recover";
            BODY_ASSERT(bed::as_user(1000, 1000, [=] {
                return fFifo ? mkfifo(szRecover, 0666) == 0 : symlink("/etc/precious", szRecover) == 0;
            }));
            UPDT_PATCH_INFO info = EnterPatch(dir);
            EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
            return 0;
        });
        ASSERT_FALSE(r.timed_out) << "the copy waited on the FIFO";
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_EQ("keep me\n", r.read("/etc/precious"));
        std::string want;
        for (const auto &l : lines)
            want += l + "\n";
        EXPECT_EQ(SortedLines(r.device_read(ub.SystemDevice(), "/.yarv/patch/checksum.yarv")), SortedLines(want));
    }
}

// More patch files than the list's 32 slots: the list fails, so does the
// copy; a dual-head model ends with 61 before anything is mounted.
TEST(Stage, TooManyPatchFiles)
{
    REQUIRE_BED();
    PatchSpec spec;
    for (int i = 0; i < 32; ++i)
        spec.extra["extra" + std::to_string(i)] = "x";
    bed::Device dev = ArchiveDevice(spec);
    dev.file("/etc.defaults/yarvinfo.conf", "unique=\"yox_arm_ds1\"\nportbay=\"no\"\nsupport_dual_head=\"yes\"\n");
    bed::Run r = bed::run(dev, [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), UPDT_ERR_STAGE_MIGRATION);
        EXPECT_FALSE(MountedAt("/tmpRoot"));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_EQ(MessagesOf(r, kSource),
              (std::vector<std::string>{"fail to get system patch file names", "Failed to backup image"}));
}

// Below the 2048 KB of the sample patch plus 10240 KB: the archive moves.
constexpr unsigned kTooSmallToExtractKB = 12 * 1024;

// The copy's mount and folder: a mount that fails or leaves no mount point
// behind, mkdir failing with nothing there, or with a plain file .yarv in
// its way, mkdir reporting success without the folder, no file to collect
// the lines in, and a copy of the collected lines that fails, fail the copy
// (61 on a dual-head model, nothing staged, /tmpRoot unmounted) with
// exactly their lines; mkdir failing while the folder is there does not,
// and an old folder that cannot be cleared is only logged: the copy is
// made.
TEST(Stage, MigrationFolderThatCannotBeMade)
{
    REQUIRE_LOOP_BED();
    const std::string folder = "yarv boot folder (/tmpRoot/.yarv/patch).";
    const struct {
        const char *name;
        const char *mount, *mkdir; // wrappers' faults; nullptr: the real program
        bool fFileInTheWay, fFails;
        std::vector<std::string> lines;
        bool fLinesCopy = false; // the copy of the collected lines fails
        bool fRecoverDir = false; // a directory where the lines are collected
        const char *rm = nullptr; // the fault of rm -rf of the folder
    } cases[] = {
        {"mount fails", "exit 32", nullptr, false, true, {"fail to mount root partition at /tmpRoot"}},
        {"the mount point gone", "rmdir /tmpRoot; exit 0", nullptr, false, true,
         {"failed to statfs /tmpRoot", "not enough space for backup yarv image."}},
        {"mkdir fails, nothing there", nullptr, "exit 1", false, true,
         {"fail to create " + folder + " WEXITSTATUS()=1", "fail to make " + folder}},
        {"a file in the way", nullptr, nullptr, true, true,
         {"fail to create " + folder + " WEXITSTATUS()=1", "fail to make " + folder}},
        {"mkdir fails, the folder there", nullptr, "\"$kept\" \"$@\"; exit 1", false, false, {}},
        {"mkdir succeeds without the folder", nullptr, "\"$kept\" -p /tmpRoot/.yarv; exit 0", false, true,
         {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.yarv/patch"}},
        {"the old folder not cleared", nullptr, nullptr, false, false, {"fail to clear " + folder + " WEXITSTATUS()=1"},
         false, false, "exit 1"},
        {"the lines are not copied", nullptr, nullptr, false, true,
         {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.yarv/patch"}, true},
        // A directory of root's where the lines are collected, which cannot
        // be cleared (another user's folder in it).
        {"no file for the lines", nullptr, nullptr, false, true,
         {"failed to get checksum, file(/tmp/" CKSUM_FILE_NAME ".recover), Error[2]",
          "fail to back up image to /tmpRoot/.yarv/patch"},
         false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PatchSpec spec;
        UpdateBed ub(BootLayout::UsbBoot, spec);
        ub.dual_head = true;
        const std::string dir = spec.dir, sysdev = ub.SystemDevice();
        const std::string mountFault = c.mount ? c.mount : "", mkdirFault = c.mkdir ? c.mkdir : "";
        const std::string rmFault = c.rm ? c.rm : "";
        const bool fFileInTheWay = c.fFileInTheWay, fFails = c.fFails, fLinesCopy = c.fLinesCopy;
        const bool fRecoverDir = c.fRecoverDir;
        bed::Run r = bed::run(ub.Build(), [=] {
            UPDT_PATCH_INFO info = EnterPatch(dir);
            if (fFileInTheWay) {
                BODY_ASSERT(system(("mkdir -p /tmpRoot && mount " + sysdev + " /tmpRoot").c_str()) == 0);
                BODY_ASSERT(system("rm -rf /tmpRoot/.yarv && echo plain >/tmpRoot/.yarv") == 0);
                BODY_ASSERT(system("umount /tmpRoot") == 0);
            }
            if (!mountFault.empty())
                Wrap("/bin/mount", mountFault);
            // Only the copy's own mkdir fails, not the one of the mount.
            if (!mkdirFault.empty())
                Wrap("/bin/mkdir", "case \"$*\" in *.yarv/patch*) " + mkdirFault + ";; esac\nexec \"$kept\" \"$@\"");
            if (!rmFault.empty())
                Wrap("/bin/rm", "case \"$*\" in *.yarv/patch*) " + rmFault + ";; esac\nexec \"$kept\" \"$@\"");
            if (fRecoverDir)
                BODY_ASSERT(system("mkdir -p /tmp/" CKSUM_FILE_NAME ".recover/d && chown 1001 /tmp/" CKSUM_FILE_NAME
                                   ".recover/d && chown 0 /tmp/" CKSUM_FILE_NAME ".recover") == 0);
            if (fLinesCopy)
                Wrap("/bin/cp", "case \"$2\" in /tmp/" CKSUM_FILE_NAME ".recover) exit 1;; esac\nexec \"$kept\" \"$@\"");
            EXPECT_EQ(UPDTStageSystemFiles(&info, 0), fFails ? UPDT_ERR_STAGE_MIGRATION : 0);
            EXPECT_FALSE(MountedAt("/tmpRoot"));
            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_TAR), !fFails);
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        std::vector<std::string> lines = c.lines;
        if (fFails)
            lines.push_back("Failed to backup image");
        EXPECT_EQ(FailureLines(r), lines);
        EXPECT_EQ(Logged(r, "successfully backup image"), !fFails);
        EXPECT_EQ(r.device_read(sysdev, "/.yarv/patch/checksum.yarv").empty(), fFails);
    }
}

// A move that reports a failure: 26. One that moved the archive gives it
// back to the patch, its only copy; a part copied beside the whole archive
// never replaces it; one that lost the archive has nothing to give back and
// runs no second move; a move back that fails says so too.
TEST(Stage, FailedMoveGivesTheArchiveBack)
{
    REQUIRE_BED();
    const struct {
        const char *name;
        const char *mv; // the move's stand-in for the archive; "$kept" is mv
        bool fKept; // hda1.tgz whole in the patch afterwards
        int cFailLines; // "...) fail." lines
    } cases[] = {
        {"moved, then fails", "\"$kept\" \"$@\"; exit 1", true, 1},
        {"a part copied", "head -c 100 \"$2\" >\"$3\"; exit 1", true, 1},
        {"the archive lost", "rm -f \"$2\"; exit 1", false, 1},
        {"the move back fails too", "\"$kept\" \"$@\"; exit 1", false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PatchSpec spec;
        const std::string archive = bed::patch_files(spec).at("hda1.tgz");
        const std::string script = "case \"$3\" in */" UPDT_STAGE_TGZ ") " + std::string(c.mv) + ";; esac\n" +
                                   (c.cFailLines > 1 ? "exit 1" : "exec \"$kept\" \"$@\"");
        const bool fKept = c.fKept;
        bed::Run r = bed::run(ArchiveDevice(spec, kTooSmallToExtractKB), [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            Wrap("/bin/mv", script);
            EXPECT_EQ(UPDTStageSystemFiles(&info, 0), UPDT_ERR_STAGE_ARCHIVE);
            if (fKept) {
                EXPECT_EQ(bed::slurp("hda1.tgz"), archive);
            }
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
            EXPECT_TRUE(Exists("packages"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        const std::vector<std::string> msgs = MessagesOf(r, kSource);
        EXPECT_EQ(c.cFailLines, std::count_if(msgs.begin(), msgs.end(), [](const std::string &m) {
                      return m.find(") fail.") != std::string::npos;
                  })) << testing::PrintToString(msgs);
        EXPECT_TRUE(Logged(r, "Fail to move/extract hda1 and packages!!"));
    }
}

// A run whose standard input is closed: the files that the copy and the
// checksum line open take descriptor 0, which is as good as any.
TEST(Stage, StandardInputClosed)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    UpdateBed ub(BootLayout::UsbBoot, spec);
    ub.dual_head = true;
    const std::string dir = spec.dir, sysdev = ub.SystemDevice();
    bed::Run r = bed::run(ub.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        // The log's socket is open before: the next file opened is 0.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        close(STDIN_FILENO);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
        EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_FALSE(r.device_read(sysdev, "/.yarv/patch/checksum.yarv").empty());
    EXPECT_TRUE(Logged(r, "successfully backup image for System Migration in path (/tmpRoot/.yarv/patch)."));
}

// Inside a body: fork fails (EAGAIN) while it lives. Root is exempt from
// the process limit, so the real user becomes another one (the effective
// one, and so every file access, stays root) without the capabilities that
// lift the limit.
class NoFork {
public:
    NoFork()
    {
        getrlimit(RLIMIT_NPROC, &limit_);
        syscall(SYS_capget, &header_, caps_);
        __user_cap_data_struct less[2];
        memcpy(less, caps_, sizeof(less));
        less[0].effective &= ~((1u << CAP_SYS_ADMIN) | (1u << CAP_SYS_RESOURCE));
        ok_ = syscall(SYS_capset, &header_, less) == 0 && setresuid(65534, 0, 0) == 0;
        const struct rlimit one = {1, limit_.rlim_max};
        ok_ = ok_ && setrlimit(RLIMIT_NPROC, &one) == 0;
    }
    ~NoFork()
    {
        setrlimit(RLIMIT_NPROC, &limit_);
        if (setresuid(0, 0, 0) != 0)
            ADD_FAILURE() << "real user not restored";
        syscall(SYS_capset, &header_, caps_);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit limit_ = {};
    __user_cap_header_struct header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps_[2] = {};
    bool ok_ = false;
};

// The extraction's child cannot be forked: 26, the reason logged, nothing
// staged, the packages left in the patch, no C:70.
TEST(Stage, ExtractionForkFails)
{
    REQUIRE_BED();
    PatchSpec spec;
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        int result = 0;
        {
            NoFork noFork;
            BODY_ASSERT(noFork.ok());
            errno = 0;
            const pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            if (pid > 0)
                waitpid(pid, nullptr, 0);
            BODY_ASSERT(pid < 0 && errno == EAGAIN);
            result = UPDTStageSystemFiles(&info, 1);
        }
        EXPECT_EQ(result, UPDT_ERR_STAGE_ARCHIVE);
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
        EXPECT_FALSE(Exists("/volume1/checksum.yarv"));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_PACKAGES));
        EXPECT_TRUE(Exists("packages"));
        EXPECT_TRUE(Exists("hda1.tgz"));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    // This fork records no error: the state shown is the empty one.
    EXPECT_TRUE(Logged(r, "YLIBCProcFork fail[0x0000 :0]")) << testing::PrintToString(MessagesOf(r, kSource));
    EXPECT_TRUE(Logged(r, "Fail to move/extract hda1 and packages!!"));
    EXPECT_FALSE(Logged(r, "UPDTExecute("));
    const std::vector<std::string> progress = Progress(r);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "C:70"), 0);
}

// ---- The archive ----

struct ChoiceCase {
    std::string name;
    int fExtract;
    // Sizes; kFreeMinus takes the volume's free KB less the number.
    int64_t extract, package;
    bool fFromFree;
    std::string volume;  // gszVolumePath
    bool fExtracted;
    int result;
    std::string log;
    int64_t indexdb = 0, hdpack = 0;
};

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class StageChoice : public testing::TestWithParam<ChoiceCase> {};

// -x; need + 10239 KB against the free KB (moves at equality, extracts
// with one KB more free); no need at all; a volume that statfs refuses;
// sizes whose sum, or the sum with the margin, cannot be represented: they
// fit nowhere, whatever a wrapped sum would say.
TEST_P(StageChoice, ExtractsOrMoves)
{
    REQUIRE_BED();
    const ChoiceCase c = GetParam();
    PatchSpec spec;
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir, c.volume);
        info.extractsize = c.extract;
        info.packageextractsize = c.package;
        info.indexdbextractsize = c.indexdb;
        info.yarvhdpackimgextractsize = c.hdpack;
        if (c.fFromFree) {
            struct statfs sfs;
            EXPECT_EQ(statfs("/volume1", &sfs), 0);
            const int64_t freeKB = static_cast<int64_t>(sfs.f_bsize) * static_cast<int64_t>(sfs.f_bavail) >> 10;
            info.extractsize = freeKB - c.extract - c.package;
        }
        EXPECT_EQ(UPDTStageSystemFiles(&info, c.fExtract), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_TAR), c.fExtracted);
            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_TGZ), !c.fExtracted);
            EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
        }
        EXPECT_TRUE(Exists("hda1.tgz") == (c.fExtracted || c.result != 0));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_EQ(Logged(r, "Decompress hda1.tgz to YarvUpgrade.tar"), c.fExtracted);
    EXPECT_EQ(Logged(r, "Move hda1.tgz to YarvUpgrade.tar.gz"), !c.fExtracted);
    if (!c.log.empty()) {
        EXPECT_TRUE(Logged(r, c.log)) << c.log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StageChoice,
    testing::Values(ChoiceCase{"ExtractFlagWithoutSizes", 1, 0, 0, false, "/volume1", true, 0, ""},
                    ChoiceCase{"ExtractFlagWithoutSpace", 1, 900000000, 0, false, "/volume1", true, 0, ""},
                    // need = free - 10239: need + 10239 == free
                    ChoiceCase{"BoundaryMoves", 0, 10239, 0, true, "/volume1", false, 0, "Require "},
                    ChoiceCase{"OneKBMoreExtracts", 0, 10240, 0, true, "/volume1", true, 0, ""},
                    ChoiceCase{"NeedOfOneKBExtracts", 0, 1, 0, false, "/volume1", true, 0, ""},
                    ChoiceCase{"NoNeedMoves", 0, 0, 0, false, "/volume1", false, 0, "Bad parameters 0"},
                    ChoiceCase{"NegativeNeedMoves", 0, -5, 3, false, "/volume1", false, 0, "Bad parameters -2"},
                    ChoiceCase{"FailedStatfsMoves", 0, 2048, 0, false, "/volume9", false,
                               UPDT_ERR_STAGE_ARCHIVE, "Failed to statfs /volume9 [No such file or directory]"},
                    // need + 10239 is INT64_MAX: still a number, and too large.
                    ChoiceCase{"MarginReachesTheTopMoves", 0, 2048, INT64_MAX - 2048 - 10239, false, "/volume1",
                               false, 0, "Require 9223372036854775808 KB > free space "},
                    // One KB more and need + 10239 cannot be represented.
                    ChoiceCase{"MarginPastTheTopMoves", 0, 2048, INT64_MAX - 2048 - 10238, false, "/volume1", false,
                               0, "Require 9223372036854775809 KB > free space "},
                    ChoiceCase{"HugePackageSizeMoves", 0, 2048, INT64_MAX, false, "/volume1", false, 0,
                               "Require 18446744073709551615 KB > free space "},
                    // The true sum is 2^64 + 2048 KB; wrapped, 2048.
                    ChoiceCase{"SizesWrappingToSmallMove", 0, 2048, INT64_MAX, false, "/volume1", false, 0,
                               "Require 18446744073709551615 KB > free space ", INT64_MAX, 2},
                    // Wrapped, INT64_MAX, whose margin wraps again.
                    ChoiceCase{"NegativeSizesWrappingMove", 0, INT64_MIN, -1, false, "/volume1", false, 0,
                               "Require 18446744073709551615 KB > free space "}),
    updt_test::CaseName<ChoiceCase>);

// An extraction that fails (xz ends with an error, the extraction child is
// killed, or it cannot be waited for with SIGCHLD ignored): 26, nothing
// staged, no YarvUpgrade.tar, no C:70. With extractsize 0 the extraction's
// records are all 0 (no division).
TEST(Stage, ExtractionFailsAndZeroSize)
{
    REQUIRE_BED();
    // Kills the stage's extraction child: the first ancestor that is no shell.
    const char *const kKillerXz =
        "#!/bin/sh\np=$PPID\nwhile [ \"$(cat /proc/$p/comm)\" = sh ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done\n"
        "kill -9 $p\nsleep 5\n";
    enum class Fault { XzFails, ChildKilled, Unwaitable };
    for (Fault fault : {Fault::XzFails, Fault::ChildKilled, Fault::Unwaitable}) {
        SCOPED_TRACE(fault == Fault::XzFails ? "xz fails" : fault == Fault::ChildKilled ? "child killed" : "unwaitable");
        PatchSpec spec;
        spec.corrupt_archive = fault == Fault::XzFails;
        bed::Device dev = ArchiveDevice(spec);
        if (fault == Fault::ChildKilled)
            dev.file("/usr/bin/xz", kKillerXz, 0755);
        // A stage that never sees the end of its child fails here, soon.
        if (fault == Fault::Unwaitable)
            dev.timeout(static_cast<unsigned>(30 * bed::time_scale()));
        bed::Run r = bed::run(dev, [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            // The child is reaped by the kernel: no wait can give its status.
            if (fault == Fault::Unwaitable)
                signal(SIGCHLD, SIG_IGN);
            EXPECT_EQ(UPDTStageSystemFiles(&info, 1), UPDT_ERR_STAGE_ARCHIVE);
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_PACKAGES));
            EXPECT_TRUE(Exists("packages"));
            EXPECT_TRUE(Exists("hda1.tgz"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_TRUE(Logged(r, "Fail to move/extract hda1 and packages!!"));
        // Only a child that ran to its end says why.
        EXPECT_EQ(Logged(r, "UPDTExecute(/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > '/volume1/YarvUpgrade.tar') fail."),
                  fault != Fault::ChildKilled);
        const std::vector<std::string> failed = Progress(r);
        EXPECT_EQ(std::count(failed.begin(), failed.end(), "C:70"), 0);
    }

    PatchSpec spec;
    spec.corrupt_archive = false;
    spec.extractsize = "0";
    bed::Run r2 = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        EXPECT_EQ(info.extractsize, 0);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
        EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r2));
    const std::vector<std::string> progress = Progress(r2);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "C:70");
    for (size_t i = 0; i + 1 < progress.size(); ++i)
        EXPECT_EQ(progress[i], "C:0");
}

// Inside a body: the program at path replaced by a script that runs
// szScript, where "$kept" names the program itself; Unwrap puts it back.
void Wrap(const std::string &path, const std::string &script)
{
    ASSERT_EQ(rename(path.c_str(), (path + ".kept").c_str()), 0) << path;
    std::ofstream(path) << "#!/bin/sh\nkept=" << path << ".kept\n" << script << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

void Unwrap(const std::string &path)
{
    EXPECT_EQ(rename((path + ".kept").c_str(), path.c_str()), 0) << path;
    unlink((path + ".n").c_str());
}

// The power goes off as the program at path starts for the nth time: the
// stage's process is killed and the program never runs.
void CutAtCall(const std::string &path, int nth)
{
    Wrap(path, "n=0; read n 2>/dev/null <" + path + ".n; n=$((n + 1)); echo $n >" + path + ".n\n[ $n = " +
                   std::to_string(nth) + " ] && { kill -9 " + std::to_string(getpid()) +
                   "; kill -9 $$; }\nexec \"$kept\" \"$@\"");
}


// A moved archive's checksum line is made durable (fsync), as it is written
// before the move: a run that finds hda1.tgz gone cannot write it again.
TEST(Stage, MovedArchivesLineIsSynced)
{
    REQUIRE_BED();
    PatchSpec spec;
    bed::Run r = bed::run(ArchiveDevice(spec, kTooSmallToExtractKB), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_TGZ));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(std::any_of(o.ops.begin(), o.ops.end(), [](const bed::mtd::Op &op) {
        return op.dev == "file" && op.req == "fsync" && op.args == std::vector<std::string>{"/volume1/" CKSUM_FILE_NAME};
    }));
}

// A power cut anywhere in the archive step, then a second run from the same
// patch: it succeeds, and the volume holds the archive with a line that
// verifies it. The moved archive is the one the move leaves no second
// chance for: hda1.tgz is gone from the patch once it has moved.
TEST(Stage, ArchiveAfterAPowerCut)
{
    REQUIRE_BED();
    struct CutCase {
        const char *name;
        bool fMove;
        const char *path;
        int nth;
    };
    const CutCase cases[] = {
        {"moved, cut as the archive is summed", true, CKSUM_TOOL, 1},
        {"moved, cut at the move", true, "/bin/mv", 1},
        {"moved, cut at the first package move", true, "/bin/mv", 2},
        {"extracted, cut as xz starts", false, "/usr/bin/xz", 1},
        {"extracted, cut as the archive is summed", false, CKSUM_TOOL, 1},
        {"extracted, cut at the first package move", false, "/bin/mv", 1},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        PatchSpec spec;
        const std::string archive = bed::patch_files(spec).at("hda1.tgz");
        bed::Run r = bed::run(ArchiveDevice(spec, c.fMove ? kTooSmallToExtractKB : 200 * 1024), [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            const pid_t pid = fork();
            if (pid == 0) {
                CutAtCall(c.path, c.nth);
                UPDTStageSystemFiles(&info, 0);
                _exit(0);
            }
            int status = 0;
            BODY_ASSERT(waitpid(pid, &status, 0) == pid);
            BODY_ASSERT(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            Unwrap(c.path);

            EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_TGZ), c.fMove);
            EXPECT_EQ(Exists("/volume1/" UPDT_STAGE_TAR), !c.fMove);
            if (c.fMove) {
                EXPECT_EQ(bed::slurp("/volume1/" UPDT_STAGE_TGZ), archive);
            }
            EXPECT_EQ(SortedLines(bed::slurp("/volume1/checksum.yarv")).size(), 1u);
            EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
            EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
    }
}

int64_t StampNs(const std::string &path)
{
    return strtoll(bed::slurp(path).c_str(), nullptr, 10);
}

// The wait for the extraction wakes as the child ends, also on a kernel
// without pidfd_open and with standard input closed: the stage's next
// program (the checksum tool) starts as soon after xz's end as where
// pidfd_open works, and well before the next of once-a-second polls. The
// nearest of two runs each.
TEST(Stage, ExtractionWakesAtOnceWithoutPidfd)
{
    REQUIRE_BED();
    // xz ends 0.4 s after the first poll, 0.6 s before the second; an
    // emulated machine's own jitter stretches the margin.
    const int64_t marginNs = static_cast<int64_t>(300e6 * bed::time_scale());
    PatchSpec spec;
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        Wrap("/usr/bin/xz", "\"$kept\" \"$@\"; s=$?; sleep 0.4; date +%s%N >/tmp/xz.end; exit $s");
        Wrap(CKSUM_TOOL, "date +%s%N >/tmp/cksum.start; exec \"$kept\" \"$@\"");
        auto nearest = [&] {
            int64_t best = INT64_MAX;
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
                best = std::min(best, StampNs("/tmp/cksum.start") - StampNs("/tmp/xz.end"));
            }
            return best;
        };
        const int64_t withPidfd = nearest();
        std::ofstream(bed::mtd::kNoPidfdMarker).flush();
        errno = 0;
        EXPECT_EQ(syscall(SYS_pidfd_open, getpid(), 0), -1);
        EXPECT_EQ(errno, ENOSYS);
        const int64_t withoutPidfd = nearest();
        // The log's socket is open before: the wait's pipe takes 0.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        close(STDIN_FILENO);
        const int64_t withoutStdin = nearest();
        EXPECT_LT(withPidfd, marginNs) << "waited " << withPidfd / 1000000 << " ms";
        EXPECT_LT(withoutPidfd, withPidfd + marginNs)
            << "waited " << withoutPidfd / 1000000 << " ms without pidfd_open, " << withPidfd / 1000000 << " ms with it";
        EXPECT_LT(withoutStdin, withPidfd + marginNs)
            << "waited " << withoutStdin / 1000000 << " ms without standard input, " << withPidfd / 1000000
            << " ms with it";
        std::ofstream("/tmp/wake.ms") << withPidfd / 1000000 << " " << withoutPidfd / 1000000;
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    // The figures, for a report (--gtest_output=xml).
    std::istringstream ms(r.read("/tmp/wake.ms"));
    int64_t with = -1, without = -1;
    ms >> with >> without;
    RecordProperty("wake_ms_with_pidfd", std::to_string(with));
    RecordProperty("wake_ms_without_pidfd", std::to_string(without));
}

// An extraction of about three seconds writes its records once a second,
// by the size of the target against extractsize: half of it gives C:35,
// all of it C:70; never a burst of records, never a silent wait (on a slow
// machine the stage takes longer: one record per second it took). Also for
// a run started with its standard streams closed, where a pipe would take
// their numbers and the child's /dev/null would replace them.
TEST(Stage, ExtractionRecordsOnceASecond)
{
    REQUIRE_BED();
    for (bool fClosedStreams : {false, true}) {
        SCOPED_TRACE(fClosedStreams ? "streams closed" : "streams open");
        PatchSpec spec;
        spec.extractsize = "100";
        bed::Run r = bed::run(ArchiveDevice(spec), [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            Wrap("/usr/bin/xz", "dd if=/dev/zero bs=1024 count=50 2>/dev/null; sleep 1.5\n"
                                "dd if=/dev/zero bs=1024 count=50 2>/dev/null; sleep 1");
            if (fClosedStreams)
                for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
                    close(fd);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
            const auto took = std::chrono::steady_clock::now() - start;
            std::ofstream("/tmp/stage.s") << std::chrono::duration_cast<std::chrono::seconds>(took).count();
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        const long tookSeconds = strtol(r.read("/tmp/stage.s").c_str(), nullptr, 10);
        std::vector<std::string> records = Progress(r);
        ExpectRisingTo70(records);
        records.pop_back(); // the stage's own, before the package moves
        // A slow machine may catch the target while a half is still being
        // written (C:18, C:42): records between are fine, as long as they
        // rise and the pause at the half is seen as C:35.
        EXPECT_NE(std::find(records.begin(), records.end(), "C:35"), records.end()) << testing::PrintToString(records);
        EXPECT_GE(records.size(), 2u) << testing::PrintToString(records);
        EXPECT_LE(records.size(), static_cast<size_t>(std::max(tookSeconds, 3L) + 2))
            << testing::PrintToString(records) << " in " << tookSeconds << " s";
    }
}

// With no pipe for the wait to be had, the wait for the extraction falls
// back to polls a second apart, and does not spin: the stage's own CPU time
// stays a small part of xz's 2.5 s. One descriptor left: cksum's pipe
// cannot be had either, which fails the step. Only 0 and 1 left: the wait's
// pipe would get them, but its write end must lie above 2, where the child
// puts /dev/null; the stage goes on with a record a second.
TEST(Stage, ExtractionWithoutAPipeDoesNotSpin)
{
    REQUIRE_BED();
    for (const bool fLow : {false, true}) {
        SCOPED_TRACE(fLow ? "0 and 1 left" : "one left");
        PatchSpec spec;
        bed::Run r = bed::run(ArchiveDevice(spec), [=] {
            // The log's socket first: it must not take a descriptor left.
            openlog(nullptr, LOG_NDELAY, LOG_USER);
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            Wrap("/usr/bin/xz", "\"$kept\" \"$@\"; s=$?; sleep 2.5; exit $s");
            struct rlimit lim = {};
            BODY_ASSERT(getrlimit(RLIMIT_NOFILE, &lim) == 0);
            lim.rlim_cur = 64;
            BODY_ASSERT(setrlimit(RLIMIT_NOFILE, &lim) == 0);
            int fd = -1, fdLast = -1;
            while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
                fdLast = fd;
            BODY_ASSERT(errno == EMFILE && fdLast > STDERR_FILENO);
            if (fLow) {
                close(STDIN_FILENO);
                close(STDOUT_FILENO);
            } else {
                close(fdLast);
            }
            auto cpuUs = [] {
                struct rusage ru = {};
                getrusage(RUSAGE_SELF, &ru);
                return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
            };
            const long before = cpuUs();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(UPDTStageSystemFiles(&info, 1), fLow ? 0 : UPDT_ERR_STAGE_ARCHIVE);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(cpuUs() - before, static_cast<long>(300000 * bed::time_scale()));
            std::ofstream("/tmp/stage.s") << std::chrono::duration_cast<std::chrono::seconds>(took).count();
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_EQ(Logged(r, "cksum popen failed!"), !fLow);
        if (fLow) {
            const long tookSeconds = strtol(r.read("/tmp/stage.s").c_str(), nullptr, 10);
            const std::vector<std::string> records = Progress(r);
            EXPECT_GE(records.size(), 3u) << testing::PrintToString(records);
            EXPECT_LE(records.size(), static_cast<size_t>(tookSeconds + 2)) << tookSeconds << " s";
        }
    }
}

// An extractsize of 1 KB: any target of a KB or more gives C:70. A target
// that cannot be stat'ed for a while (a link to itself in its place) is
// logged and keeps the size of the poll before.
TEST(Stage, ExtractionRecordsOfATinyAndAnUnreadableTarget)
{
    REQUIRE_BED();
    PatchSpec spec;
    spec.extractsize = "1";
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        const std::string target = "/volume1/" UPDT_STAGE_TAR;
        Wrap("/usr/bin/xz", "dd if=/dev/zero bs=1024 count=2 2>/dev/null; sleep 1.5\n"
                            "mv " + target + " /volume1/aside; ln -s " UPDT_STAGE_TAR " " + target + "; sleep 1.5\n"
                            "rm " + target + "; mv /volume1/aside " + target);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
        EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    const std::vector<std::string> records = Progress(r);
    ExpectRisingTo70(records);
    // At least two polls while xz ran saw the target as a KB or more.
    EXPECT_GE(std::count(records.begin(), records.end(), "C:70"), 3) << testing::PrintToString(records);
    EXPECT_TRUE(Logged(r, "failed to stat /volume1/" UPDT_STAGE_TAR ", err=Too many levels of symbolic links"));
}

// A patch without hda1.tgz: no archive, no checksum.yarv; the moves run.
TEST(Stage, NoArchiveStillMovesPackages)
{
    REQUIRE_BED();
    PatchSpec spec;
    spec.archive = false;
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_FALSE(Exists("/volume1/checksum.yarv"));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_INDEXDB));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_HDPACK));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_EQ(Progress(r), (std::vector<std::string>{"C:70"}));
}

// A blank (and a quote) in the patch directory splits no command line:
// extraction, move and package moves all find their files.
TEST(Stage, BlankInPatchDirectory)
{
    REQUIRE_BED();
    for (int fExtract : {1, 0}) {
        SCOPED_TRACE(fExtract);
        PatchSpec spec;
        spec.dir = "/volume1/upd @te's";
        spec.extractsize = "0";
        bed::Run r = bed::run(ArchiveDevice(spec), [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            EXPECT_EQ(UPDTStageSystemFiles(&info, fExtract), 0);
            EXPECT_TRUE(Exists(fExtract ? "/volume1/" UPDT_STAGE_TAR : "/volume1/" UPDT_STAGE_TGZ));
            EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
            EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
            EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_INDEXDB));
            EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_HDPACK));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_FALSE(Logged(r, "fail"));
    }
}

// A volume named like an option ("-v -vol", relative to the current
// directory): mv, rm and the verifier's cksum take its paths as paths.
TEST(Stage, VolumeNamedLikeAnOption)
{
    REQUIRE_BED();
    PatchSpec spec;
    spec.extractsize = "0";
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir, "-vol");
        BODY_ASSERT(mkdir("-vol", 0755) == 0);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_TRUE(Exists("-vol/" UPDT_STAGE_TGZ));
        EXPECT_EQ(YARVCksumVerify("-vol"), 0);
        EXPECT_TRUE(Exists("-vol/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
        EXPECT_TRUE(Exists("-vol/" UPDT_STAGE_INDEXDB));
        EXPECT_TRUE(Exists("-vol/" UPDT_STAGE_HDPACK));
        UPDTRemoveUpgradeFiles();
        for (const char *name : {UPDT_STAGE_TGZ, UPDT_STAGE_INDEXDB, UPDT_STAGE_HDPACK})
            EXPECT_FALSE(Exists(std::string("-vol/") + name)) << name;
        // rm runs in "/": the relative volume as it names it there.
        BODY_ASSERT(chdir("/") == 0 && mkdir("-vol", 0755) == 0 && mkdir("-vol/" UPDT_STAGE_PACKAGES, 0755) == 0);
        std::ofstream("-vol/" UPDT_STAGE_PACKAGES "/a.spk") << "p";
        UPDTRemoveUpgradeFiles();
        EXPECT_FALSE(Exists("/-vol/" UPDT_STAGE_PACKAGES));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_FALSE(Logged(r, "fail"));
}

// The checksum line fails the step (26) when cksum fails, cannot start or
// prints nothing, when the volume is full, when checksum.yarv cannot be
// opened and when the archive is gone; an archive to be moved is summed before it
// moves, so hda1.tgz stays where it was and the removal of the staged
// files never takes the only copy; the run is back in the patch directory.
TEST(Stage, ChecksumLineFailures)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        int fExtract;
        const char *arg;  // the stand-in's trigger
        int status;
        bool fFull;
        bool fFillAsSummed = false; // the volume runs full as cksum runs
        const char *szWrap = nullptr; // cksum replaced by this script; "$kept" runs it
        void (*prepare)() = nullptr; // in the body, before the stage
        bool fNoFork = false;
        const char *why = nullptr; // the reason logged; by default the full volume's or cksum's
    };
    const Case cases[] = {
        {"cksum fails after extraction", 1, UPDT_STAGE_TAR, 3, false},
        {"cksum prints nothing before a move", 0, "hda1.tgz", 0, false},
        {"full volume before a move", 0, nullptr, 0, true},
        {"full volume after extraction", 1, nullptr, 0, true, true},
        {"cksum's last line names another file", 1, nullptr, 0, false, false,
         "\"$kept\" \"$@\" && echo '4294967295 0 another-file-entirely'"},
        {"cksum's last line only the name", 1, nullptr, 0, false, false, "\"$kept\" \"$@\" && echo " UPDT_STAGE_TAR},
        {"cksum prints its line and fails", 1, nullptr, 0, false, false, "\"$kept\" \"$@\"; exit 3"},
        {"cksum cannot be started before a move", 0, nullptr, 0, false, false, nullptr, nullptr, true},
        {"checksum.yarv a directory", 1, nullptr, 0, false, false, nullptr,
         [] { ASSERT_EQ(mkdir("/volume1/" CKSUM_FILE_NAME, 0755), 0); }, false,
         "Failed to open file /volume1/" CKSUM_FILE_NAME},
        {"the extracted archive gone before it is summed", 1, nullptr, 0, false, false, nullptr,
         [] { Wrap("/usr/bin/xz", "\"$kept\" \"$@\"; s=$?; rm -f /volume1/" UPDT_STAGE_TAR "; exit $s"); }, false,
         "/volume1/" UPDT_STAGE_TAR " not exists!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PatchSpec spec;
        spec.extractsize = "0";
        bed::Device dev = ArchiveDevice(spec, 40 * 1024);
        if (c.arg != nullptr)
            dev.standin_fail_on_arg("cksum", c.arg, c.status);
        const std::string archive = bed::patch_files(spec).at("hda1.tgz");
        const bool fFull = c.fFull && !c.fFillAsSummed, fFillAsSummed = c.fFillAsSummed;
        bed::Run r = bed::run(dev, [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            if (c.szWrap != nullptr)
                Wrap(CKSUM_TOOL, c.szWrap);
            if (c.prepare != nullptr)
                c.prepare();
            if (fFillAsSummed)
                Wrap(CKSUM_TOOL, "dd if=/dev/zero of=/volume1/filler bs=4096 2>/dev/null\n"
                                 "dd if=/dev/zero of=/volume1/filler2 bs=1 2>/dev/null\nexec \"$kept\" \"$@\"");
            if (fFull) {
                // Fill the volume to its last byte.
                int fd = open("/volume1/filler", O_WRONLY | O_CREAT, 0644);
                std::string block(4096, 'f');
                while (write(fd, block.data(), block.size()) > 0) {
                }
                while (write(fd, "f", 1) > 0) {
                }
                close(fd);
            }
            {
                std::optional<NoFork> noFork;
                if (c.fNoFork) {
                    noFork.emplace();
                    BODY_ASSERT(noFork->ok());
                }
                EXPECT_EQ(UPDTStageSystemFiles(&info, c.fExtract), UPDT_ERR_STAGE_ARCHIVE);
            }
            char szCwd[512];
            EXPECT_STREQ(getcwd(szCwd, sizeof(szCwd)), spec.dir.c_str());
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
            EXPECT_EQ(bed::slurp(spec.dir + "/hda1.tgz"), archive);
            EXPECT_TRUE(Exists(spec.dir + "/packages"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_TRUE(Logged(r, "Failed to write checksum of /volume1/"));
        const std::string why = c.why ? c.why : c.fFull ? "writing unequal bytes to file" : "cksum popen failed!";
        EXPECT_TRUE(Logged(r, why)) << why;
        EXPECT_EQ(Logged(r, "writing unequal bytes to file"), why == "writing unequal bytes to file");
        EXPECT_EQ(Logged(r, "cksum popen failed!"), why == "cksum popen failed!");
        EXPECT_FALSE(Logged(r, "Failed to chdir back"));
    }
}

// cksum's output is read to its last line, which is used as it is when no
// newline ends it: the line verifies.
TEST(Stage, ChecksumLineFromTheToolsLastLine)
{
    REQUIRE_BED();
    for (const char *szWrap : {"echo 'a line before'; exec \"$kept\" \"$@\"",
                               "printf %s \"$(\"$kept\" \"$@\")\""}) {
        SCOPED_TRACE(szWrap);
        PatchSpec spec;
        const std::string script = szWrap;
        bed::Run r = bed::run(ArchiveDevice(spec), [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            Wrap(CKSUM_TOOL, script);
            EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
            Unwrap(CKSUM_TOOL); // the verifier's own
            EXPECT_EQ(SortedLines(bed::slurp("/volume1/" CKSUM_FILE_NAME)).size(), 1u);
            EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
    }
}

// A directory gone before the checksum line is written, the run's current
// one (the patch's files have absolute paths) or the volume's (with the
// extracted archive in it): the line cannot be written, which fails the
// step, and says why.
TEST(Stage, DirectoryGoneBeforeTheChecksumLine)
{
    REQUIRE_BED();
    for (const bool fVolume : {false, true}) {
        SCOPED_TRACE(fVolume ? "the volume's" : "the current one");
        PatchSpec spec;
        const std::string volume = fVolume ? "/volume1/v" : "/volume1";
        bed::Run r = bed::run(ArchiveDevice(spec), [=] {
            BODY_ASSERT(mkdir(volume.c_str(), 0755) == 0 || errno == EEXIST);
            UPDT_PATCH_INFO info = EnterPatch(spec.dir, volume);
            if (fVolume)
                Wrap("/usr/bin/xz", "\"$kept\" \"$@\"; s=$?; rm -rf " + volume + "; exit $s");
            else
                BODY_ASSERT(mkdir("/tmp/gone", 0755) == 0 && chdir("/tmp/gone") == 0 && rmdir("/tmp/gone") == 0);
            EXPECT_EQ(UPDTStageSystemFiles(&info, 1), UPDT_ERR_STAGE_ARCHIVE);
            EXPECT_FALSE(Exists(volume + "/" UPDT_STAGE_TAR));
            EXPECT_TRUE(Exists(spec.dir + "/hda1.tgz"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_TRUE(Logged(r, fVolume ? "Failed to chdir [No such file or directory]"
                                      : "Failed to getcwd [No such file or directory]"));
        EXPECT_TRUE(Logged(r, "Failed to write checksum of " + volume + "/" UPDT_STAGE_TAR " under " + volume));
    }
}

// The patch directory gone while the archive is summed in the volume: the
// run cannot get back into it, says so, and the step fails (26), whether
// the checksum tool then fails or not.
TEST(Stage, PatchDirectoryGoneWhileSumming)
{
    REQUIRE_BED();
    for (const bool fCksumFails : {true, false}) {
        SCOPED_TRACE(fCksumFails ? "cksum fails" : "cksum works");
        PatchSpec spec;
        bed::Run r = bed::run(ArchiveDevice(spec), [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            Wrap(CKSUM_TOOL, "mv '" + spec.dir + "' /volume1/gone\n" + (fCksumFails ? "exit 1" : "exec \"$kept\" \"$@\""));
            EXPECT_EQ(UPDTStageSystemFiles(&info, 1), UPDT_ERR_STAGE_ARCHIVE);
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_TRUE(Logged(r, "Failed to chdir back to " + spec.dir + " [No such file or directory]"));
        EXPECT_TRUE(Logged(r, "Failed to write checksum of /volume1/YarvUpgrade.tar under /volume1"));
    }
}

// A package move that fails is logged and the stage goes on: the run does
// not fail for it.
TEST(Stage, FailedPackageMoveIsOnlyLogged)
{
    REQUIRE_BED();
    PatchSpec spec;
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        Wrap("/bin/mv", "case \"$2\" in */packages) exit 1;; esac\nexec \"$kept\" \"$@\"");
        EXPECT_EQ(UPDTStageSystemFiles(&info, 1), 0);
        EXPECT_TRUE(Exists("packages"));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_INDEXDB));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_HDPACK));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_TRUE(Logged(r, "mv packages to /volume1/YarvUpgradePackages fail."));
}

// Stale targets of an earlier run go before this run stages its own: one
// archive only (the other form of it from an earlier run gone, whether this
// run moves or extracts), the packages not nested in the old directory. A
// target whose source the patch lacks is left alone.
TEST(Stage, StaleTargetsReplaced)
{
    REQUIRE_BED();
    for (const bool fMove : {true, false}) {
        SCOPED_TRACE(fMove ? "moved" : "extracted");
        const char *szStale = fMove ? "/volume1/" UPDT_STAGE_TAR : "/volume1/" UPDT_STAGE_TGZ;
        const char *szStaged = fMove ? "/volume1/" UPDT_STAGE_TGZ : "/volume1/" UPDT_STAGE_TAR;
        PatchSpec spec;
        spec.hdpack = false;
        bed::Device dev = ArchiveDevice(spec);
        dev.file(szStale, "old archive")
            .file("/volume1/" UPDT_STAGE_PACKAGES "/old.spk", "old")
            .file("/volume1/" UPDT_STAGE_INDEXDB, "old index")
            .file("/volume1/" UPDT_STAGE_HDPACK, "old hdpack");
        const std::string index = bed::patch_files(spec).at("indexdb.txz");
        bed::Run r = bed::run(dev, [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
            info.extractsize = 0;  // moved without -x
            EXPECT_EQ(UPDTStageSystemFiles(&info, fMove ? 0 : 1), 0);
            EXPECT_FALSE(Exists(szStale));
            EXPECT_TRUE(Exists(szStaged));
            EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/old.spk"));
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/packages"));
            EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
            EXPECT_EQ(bed::slurp("/volume1/" UPDT_STAGE_INDEXDB), index);
            EXPECT_EQ(bed::slurp("/volume1/" UPDT_STAGE_HDPACK), "old hdpack");
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
    }
}

// An archive of 1.5 GiB (sparse): every sampled position keeps size plus
// position within 31 bits, so the verifier accepts the line each time. One
// of 2 GiB is refused by the sampler and fails the step.
TEST(Stage, LargeArchiveLineVerifies)
{
    REQUIRE_BED();
    PatchSpec spec;
    spec.archive = false;
    spec.packages = spec.indexdb = spec.hdpack = false;
    bed::Device dev = ArchiveDevice(spec, 64 * 1024);
    bed::Run r = bed::run(dev, [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        for (int i = 0; i < 2; ++i) {
            int fd = open("hda1.tgz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            EXPECT_EQ(pwrite(fd, "xz", 2, (int64_t{3} << 29) - 2), 2);
            close(fd);
            info.extractsize = 0;
            EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
            std::istringstream line(bed::slurp("/volume1/checksum.yarv"));
            std::string crc, size, name;
            long long sample = 0;
            line >> crc >> size >> name >> sample;
            EXPECT_EQ(name, UPDT_STAGE_TGZ);
            EXPECT_GE(sample, int64_t{3} << 29);
            EXPECT_LE(sample, INT32_MAX);
            EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
            EXPECT_EQ(rename("/volume1/" UPDT_STAGE_TGZ, "hda1.tgz"), 0);
        }
        // 2 GiB: no line can hold its sample; the archive goes back.
        EXPECT_EQ(truncate("hda1.tgz", int64_t{1} << 31), 0);
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), UPDT_ERR_STAGE_ARCHIVE);
        struct stat st;
        EXPECT_EQ(stat("hda1.tgz", &st), 0);
        EXPECT_EQ(st.st_size, int64_t{1} << 31);
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_TRUE(Logged(r, "Failed to calculate checksum of /volume1/upd@te/hda1.tgz"));
}

// ---- Removal ----

// Everything staged goes, and nothing else; a name that is not there runs
// nothing, and one that cannot be removed is logged while the next ones
// still go.
TEST(Stage, RemoveUpgradeFiles)
{
    REQUIRE_BED();
    bed::Device full;
    full.file("/volume1/" UPDT_STAGE_TAR, "t")
        .file("/volume1/" UPDT_STAGE_TGZ, "g")
        .file("/volume1/" UPDT_STAGE_PACKAGES "/a/b.spk", "p")
        .file("/volume1/" UPDT_STAGE_INDEXDB, "i")
        .file("/volume1/" UPDT_STAGE_HDPACK, "h")
        .file("/volume1/checksum.yarv", "line\n")
        .file("/volume1/other", "o");
    bed::Run r = bed::run(full, [] {
        UPDTRemoveUpgradeFiles();
        for (const char *name :
             {UPDT_STAGE_TAR, UPDT_STAGE_TGZ, UPDT_STAGE_PACKAGES, UPDT_STAGE_INDEXDB, UPDT_STAGE_HDPACK})
            EXPECT_FALSE(Exists(std::string("/volume1/") + name)) << name;
        EXPECT_EQ(bed::slurp("/volume1/checksum.yarv"), "line\n");
        EXPECT_TRUE(Exists("/volume1/other"));
        // Now an empty volume: an rm that would fail is never run.
        Wrap("/bin/rm", "exit 1");
        UPDTRemoveUpgradeFiles();

        BODY_ASSERT(mkdir("/volume1/" UPDT_STAGE_TAR, 0755) == 0);
        BODY_ASSERT(mkdir("/volume1/" UPDT_STAGE_PACKAGES, 0755) == 0);
        std::ofstream("/volume1/" UPDT_STAGE_TGZ) << "g";
        std::ofstream("/volume1/" UPDT_STAGE_HDPACK) << "h";
        UPDTRemoveUpgradeFiles();
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_TAR));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_HDPACK));
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    const std::vector<std::string> msgs = MessagesOf(r, kSource);
    ASSERT_EQ(msgs.size(), 2u) << testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0], "unlink /volume1/" UPDT_STAGE_TAR " fail [Is a directory]");
    EXPECT_EQ(msgs[1].rfind("remove /volume1/" UPDT_STAGE_PACKAGES " fail [", 0), 0u) << msgs[1];
}

} // namespace
