// The built updater runs a whole update in the bed, from a patch that the
// case builds, on each boot layout: the clean run, a failure at each stage
// with what it leaves behind, and the run's options.
#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/update_bed.h"

namespace {

using updt_test::BootLayout;
using bed::new_image;
using bed::old_image;
using bed::PatchSpec;
using updt_test::UpdateBed;
using Strings = std::vector<std::string>;

const std::string kPatch = bed::kPatchDir;

enum class Boot { New, NewOldSums, Old };
enum class Flash { New, Old };
// Leftover: what an earlier run staged is still there.
enum class Staged { No, Yes, Leftover };

struct Row {
    std::string name;
    std::function<void(UpdateBed &)> setup;
    Strings options;
    int status;
    std::string final;
    // "X:*" stands for any run of records with the letter X (the flash
    // engine's and the extraction's own values).
    Strings progress;
    Strings logs;       // each in some syslog line
    Boot boot;          // what the boot partition holds (USB boot, eMMC)
    bool bootBackup;    // yarvb@ckup holds the old boot files
    Flash flash;        // eMMC, MTD
    Staged staged;      // the system files on the volume
    bool migrated;      // the System Migration copy
    bool dumps;         // b@ckup left in the patch directory
    Strings sys405;     // the arguments of the platform call, in order
    int ubootRuns;      // runs of uboot_do_upd.sh
    size_t sleeps;      // sleep() calls (the extraction's polls aside)
    // Argument 0 when it is not the patch's updater: "updater" is found
    // through PATH, a path names a link to the patch's updater.
    std::string argv0 = "";
    std::function<void(const bed::Run &)> check = nullptr;  // what else the row shows
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

bool Glob(const Strings &got, size_t i, const Strings &want, size_t j)
{
    if (j == want.size())
        return i == got.size();
    const std::string &w = want[j];
    if (w.size() == 3 && w.compare(1, 2, ":*") == 0) {
        for (size_t k = i;; ++k) {
            if (Glob(got, k, want, j + 1))
                return true;
            if (k == got.size() || got[k][0] != w[0])
                return false;
        }
    }
    return i < got.size() && got[i] == w && Glob(got, i + 1, want, j + 1);
}

std::string Join(const Strings &v)
{
    std::string s;
    for (const auto &x : v)
        s += x + " ";
    return s;
}

Strings Sorted(Strings v)
{
    std::sort(v.begin(), v.end());
    return v;
}

Strings Lines(const std::string &text)
{
    Strings out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The patch's updater started with that argument 0; under an emulator,
// argument 0 is given to it.
std::vector<std::string> CommandAs(const std::string &argv0)
{
    std::vector<std::string> words = bed::command_for({bed::updater_path()});
    if (words.size() == 1)
        return {argv0};
    words.back() = kPatch + "/updater";
    words.insert(words.end() - 1, {"-0", argv0});
    return words;
}

// A directory name too long for the patch directory's buffer.
const std::string kLongDir = "/volume1/" + std::string(200, 'd') + "/" + std::string(100, 'e');

void RunRow(BootLayout layout, const Row &row)
{
    REQUIRE_LOOP_BED();
    UpdateBed ub(layout, PatchSpec{});
    if (row.setup)
        row.setup(ub);
    bed::Device &dev = ub.Build();
    if (row.argv0 == "updater")
        dev.env("PATH", kPatch + ":/usr/sbin:/usr/bin:/sbin:/bin");
    else if (!row.argv0.empty())
        dev.symlink(row.argv0, kPatch + "/updater");
    const bed::Run r = bed::exec(dev, row.argv0.empty() ? ub.Command(row.options) : CommandAs(row.argv0));
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_TRUE(r.exited) << r.err;
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    ASSERT_TRUE(o.ok);

    EXPECT_EQ(r.exit_code, row.status) << r.err;
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.back(), row.final);
    EXPECT_EQ(r.read("/tmp/update.progress").substr(0, row.final.size() + 1), row.final + ":");
    EXPECT_TRUE(Glob(o.progress, 0, row.progress, 0)) << Join(o.progress);
    for (const auto &text : row.logs)
        EXPECT_TRUE(r.logged(text)) << text;
    const std::string updateLog = r.read("/var/log/yarvupdate.log");
    if (row.status == 0) {
        EXPECT_NE(updateLog.find("Congratulations!! The update has been completed!!"), std::string::npos);
    } else {
        const std::string closing = "Failed to accomplish the update! (errno = " + std::to_string(row.status) + ")";
        EXPECT_TRUE(r.logged(closing));
        EXPECT_NE(updateLog.find(closing), std::string::npos) << updateLog;
    }

    // The boot partition and its backups.
    const PatchSpec &spec = ub.spec;
    if (layout != BootLayout::Mtd) {
        const std::string dev_ = ub.BootDevice();
        const bool fNew = row.boot != Boot::Old;
        for (const auto &file : {std::make_pair("zImage", "zImage"), std::make_pair("rd.gz", "rd.bin"),
                                 std::make_pair("vendor", "vendor")})
            EXPECT_TRUE(r.device_read(dev_, std::string("/") + file.first) ==
                        (fNew ? new_image(file.second) : old_image(file.second)))
                << file.first << (fNew ? " is not the new one" : " is not the old one");
        // The install's lines are the patch's, in the order of the rows.
        std::string sums = bed::old_boot_checksum();
        if (row.boot == Boot::New) {
            sums.clear();
            for (const char *name : {"zImage", "rd.gz", "vendor"})
                sums += bed::patch_lines(spec, {name}).at(0) + "\n";
        }
        EXPECT_EQ(r.device_read(dev_, "/checksum.yarv"), sums);
        EXPECT_TRUE(r.read("/volume1/yarvb@ckup/zImage") == (row.bootBackup ? old_image("zImage") : ""));
        EXPECT_EQ(r.read("/volume1/yarvb@ckup/checksum.yarv"), row.bootBackup ? bed::old_boot_checksum() : "");
    }
    // The flash.
    if (layout != BootLayout::UsbBoot) {
        if (row.flash == Flash::Old) {
            EXPECT_TRUE(o.flash == ub.sim.flash) << "the flash is not the old one";
        } else {
            EXPECT_TRUE(o.device(1).substr(0, new_image("zImage").size()) == new_image("zImage"));
            EXPECT_TRUE(o.device(2).substr(0, new_image("rd.bin").size()) == new_image("rd.bin"));
            const bed::mtd::FisEntry kernel = bed::mtd::fis_entry_at(o.device(5), 1);
            EXPECT_EQ(kernel.name, "zImage");
            EXPECT_EQ(kernel.data_length, new_image("zImage").size());
            // The bootloader equals the patch's: neither erased nor written.
            EXPECT_EQ(o.ops_of("mtd0", "MEMERASE").size() + o.ops_of("mtd0", "write").size(), 0u);
            EXPECT_TRUE(o.device(0) == ub.sim.flash.substr(0, o.device(0).size()));
        }
    }
    // The staged system files.
    const std::string tar = r.read("/volume1/YarvUpgrade.tar");
    const bool fStaged = row.staged == Staged::Yes;
    if (row.staged == Staged::Leftover)
        EXPECT_EQ(tar, "earlier");
    else
        EXPECT_EQ(!tar.empty(), fStaged);
    EXPECT_EQ(r.exists("/volume1/YarvUpgradePackages/yox-pkg.spk"), fStaged);
    EXPECT_EQ(r.exists("/volume1/YarvUpgradeIndexdb.txz"), fStaged);
    EXPECT_EQ(r.exists("/volume1/YarvUpgradeYarvhdpackImg.txz"), fStaged);
    if (fStaged) {
        EXPECT_FALSE(r.exists(kPatch + "/packages"));
        const Strings sums = Lines(r.read("/volume1/checksum.yarv"));
        ASSERT_EQ(sums.size(), 1u);
        EXPECT_EQ(sums[0].rfind(bed::cksum_words(tar) + " YarvUpgrade.tar ", 0), 0u) << sums[0];
    }
    // The System Migration copy: exactly the copied files' lines.
    const std::string copy = r.device_read(ub.SystemDevice(), "/.yarv/patch/checksum.yarv");
    if (row.migrated) {
        EXPECT_EQ(Sorted(Lines(copy)), Sorted(bed::patch_lines(spec, bed::migrated_names(spec))));
        EXPECT_TRUE(r.device_read(ub.SystemDevice(), "/.yarv/patch/zImage") == new_image("zImage"));
        size_t cMounts = 0, cUmounts = 0;
        for (const auto &op : o.ops_of("mount", ""))
            cMounts += !op.args.empty() && op.args[0].find(" /tmpRoot ") != std::string::npos;
        for (const auto &op : o.ops_of("umount", ""))
            cUmounts += !op.args.empty() && op.args[0].find("/tmpRoot") != std::string::npos;
        EXPECT_EQ(cMounts, cUmounts) << "/tmpRoot is left mounted";
    } else {
        EXPECT_EQ(copy, "");
    }
    EXPECT_EQ(r.exists(kPatch + "/b@ckup"), row.dumps);

    Strings calls;
    for (const auto &op : o.ops_of("sys405", ""))
        calls.push_back(op.req);
    EXPECT_EQ(calls, row.sys405);
    EXPECT_EQ(r.read("/tmp/uboot_do_upd.runs"), row.ubootRuns ? kPatch + "\n" : "");
    EXPECT_EQ(std::count(o.sleeps.begin(), o.sleeps.end(), 5u), static_cast<long>(row.sleeps));
    if (row.check)
        row.check(r);
}

// The ramdisk's partition refuses the writes of all three attempts.
void FailWrites(UpdateBed &ub, uint64_t count)
{
    for (uint64_t n = 1; n <= count; ++n)
        ub.sim.fail(2, "write", n, EIO);
}

// Package services whose custom list carries the upgrade mark: beside
// another entry, as the only entry, and from the override layer; and a
// service that is no package.
const char *const kRuntime = "/run/yarvservice/service/";

void UpgradeMarks(UpdateBed &ub)
{
    const std::string base = "/usr/yarv/etc/yarvservice.d/";
    const std::string valid = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, )";
    ub.dev.file(base + "pkg-a.cfg", valid + R"("is_package": "yes", "custom": ["yox-upgrade", "keep"]})")
        .file(base + "pkg-b.cfg", valid + R"("is_package": "yes", "custom": ["yox-upgrade"]})")
        .file(base + "pkg-c.cfg", valid + R"("is_package": "yes"})")
        .file("/usr/yarv/etc/yarvservice.override/pkg-c.cfg", R"({"custom": ["yox-upgrade"]})")
        .file(base + "svc-d.cfg", valid + R"("custom": ["yox-upgrade"]})");
}

void MarksGone(const bed::Run &r)
{
    const std::string a = r.read(std::string(kRuntime) + "pkg-a.cfg");
    EXPECT_NE(a.find("\"keep\""), std::string::npos) << a;
    for (const char *service : {"pkg-a.cfg", "pkg-b.cfg", "pkg-c.cfg"}) {
        const std::string runtime = r.read(std::string(kRuntime) + service);
        EXPECT_NE(runtime.find("\"custom\""), std::string::npos) << service << ": " << runtime;
        EXPECT_EQ(runtime.find("yox-upgrade"), std::string::npos) << service << ": " << runtime;
    }
    EXPECT_FALSE(r.exists(std::string(kRuntime) + "svc-d.cfg"));
}

void MarksKept(const bed::Run &r)
{
    for (const char *service : {"pkg-a.cfg", "pkg-b.cfg", "pkg-c.cfg", "svc-d.cfg"})
        EXPECT_FALSE(r.exists(std::string(kRuntime) + service)) << service;
}

// Progress of the stages that follow the flash stage.
const Strings kStaged = {"C:0", "C:*", "C:70", "C:100"};
const Strings kNotStaged = {"C:0", "C:100"};

Strings Seq(std::initializer_list<Strings> parts)
{
    Strings all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Strings kUsbFlash = {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100"};
const Strings kCongrats = {"Congratulations!! The update has been completed!!"};

std::vector<Row> UsbRows()
{
    const Strings ok = {"R:0", "R:0"};
    return {
        {"Clean", nullptr, {}, 0, "R:0", Seq({kUsbFlash, kStaged, ok}),
         {"The YarvBoot partitions exist.", "==== Finish flash update ====", "==== Finish updater post-action ====",
          kCongrats[0]},
         Boot::New, true, Flash::New, Staged::Yes, true, false, {"1", "0"}, 1, 1},
        {"EndLetterS", nullptr, {"-s"}, 0, "S:0", Seq({kUsbFlash, kStaged, {"S:0", "S:0"}}), kCongrats, Boot::New,
         true, Flash::New, Staged::Yes, true, false, {"1", "0"}, 1, 1},
        {"AnalysisRejects",
         [](UpdateBed &ub) {
             ub.spec.unique = "yox_other";
             ub.dev.file("/volume1/YarvUpgrade.tar", "earlier").file(kPatch + "/b@ckup/mtd_zImage", "x");
             UpgradeMarks(ub);
         },
         {}, 12, "A:-12", {"A:-12"}, {"fail to analyze, error = 12", "No need to reset reason for v.7300 "},
         Boot::Old, false, Flash::Old, Staged::Leftover, false, true, {"0"}, 0, 0, "", MarksKept},
        {"MtdBufferRefused", [](UpdateBed &ub) { ub.sim.syscall405(1, EPERM); }, {}, 23, "A:-23", {"A:10", "A:-23"},
         {"fail to malloc mtd driver buffer, error = 1"}, Boot::Old, false, Flash::Old, Staged::No, false, false,
         {"1", "0"}, 0, 0},
        {"FifthVerificationFails", [](UpdateBed &ub) { ub.spec.wrong_line = "zImage"; }, {}, 21, "P:-21",
         {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:60", "P:60", "P:60", "P:-21"},
         {"failed to verify images, retry 0", "failed to verify images, retry 4"}, Boot::Old, true, Flash::Old, Staged::No,
         false, false, {"1", "0"}, 1, 5},
        {"SystemArchiveFails", [](UpdateBed &ub) { ub.spec.corrupt_archive = true; }, {}, 26, "C:-26",
         Seq({kUsbFlash, {"C:0", "C:*", "C:-26"}}), {"Fail to move/extract hda1 and packages!!"}, Boot::Old, true,
         Flash::Old, Staged::No, true, false, {"1", "0"}, 1, 1},
        {"DualHeadMigrationFails",
         [](UpdateBed &ub) {
             ub.dual_head = true;
             ub.spec.no_line = "uboot_do_upd.sh";
         },
         {}, 61, "C:-61", Seq({kUsbFlash, {"C:0", "C:-61"}}), {"Failed to backup image"}, Boot::Old, true, Flash::Old,
         Staged::No, false, false, {"1", "0"}, 1, 1},
        {"Group", nullptr, {"-g"}, 0, "R:0", Seq({kUsbFlash, kNotStaged, ok}), kCongrats, Boot::New, false,
         Flash::New, Staged::No, false, false, {"1", "0"}, 1, 1},
        // The one case that keeps the real five-second pause.
        {"GroupVerificationFailsOnce",
         [](UpdateBed &ub) {
             ub.spec.wrong_line = "vendor";
             ub.fast_sleep = false;
         },
         {"-g"}, 21, "P:-21", {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:-21"},
         {"failed to verify images, retry 0"}, Boot::New, false, Flash::Old, Staged::No, false, false, {"1", "0"}, 1, 1},
        {"Small", nullptr, {"-r", "/volume1"}, 0, "R:0", Seq({kUsbFlash, kNotStaged, ok}), kCongrats,
         Boot::NewOldSums, true, Flash::New, Staged::No, false, false, {"1", "0"}, 1, 0},
        {"SmallOtherPlatform", [](UpdateBed &ub) { ub.spec.unique = "yox_other"; }, {"-r", "/volume1"}, 12, "A:-12",
         {"A:-12"}, {"Org Unique = [yox_arm_ds1], New Unique=[yox_other]", "fail to analyze smallupdate Unique"},
         Boot::Old, false, Flash::Old, Staged::No, false, false, {"0"}, 0, 0},
        {"SmallGroup", nullptr, {"-r", "/volume1", "-g"}, 0, "R:0", Seq({kUsbFlash, kNotStaged, ok}), kCongrats,
         Boot::NewOldSums, false, Flash::New, Staged::No, false, false, {"1", "0"}, 1, 0},
        {"NoFlashUpdate", [](UpdateBed &ub) { ub.spec.noflashupdate = true; }, {}, 0, "R:0", Seq({kStaged, ok}),
         {"==== Skip flash update ===="}, Boot::Old, false, Flash::Old, Staged::Yes, true, false, {"0"}, 0, 0},
        {"BareArgumentZero", nullptr, {}, 0, "R:0", Seq({kUsbFlash, kStaged, ok}), kCongrats, Boot::New, true,
         Flash::New, Staged::Yes, true, false, {"1", "0"}, 1, 1, "updater"},
        // Refused, never cut to another directory.
        {"ArgumentZeroTooLong", nullptr, {}, 3, "A:-3", {"A:-3"}, {"fail to chdir, errno = 36"}, Boot::Old, false,
         Flash::Old, Staged::No, false, false, {"0"}, 0, 0, kLongDir + "/updater"},
    };
}

class UsbBootRun : public testing::TestWithParam<Row> {};
TEST_P(UsbBootRun, EndsAsTheRowSays) { RunRow(BootLayout::UsbBoot, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, UsbBootRun, testing::ValuesIn(UsbRows()), updt_test::CaseName<Row>);

const Strings kEmmcFlash = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50",
                            "P:60", "P:70", "P:*",  "P:80", "P:*",  "P:100"};

std::vector<Row> EmmcRows()
{
    const Strings ok = {"R:0", "R:0"};
    return {
        {"Clean", nullptr, {}, 0, "R:0", Seq({kEmmcFlash, kStaged, ok}),
         {"The Emmc exist.", "This is junior, gszDevMtdPartition=[/dev/mtd5]", "number of partitions = [6]",
          kCongrats[0]},
         Boot::New, true, Flash::New, Staged::Yes, true, false, {"1", "0"}, 1, 0},
        {"VerificationFails", [](UpdateBed &ub) { ub.spec.wrong_line = "rd.gz"; }, {}, 21, "P:-21",
         {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:-21"}, {"failed to verify images"}, Boot::Old, true,
         Flash::Old, Staged::No, false, false, {"1", "0"}, 1, 0},
        {"FlashWriteFails", [](UpdateBed &ub) { FailWrites(ub, 3); },
         {}, 20, "P:-20",
         {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70", "P:*", "P:80", "P:*", "P:-20"},
         {"fail to patch new binaries!!"}, Boot::Old, true, Flash::Old, Staged::No, false, false, {"1", "0"}, 1, 0},
        // The volume has no room for the dumps of the flash.
        {"BackupOfTheFlashFails", [](UpdateBed &ub) { ub.volume_kb = 6 * 1024; }, {}, 15, "P:-15",
         {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70", "P:*", "P:-15"},
         {"fail to backup old patch info "}, Boot::Old, true, Flash::Old, Staged::No, false, true, {"1", "0"}, 1, 0},
        {"SystemArchiveFails", [](UpdateBed &ub) { ub.spec.corrupt_archive = true; }, {}, 26, "C:-26",
         Seq({kEmmcFlash, {"C:0", "C:*", "C:-26"}}), {"Fail to move/extract hda1 and packages!!"}, Boot::Old, true,
         Flash::Old, Staged::No, true, false, {"1", "0"}, 1, 0},
        {"DualHeadMigrationFails",
         [](UpdateBed &ub) {
             ub.dual_head = true;
             ub.spec.no_line = "VERSION";
         },
         {}, 61, "C:-61", Seq({kEmmcFlash, {"C:0", "C:-61"}}), {"Failed to backup image"}, Boot::Old, true,
         Flash::Old, Staged::No, false, false, {"1", "0"}, 1, 0},
        // A small update keeps the old checksum.yarv: it is not verified.
        {"Small", nullptr, {"-r", "/volume1"}, 0, "R:0", Seq({kEmmcFlash, kNotStaged, ok}), kCongrats,
         Boot::NewOldSums, true, Flash::New, Staged::No, false, false, {"1", "0"}, 1, 0},
        {"Group", nullptr, {"-g"}, 0, "R:0",
         {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70", "P:80", "P:*", "P:100", "C:0",
          "C:100", "R:0", "R:0"},
         kCongrats, Boot::New, false, Flash::New, Staged::No, false, false, {"1", "0"}, 1, 0},
        {"BootDirectoryCannotBeMade", [](UpdateBed &ub) { ub.dev.file("/tmp/bootmnt", "in the way"); }, {}, 21,
         "P:-21", {"A:10", "P:0", "P:-21"}, {"Fail to make directory [/tmp/bootmnt]"}, Boot::Old, false,
         Flash::Old, Staged::No, false, false, {"1", "0"}, 1, 0},
    };
}

class EmmcRun : public testing::TestWithParam<Row> {};
TEST_P(EmmcRun, EndsAsTheRowSays) { RunRow(BootLayout::Emmc, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, EmmcRun, testing::ValuesIn(EmmcRows()), updt_test::CaseName<Row>);

const Strings kMtdFlash = {"A:10", "P:0", "P:10", "P:20", "P:*", "P:60", "P:*", "P:100"};

std::vector<Row> MtdRows()
{
    const Strings ok = {"R:0", "R:0"};
    const Strings failedWrite = {"A:10", "P:0", "P:10", "P:20", "P:*", "P:60", "P:*", "P:-20"};
    return {
        {"Clean", nullptr, {}, 0, "R:0", Seq({kMtdFlash, kStaged, ok}),
         {"This is junior, gszDevMtdPartition=[/dev/mtd5]", "[zImage]  0xF8040000  0x00200000  0x",
          "Skipping RedBoot.msys due to the checksum matches", kCongrats[0]},
         Boot::Old, false, Flash::New, Staged::Yes, true, false, {"1", "0"}, 1, 0},
        {"FlashWriteFails",
         [](UpdateBed &ub) { FailWrites(ub, 3); },
         {}, 20, "P:-20", failedWrite, {"fail to patch new binaries!!"}, Boot::Old, false, Flash::Old, Staged::No, false,
         false, {"1", "0"}, 1, 0},
        // Every FIS request fails: the kernel's entry in the update, its
        // entry again in the rollback. The dumps are kept.
        {"RollbackFails",
         [](UpdateBed &ub) {
             for (uint64_t n = 1; n <= 12; ++n)
                 ub.sim.fail(5, "FIS_ENTRY_MOD", n, EIO);
         },
         {}, 20, "P:-20", failedWrite, {"UPDTRollBack() fail", "keep /volume1/upd@te/b@ckup"}, Boot::Old, false,
         Flash::Old, Staged::No, false, true, {"1", "0"}, 1, 0},
        {"SystemArchiveFails", [](UpdateBed &ub) { ub.spec.corrupt_archive = true; }, {}, 26, "C:-26",
         Seq({kMtdFlash, {"C:0", "C:*", "C:-26"}}), {"Fail to move/extract hda1 and packages!!"}, Boot::Old, false,
         Flash::Old, Staged::No, true, false, {"1", "0"}, 1, 0},
        {"EmptyFisDirectory",
         [](UpdateBed &ub) { ub.sim.put_dev(5, std::string(0x20000, '\xFF')); }, {}, 18, "P:-18",
         {"A:10", "P:0", "P:-18"}, {"fail to get partition info"}, Boot::Old, false, Flash::Old, Staged::No, false, false,
         {"1", "0"}, 1, 0},
        {"KernelWithoutTheCall", [](UpdateBed &ub) { ub.sim.syscall405(1, ENOSYS).syscall405(0, ENOSYS); }, {}, 0,
         "R:0", Seq({kMtdFlash, kStaged, ok}), {"fail to malloc mtd driver buffer, error = 38"}, Boot::Old, false,
         Flash::New, Staged::Yes, true, false, {"1", "0"}, 1, 0},
        {"ReleaseFailsAfterSuccess", [](UpdateBed &ub) { ub.sim.syscall405(0, EBUSY); }, {}, 23, "R:-23",
         Seq({kMtdFlash, kStaged, {"R:0", "R:-23"}}), kCongrats, Boot::Old, false, Flash::New, Staged::Yes, true, false,
         {"1", "0"}, 1, 0},
        {"Build7135Tail",
         [](UpdateBed &ub) {
             ub.system_build = "7135";
             ub.spec.unique = "yox_other";
             UpgradeMarks(ub);
         },
         {}, 12, "A:-12", {"A:-12"}, {"Start reset reason for v.7135 "}, Boot::Old, false, Flash::Old, Staged::No,
         false, false, {"0"}, 0, 0, "", MarksGone},
    };
}

class MtdRun : public testing::TestWithParam<Row> {};
TEST_P(MtdRun, EndsAsTheRowSays) { RunRow(BootLayout::Mtd, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, MtdRun, testing::ValuesIn(MtdRows()), updt_test::CaseName<Row>);

} // namespace
