// The system-file stage in the bed: the System Migration copy on a real
// ext2 system partition, the archive extracted by the real xz or moved,
// its checksum line checked by the verifier, the package moves, and what a
// failure leaves on the volume.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Logged(const bed::Run &r, const std::string &text)
{
    const auto msgs = MessagesOf(r, kSource);
    return std::any_of(msgs.begin(), msgs.end(), [&](const std::string &m) { return m.find(text) != std::string::npos; });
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
    std::istringstream in(Slurp("/proc/mounts"));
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
        EXPECT_EQ(SortedLines(Slurp(UPDT_STAGE_MIGRATION_DIR "/checksum.yarv")), SortedLines([&] {
                      std::string s;
                      for (const auto &l : lines)
                          s += l + "\n";
                      return s;
                  }()));
        EXPECT_EQ(YARVCksumVerify(UPDT_STAGE_MIGRATION_DIR), 0);
        EXPECT_EQ(system("umount /tmpRoot"), 0);

        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_TAR));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
        EXPECT_EQ(SortedLines(Slurp("/volume1/checksum.yarv")).size(), 1u);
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

// The copy fails at the third file (the partition runs full): later files
// are not copied and no checksum.yarv is written; a dual-head model ends
// with 61 and stages nothing, another model stages the archive.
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
        EXPECT_TRUE(Logged(r, "fail to backup image files."));
        EXPECT_TRUE(Logged(r, "fail to back up image to /tmpRoot/.yarv/patch"));
        EXPECT_EQ(Logged(r, "Failed to backup image"), fDualHead);
    }
}

// The lines of a copied file are the lines whose name field is that name
// exactly: no "#" line, no "packages/Version.spk" for VERSION, no line of
// another file that holds the name; a name with shell characters runs
// nothing. A file without any line fails the copy as grep's status 1 did.
TEST(Stage, CopiedFileLinesAreExactMatches)
{
    REQUIRE_LOOP_BED();
    PatchSpec spec;
    const std::string odd = "v;touch${IFS}pwned;'x";
    spec.extra[odd] = "shell characters\n";
    UpdateBed ub(BootLayout::UsbBoot, spec);
    ub.dual_head = true;
    const std::vector<std::string> lines = bed::patch_lines(spec, bed::migrated_names(spec));
    const std::string dir = spec.dir;
    bed::Run r = bed::run(ub.Build(), [=] {
        UPDT_PATCH_INFO info = EnterPatch(dir);
        {
            std::ofstream sums("checksum.yarv", std::ios::app);
            sums << "1 2 packages/Version.spk 3 4\n"
                 << "#Yarvcksum 1 VERSION 2 3\n"
                 << "5 6 VERSION.old 7 8\n"
                 << "9 10 version 11 12\n";
        }
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_FALSE(Exists("pwned"));
        EXPECT_EQ(system("mount /dev/md0 /tmpRoot"), 0);
        std::string want;
        for (const auto &l : lines)
            want += l + "\n";
        EXPECT_EQ(SortedLines(Slurp(UPDT_STAGE_MIGRATION_DIR "/checksum.yarv")), SortedLines(want));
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
};

constexpr int64_t kUnused = 0;

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class StageChoice : public testing::TestWithParam<ChoiceCase> {};

// -x; need + 10239 KB against the free KB (moves at equality, extracts
// with one KB more free); no need at all; a volume that statfs refuses.
TEST_P(StageChoice, ExtractsOrMoves)
{
    REQUIRE_BED();
    const ChoiceCase c = GetParam();
    PatchSpec spec;
    bed::Run r = bed::run(ArchiveDevice(spec), [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir, c.volume);
        info.extractsize = c.extract;
        info.packageextractsize = c.package;
        info.indexdbextractsize = kUnused;
        info.yarvhdpackimgextractsize = kUnused;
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
                    ChoiceCase{"NoNeedMoves", 0, 0, 0, false, "/volume1", false, 0, "Bad parameters 0"},
                    ChoiceCase{"NegativeNeedMoves", 0, -5, 3, false, "/volume1", false, 0, "Bad parameters -2"},
                    ChoiceCase{"FailedStatfsMoves", 0, 2048, 0, false, "/volume9", false,
                               UPDT_ERR_STAGE_ARCHIVE, "Failed to statfs /volume9 [No such file or directory]"}),
    updt_test::CaseName<ChoiceCase>);

// An extraction that fails (xz ends with an error, or the extraction child
// is killed): 26, nothing staged, no YarvUpgrade.tar, no C:70. With
// extractsize 0 the extraction's records are all 0 (no division).
TEST(Stage, ExtractionFailsAndZeroSize)
{
    REQUIRE_BED();
    // Kills the stage's extraction child: the first ancestor that is no shell.
    const char *const kKillerXz =
        "#!/bin/sh\np=$PPID\nwhile [ \"$(cat /proc/$p/comm)\" = sh ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done\n"
        "kill -9 $p\nsleep 5\n";
    for (bool fKilled : {false, true}) {
        SCOPED_TRACE(fKilled ? "child killed" : "xz fails");
        PatchSpec spec;
        spec.corrupt_archive = !fKilled;
        bed::Device dev = ArchiveDevice(spec);
        if (fKilled)
            dev.file("/usr/bin/xz", kKillerXz, 0755);
        bed::Run r = bed::run(dev, [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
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
                  !fKilled);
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

// The checksum line fails the step (26) when cksum fails or prints nothing,
// and when the volume is full; a moved archive goes back to hda1.tgz first,
// so the removal of the staged files never takes the only copy, and the
// run is back in the patch directory.
TEST(Stage, ChecksumLineFailures)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        int fExtract;
        const char *arg;  // the stand-in's trigger
        int status;
        bool fFull;
    };
    const Case cases[] = {
        {"cksum fails after extraction", 1, UPDT_STAGE_TAR, 3, false},
        {"cksum prints nothing after a move", 0, UPDT_STAGE_TGZ, 0, false},
        {"full volume after a move", 0, nullptr, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PatchSpec spec;
        spec.extractsize = "0";
        bed::Device dev = ArchiveDevice(spec, 40 * 1024);
        if (c.arg != nullptr)
            dev.standin_fail_on_arg("cksum", c.arg, c.status);
        const std::string archive = bed::patch_files(spec).at("hda1.tgz");
        const bool fFull = c.fFull;
        bed::Run r = bed::run(dev, [=] {
            UPDT_PATCH_INFO info = EnterPatch(spec.dir);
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
            EXPECT_EQ(UPDTStageSystemFiles(&info, c.fExtract), UPDT_ERR_STAGE_ARCHIVE);
            char szCwd[512];
            EXPECT_STREQ(getcwd(szCwd, sizeof(szCwd)), spec.dir.c_str());
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
            EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TGZ));
            EXPECT_EQ(Slurp(spec.dir + "/hda1.tgz"), archive);
            EXPECT_TRUE(Exists(spec.dir + "/packages"));
            return 0;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        EXPECT_TRUE(Logged(r, "Failed to write checksum of /volume1/"));
        if (c.fFull) {
            EXPECT_TRUE(Logged(r, "writing unequal bytes to file"));
        }
    }
}

// Stale targets of an earlier run go before this run stages its own: one
// archive only, the packages not nested in the old directory. A target
// whose source the patch lacks is left alone.
TEST(Stage, StaleTargetsReplaced)
{
    REQUIRE_BED();
    PatchSpec spec;
    spec.hdpack = false;
    bed::Device dev = ArchiveDevice(spec);
    dev.file("/volume1/" UPDT_STAGE_TAR, "old tar")
        .file("/volume1/" UPDT_STAGE_PACKAGES "/old.spk", "old")
        .file("/volume1/" UPDT_STAGE_INDEXDB, "old index")
        .file("/volume1/" UPDT_STAGE_HDPACK, "old hdpack");
    const std::string index = bed::patch_files(spec).at("indexdb.txz");
    bed::Run r = bed::run(dev, [=] {
        UPDT_PATCH_INFO info = EnterPatch(spec.dir);
        info.extractsize = 0;  // moved
        EXPECT_EQ(UPDTStageSystemFiles(&info, 0), 0);
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_TAR));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_TGZ));
        EXPECT_EQ(YARVCksumVerify("/volume1"), 0);
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/old.spk"));
        EXPECT_FALSE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/packages"));
        EXPECT_TRUE(Exists("/volume1/" UPDT_STAGE_PACKAGES "/yox-pkg.spk"));
        EXPECT_EQ(Slurp("/volume1/" UPDT_STAGE_INDEXDB), index);
        EXPECT_EQ(Slurp("/volume1/" UPDT_STAGE_HDPACK), "old hdpack");
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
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
            std::istringstream line(Slurp("/volume1/checksum.yarv"));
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
}

// ---- Removal ----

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
        EXPECT_EQ(Slurp("/volume1/checksum.yarv"), "line\n");
        EXPECT_TRUE(Exists("/volume1/other"));
        UPDTRemoveUpgradeFiles();  // now an empty volume
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    EXPECT_TRUE(MessagesOf(r, kSource).empty());
}

} // namespace
