// The built updater runs a whole update in the bed, from a patch that the
// case builds, on each boot layout: the clean run, a failure at each stage
// with what it leaves behind, and the run's options.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "support/update_bed.h"

namespace {

using updt_test::BootLayout;
using updt_test::FlashRecord;
using updt_test::FlashRecords;
using updt_test::FlashStep;
using updt_test::kEndRecords;
using updt_test::kFlashCheck;
using updt_test::kNotStagedRecords;
using updt_test::kStagedRecords;
using updt_test::Records;
namespace logs = updt_test::logs;
using bed::new_image;
using bed::old_image;
using bed::PatchSpec;
using updt_test::UpdateBed;
using Strings = std::vector<std::string>;

const std::string kPatch = bed::kPatchDir;

enum class Boot { New, NewOldSums, Old };
// Changed: written and not rolled back, so neither old nor wholly new.
enum class Flash { New, Old, Changed };
// Leftover: what an earlier run staged is still there.
enum class Staged { No, Yes, Leftover };

// One update run: what the case changes before Build(), the options, and
// what the run must show. Every field is checked on every row; a field the
// row leaves alone expects what a run shows that left the device as it was
// (a clean exit, nothing new on the boot partition or flash, nothing
// staged, the platform call's "1" and "0").
//
//   Row("FlashWriteFails")
//       .Setup([](UpdateBed &ub) { FailWrites(ub, 3); })
//       .Ends(20, "P:-20").Progress(FailsAt(BootLayout::Emmc, FlashStep::FisWrite, "P:-20"))
//       .Logs({logs::kFlashWriteFails}).BootBackedUp().UbootRuns(1)
struct Row {
    explicit Row(std::string n) : name(std::move(n)) {}

    // Changes to the bed (its patch spec, flash faults, device steps); the
    // case's own device steps apply after the patch files.
    Row &Setup(std::function<void(UpdateBed &)> f) { return Set(setup, std::move(f)); }
    Row &Options(Strings v) { return Set(options, std::move(v)); }
    // A shell line run in the device just before the updater starts ("/bin/mount
    // ..."); the run does not start when it fails.
    Row &Before(std::string shell) { return Set(before, std::move(shell)); }
    // The exit status and the last progress record.
    Row &Ends(int code, std::string last)
    {
        status = code;
        return Set(final, std::move(last));
    }
    // Every progress record in order; "X:*" stands for any run of records
    // with the letter X (the flash engine's and the extraction's own values).
    Row &Progress(Strings v) { return Set(progress, std::move(v)); }
    Row &Logs(Strings v) { return Set(logs, std::move(v)); }  // each in some syslog line
    Row &BootHolds(Boot b) { return Set(boot, b); }          // the boot partition (USB boot, eMMC)
    Row &BootBackedUp() { return Set(bootBackup, true); }     // yarvb@ckup holds the old boot files
    Row &FlashHolds(Flash f) { return Set(flash, f); }       // eMMC, MTD
    Row &StagedFiles(Staged v) { return Set(staged, v); }    // the system files on the volume
    Row &Migrated() { return Set(migrated, true); }          // the System Migration copy
    Row &DumpsKept() { return Set(dumps, true); }            // b@ckup left in the patch directory
    Row &InstallUnconfirmed() { return Set(installMark, true); }  // the mark of an install neither verified nor undone
    Row &Sys405(Strings v) { return Set(sys405, std::move(v)); }  // the platform call's arguments, in order
    Row &UbootRuns(int n) { return Set(ubootRuns, n); }      // runs of uboot_do_upd.sh
    Row &Sleeps(size_t n) { return Set(sleeps, n); }         // sleep(5) calls
    // Mounts of /tmp/bootmnt that no unmount of their own follows: refused
    // by the mount tool (the row's standin_fail), or taken away by the
    // unmount of the one above them.
    Row &UnmatchedMounts(size_t n) { return Set(unmatchedMounts, n); }
    // The start of what stays mounted on /tmp/bootmnt, as /proc/mounts has
    // it: the Before() line's own mount ("" by default: nothing).
    Row &LeftMounted(std::string v) { return Set(leftMounted, std::move(v)); }
    // Argument 0 when it is not the patch's updater: "updater" is found
    // through PATH, a path names a link to the patch's updater.
    Row &Argv0(std::string v) { return Set(argv0, std::move(v)); }
    Row &Check(std::function<void(const bed::Run &)> f) { return Set(check, std::move(f)); }  // what else the row shows

    std::string name;
    std::function<void(UpdateBed &)> setup;
    Strings options;
    std::string before;
    int status = 0;
    std::string final = "R:0";
    Strings progress;
    Strings logs;
    Boot boot = Boot::Old;
    bool bootBackup = false;
    Flash flash = Flash::Old;
    Staged staged = Staged::No;
    bool migrated = false;
    bool dumps = false;
    bool installMark = false;
    Strings sys405 = {"1", "0"};
    int ubootRuns = 0;
    size_t sleeps = 0;
    size_t unmatchedMounts = 0;
    std::string leftMounted;
    std::string argv0;
    std::function<void(const bed::Run &)> check;

private:
    template <typename T, typename V> Row &Set(T &field, V &&value)
    {
        field = std::forward<V>(value);
        return *this;
    }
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

// The patch's updater started with that argument 0 and the options; under
// an emulator, argument 0 is given to it. Made here, outside the device,
// since the shell around it is a program of this machine.
std::vector<std::string> CommandAs(const std::string &argv0, const Strings &options)
{
    std::vector<std::string> words = bed::command_for({bed::updater_path()});
    if (words.size() == 1) {
        words = {argv0};
    } else {
        words.back() = kPatch + "/updater";
        words.insert(words.end() - 1, {"-0", argv0});
    }
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

// What is mounted on /tmp/bootmnt once the updater has ended, as the
// device's mount table has it.
const char *const kBootMntLeft = "/run/bootmnt.left";

// The command in a shell that runs the row's Before() line first and
// writes kBootMntLeft after it.
std::vector<std::string> InShell(const std::string &before, const std::vector<std::string> &command)
{
    std::vector<std::string> words = {
        "/bin/sh", "-c",
        (before.empty() ? "" : "{ " + before + "; } || exit 125\n") + "\"$@\"\nrc=$?\n" +
            "/bin/grep ' /tmp/bootmnt ' /proc/mounts > " + kBootMntLeft + "\nexit $rc",
        "sh"};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

// The calls of the mount or umount tool that name /tmp/bootmnt.
size_t BootMntCalls(const bed::Run &r, const std::string &tool)
{
    size_t n = 0;
    for (const auto &call : r.calls_of(tool))
        n += std::find(call.argv.begin(), call.argv.end(), "/tmp/bootmnt") != call.argv.end();
    return n;
}

// The patch's uboot_do_upd.sh ran n times, each from the patch directory:
// each run appends that directory to the file as a line.
testing::AssertionResult UbootRan(const bed::Run &r, int n)
{
    std::string want;
    for (int i = 0; i < n; ++i)
        want += kPatch + "\n";
    const std::string runs = r.read("/tmp/uboot_do_upd.runs");
    if (runs == want)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "uboot_do_upd.sh ran " << std::count(runs.begin(), runs.end(), '\n')
                                       << " times, not " << n << ": \"" << runs << "\"";
}

// A directory whose name fits the patch directory's buffer, and one too
// long for it.
const std::string kDir245 = "/volume1/" + std::string(236, 'd');
const std::string kLongDir = "/volume1/" + std::string(200, 'd') + "/" + std::string(100, 'e');

void RunRow(BootLayout layout, const Row &row)
{
    SCOPED_TRACE("row " + row.name);
    REQUIRE_LOOP_BED();
    UpdateBed ub(layout, PatchSpec{});
    if (row.setup)
        row.setup(ub);
    bed::Device &dev = ub.Build();
    if (row.argv0 == "updater")
        dev.env("PATH", kPatch + ":/usr/sbin:/usr/bin:/sbin:/bin");
    else if (!row.argv0.empty())
        dev.symlink(row.argv0, kPatch + "/updater");
    const bed::Run r = bed::exec(
        dev, InShell(row.before, CommandAs(row.argv0.empty() ? ub.Command({}).front() : row.argv0, row.options)));
    // A boot partition on vfat skips on a kernel without it.
    REQUIRE_STARTED(r);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_NE(r.exit_code, 125) << "the row's Before() failed: " << r.err;
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    ASSERT_TRUE(o.ok);

    EXPECT_EQ(r.exit_code, row.status) << r.err;
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.back(), row.final);
    EXPECT_EQ(r.read("/tmp/update.progress").substr(0, row.final.size() + 1), row.final + ":");
    EXPECT_TRUE(Glob(o.progress, 0, row.progress, 0)) << "progress expected: " << Join(row.progress)
                                                      << "\nprogress observed: " << Join(o.progress);
    for (const auto &text : row.logs)
        EXPECT_TRUE(r.logged(text)) << text;
    // Failures of the clean-up and the rollback are logged only where the
    // row expects them.
    for (const std::string &failure : {logs::kRemoveFails, logs::kRollbackFails}) {
        if (std::none_of(row.logs.begin(), row.logs.end(),
                         [&failure](const std::string &t) { return t.find(failure) != std::string::npos; })) {
            EXPECT_FALSE(r.logged(failure)) << failure;
        }
    }
    const std::string updateLog = r.read("/var/log/yarvupdate.log");
    if (row.status == 0) {
        EXPECT_NE(updateLog.find(logs::kCongratulations), std::string::npos);
        EXPECT_FALSE(r.logged(logs::kFailed));
    } else {
        const std::string closing = logs::kFailed + std::to_string(row.status) + ")";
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
        // A group update on eMMC keeps its volume's files in /tmp: the
        // backup belongs there, and nowhere else.
        const bool fGroup = std::find(row.options.begin(), row.options.end(), "-g") != row.options.end();
        const std::string backupAt = layout == BootLayout::Emmc && fGroup ? "/tmp" : "/volume1";
        for (const std::string at : {"/volume1", "/tmp"}) {
            const bool fHere = row.bootBackup && at == backupAt;
            EXPECT_TRUE(r.read(at + "/yarvb@ckup/zImage") == (fHere ? old_image("zImage") : "")) << at;
            EXPECT_EQ(r.read(at + "/yarvb@ckup/checksum.yarv"), fHere ? bed::old_boot_checksum() : "") << at;
        }
    }
    // The flash.
    if (layout != BootLayout::UsbBoot) {
        if (row.flash == Flash::Old) {
            EXPECT_TRUE(o.flash == ub.sim.flash) << "the flash is not the old one";
        } else if (row.flash == Flash::Changed) {
            EXPECT_FALSE(o.flash == ub.sim.flash) << "the flash is the old one";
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
    // An install is confirmed or undone, or never began; one that the run
    // could neither check nor undo keeps its mark for the next run.
    EXPECT_EQ(r.exists("/volume1/yarvb@ckup.installing"), row.installMark);
    // Whatever the run mounted on /tmp/bootmnt, or found there, it unmounted.
    const std::string left = r.read(kBootMntLeft);
    if (row.leftMounted.empty())
        EXPECT_EQ(left, "") << "left mounted on /tmp/bootmnt";
    else
        EXPECT_EQ(left.substr(0, row.leftMounted.size()), row.leftMounted) << left;
    EXPECT_EQ(BootMntCalls(r, "mount"), BootMntCalls(r, "umount") + row.unmatchedMounts)
        << "mounts and unmounts of /tmp/bootmnt";

    Strings calls;
    for (const auto &op : o.ops_of("sys405", ""))
        calls.push_back(op.req);
    EXPECT_EQ(calls, row.sys405);
    EXPECT_TRUE(UbootRan(r, row.ubootRuns));
    EXPECT_EQ(std::count(o.sleeps.begin(), o.sleeps.end(), 5u), static_cast<long>(row.sleeps));
    if (row.check)
        row.check(r);
}

// The records of a run that fails in that step of the flash stage.
Strings FailsAt(BootLayout layout, FlashStep step, const std::string &last)
{
    return Records({FlashRecords(layout, step), {last}});
}

// The ramdisk's partition refuses the writes of all three attempts.
void FailWrites(UpdateBed &ub, uint64_t count)
{
    for (uint64_t n = 1; n <= count; ++n)
        ub.sim.fail(2, "write", n, EIO);
}

// What an earlier run staged on the volume (Staged::Leftover).
void EarlierStaged(UpdateBed &ub)
{
    ub.dev.file("/volume1/YarvUpgrade.tar", "earlier");
}

// Dumps of an earlier run in b@ckup: a failure that leaves the dumps alone
// shows DumpsKept, one that removes them does not.
void EarlierDumps(UpdateBed &ub)
{
    ub.dev.file(kPatch + "/b@ckup/mtd_zImage", "x");
}

// Both of the above: what a failure puts back shows against them.
void EarlierLeftovers(UpdateBed &ub)
{
    EarlierStaged(ub);
    EarlierDumps(ub);
}

// The patch's checksum.yarv has no line for vendor: the install copies
// zImage and the ramdisk, then fails, and the backups go back; nothing
// else is touched.
Row InstallFails(BootLayout layout)
{
    return Row("InstallFails")
        .Setup([](UpdateBed &ub) {
            ub.spec.no_line = "vendor";
            EarlierLeftovers(ub);
        })
        .Ends(16, "P:-16")
        .Progress(FailsAt(layout, FlashStep::BootInstall, "P:-16"))
        .Logs({"Fail to get checksum. [/bin/grep -E ", logs::kBootInstallFails, logs::kRestoring + "zImage]"})
        .BootBackedUp().StagedFiles(Staged::Leftover).DumpsKept().UbootRuns(1);
}

// A file stands where the boot files' backup directory goes.
Row BackupFails(BootLayout layout)
{
    return Row("BackupFails")
        .Setup([](UpdateBed &ub) { ub.dev.file("/volume1/yarvb@ckup", "in the way"); })
        .Ends(15, "P:-15")
        .Progress(FailsAt(layout, FlashStep::BootBackup, "P:-15"))
        .Logs({"fail to create yarvb@ckup.", logs::kBootBackupFails})
        .UbootRuns(1);
}

// The FIS directory's first entry is the end mark.
void EmptyFis(UpdateBed &ub)
{
    ub.sim.put_dev(5, std::string(0x20000, '\xFF'));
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
        .file(base + "pkg-e.cfg", valid + R"("is_package": "yes", "custom": ["other"]})")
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
    // Each service's own list: nothing carried over from another.
    for (const char *service : {"pkg-b.cfg", "pkg-c.cfg"}) {
        const std::string runtime = r.read(std::string(kRuntime) + service);
        EXPECT_EQ(runtime.find("\"keep\""), std::string::npos) << service << ": " << runtime;
        EXPECT_EQ(runtime.find("\"other\""), std::string::npos) << service << ": " << runtime;
    }
    EXPECT_FALSE(r.exists(std::string(kRuntime) + "svc-d.cfg"));
    EXPECT_FALSE(r.exists(std::string(kRuntime) + "pkg-e.cfg"));
    EXPECT_FALSE(r.logged("Failed to reset"));
}

void MarksKept(const bed::Run &r)
{
    for (const char *service : {"pkg-a.cfg", "pkg-b.cfg", "pkg-c.cfg", "svc-d.cfg", "pkg-e.cfg"})
        EXPECT_FALSE(r.exists(std::string(kRuntime) + service)) << service;
}

// An earlier run's longer message; the reboot message replaces it whole.
void OlderMessage(UpdateBed &ub)
{
    ub.dev.file("/tmp/update.message", "extramsg=\"Insufficient capacity for update. Please make sure the volume has "
                                       "at least 123.45 MB available.\"\n");
}

void RebootMessageAlone(const bed::Run &r)
{
    EXPECT_EQ(r.read("/tmp/update.message"), "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

// The System Migration copy of a dual-head model fails on a file without
// its checksum line, after the layout's whole flash stage: the rollback
// takes back what the earlier leftovers show.
Row MigrationFails(Strings flash, std::string noLine, void (*earlier)(UpdateBed &))
{
    return Row("DualHeadMigrationFails")
        .Setup([noLine, earlier](UpdateBed &ub) {
            ub.dual_head = true;
            ub.spec.no_line = noLine;
            earlier(ub);
        })
        .Ends(61, "C:-61")
        .Progress(Records({std::move(flash), {"C:0", "C:-61"}}))
        .Logs({logs::kMigrationFails})
        .UbootRuns(1);
}

// A small update whose patch VERSION the unique check refuses, and why.
Row SmallRefused(std::string name, std::function<void(UpdateBed &)> setup, std::string why)
{
    return Row(std::move(name))
        .Setup(std::move(setup))
        .Options({"-r", "/volume1"})
        .Ends(12, "A:-12")
        .Progress({"A:-12"})
        .Logs({std::move(why), logs::kSmallUniqueFails})
        .Sys405({"0"});
}
const std::string kNoVersion = "the file [" + kPatch + "/VERSION] is not exist";

const Strings kUsbFlash = FlashRecords(BootLayout::UsbBoot, FlashStep::End);
const Strings kCongrats = {logs::kCongratulations};

std::vector<Row> UsbRows()
{
    return {
        Row("Clean")
            .Progress(Records({kUsbFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kUsbBootLayout, logs::kFlashEnd,
                   logs::kPostActionEnd, logs::kCongratulations})
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1).Sleeps(1),
        Row("EndLetterS")
            .Options({"-s"})
            .Ends(0, "S:0")
            .Progress(Records({kUsbFlash, kStagedRecords, {"S:0", "S:0"}}))
            .Logs(kCongrats)
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1).Sleeps(1),
        Row("AnalysisRejects")
            .Setup([](UpdateBed &ub) {
                ub.spec.unique = "yox_other";
                EarlierStaged(ub);
                ub.dev.file(kPatch + "/b@ckup/mtd_zImage", "x");
                UpgradeMarks(ub);
            })
            .Ends(12, "A:-12")
            .Progress({"A:-12"})
            .Logs({logs::kAnalysisFails + "12", logs::kResetReasonNotNeeded + "7300 "})
            .StagedFiles(Staged::Leftover).DumpsKept().Sys405({"0"})
            .Check(MarksKept),
        Row("MtdBufferRefused")
            .Setup([](UpdateBed &ub) {
                ub.sim.syscall405(1, EPERM);
                OlderMessage(ub);
            })
            .Ends(23, "A:-23")
            .Progress({kFlashCheck, "A:-23"})
            .Logs({logs::kMtdBufferFails + "1"})
            .Check(RebootMessageAlone),
        // The old boot files go back, and the staged files and dumps go.
        Row("FifthVerificationFails")
            .Setup([](UpdateBed &ub) {
                ub.spec.wrong_line = "zImage";
                EarlierLeftovers(ub);
            })
            .Ends(21, "P:-21")
            .Progress(Records({FlashRecords(BootLayout::UsbBoot, FlashStep::BootCheck),
                               Strings(4, FlashRecord(BootLayout::UsbBoot, FlashStep::BootCheck)), {"P:-21"}}))
            .Logs({logs::kBootVerifyFails + ", retry 0", logs::kBootVerifyFails + ", retry 4"})
            .BootBackedUp().UbootRuns(1).Sleeps(5),
        // Neither ext2 nor vfat mounts: the boot lock gives up, and nothing
        // of the boot partition is touched.
        Row("BootPartitionCannotBeMounted")
            .Setup([](UpdateBed &ub) { ub.sim.mount_fail(1, EIO).mount_fail(2, EIO); })
            .Ends(21, "P:-21")
            .Progress(FailsAt(BootLayout::UsbBoot, FlashStep::Start, "P:-21"))
            .Logs({logs::kBootMountFails + "5)", logs::kBootUnlockFails})
            .UbootRuns(1),
        InstallFails(BootLayout::UsbBoot),
        // Without the boot partition nothing can go back: the new files,
        // the staged files and the dumps stay, and the install's mark, so
        // that the next run keeps the backup of the old files.
        Row("RelockForTheCheckFails")
            .Setup([](UpdateBed &ub) {
                ub.sim.mount_fail(2, EBUSY);
                EarlierLeftovers(ub);
            })
            .Ends(21, "P:-21")
            .Progress(FailsAt(BootLayout::UsbBoot, FlashStep::BootCheck, "P:-21"))
            .Logs({logs::kBootUnlockFails})
            .BootHolds(Boot::New).BootBackedUp().StagedFiles(Staged::Leftover).DumpsKept().UbootRuns(1).Sleeps(1)
            .InstallUnconfirmed(),
        BackupFails(BootLayout::UsbBoot),
        // Only a group update (no analysis) gets this far without a kernel.
        Row("GroupWithoutKernel")
            .Setup([](UpdateBed &ub) { ub.spec.leave_out = {"zImage"}; })
            .Options({"-g"})
            .Ends(19, "P:-19")
            .Progress(FailsAt(BootLayout::UsbBoot, FlashStep::BootInit, "P:-19"))
            .Logs({"Lake of zImage for upgrade", logs::kBootInitFails})
            .UbootRuns(1),
        Row("SystemArchiveFails")
            .Setup([](UpdateBed &ub) {
                ub.spec.corrupt_archive = true;
                EarlierDumps(ub);
            })
            .Ends(26, "C:-26")
            .Progress(Records({kUsbFlash, {"C:0", "C:*", "C:-26"}}))
            .Logs({logs::kStageFails})
            .BootBackedUp().Migrated().UbootRuns(1).Sleeps(1),
        MigrationFails(kUsbFlash, "uboot_do_upd.sh", EarlierLeftovers).BootBackedUp().Sleeps(1),
        // A patch file whose name reads as an option of cp.
        Row("DualHeadFileNamedLikeAnOption")
            .Setup([](UpdateBed &ub) {
                ub.dual_head = true;
                ub.spec.extra["-n"] = "a file named like an option";
            })
            .Progress(Records({kUsbFlash, kStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1).Sleeps(1)
            .Check([](const bed::Run &r) {
                EXPECT_EQ("a file named like an option", r.device_read("/dev/md0", "/.yarv/patch/-n"));
            }),
        Row("Group")
            .Options({"-g"})
            .Progress(Records({kUsbFlash, kNotStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::New).FlashHolds(Flash::New).UbootRuns(1).Sleeps(1),
        // The one case that keeps the real five-second pause. Nothing goes
        // back, nor do the staged files or dumps go.
        Row("GroupVerificationFailsOnce")
            .Setup([](UpdateBed &ub) {
                ub.spec.wrong_line = "vendor";
                ub.fast_sleep = false;
                EarlierLeftovers(ub);
            })
            .Options({"-g"})
            .Ends(21, "P:-21")
            .Progress(FailsAt(BootLayout::UsbBoot, FlashStep::BootCheck, "P:-21"))
            .Logs({logs::kBootVerifyFails + ", retry 0"})
            .BootHolds(Boot::New).StagedFiles(Staged::Leftover).DumpsKept().UbootRuns(1).Sleeps(1),
        Row("Small")
            .Options({"-r", "/volume1"})
            .Progress(Records({kUsbFlash, kNotStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::NewOldSums).BootBackedUp().FlashHolds(Flash::New).UbootRuns(1),
        SmallRefused("SmallOtherPlatform", [](UpdateBed &ub) { ub.spec.unique = "yox_other"; },
                     "Org Unique = [yox_arm_ds1], New Unique=[yox_other]"),
        SmallRefused("SmallWithoutUniqueId",
                     [](UpdateBed &ub) {
                         std::string version = bed::patch_files(ub.spec).at("VERSION");
                         const size_t at = version.find("unique=");
                         version.erase(at, version.find('\n', at) + 1 - at);
                         ub.dev.file(kPatch + "/VERSION", version);
                     },
                     "Fail to Read Patch Unique"),
        SmallRefused("SmallEmptyUniqueId", [](UpdateBed &ub) { ub.spec.unique = ""; },
                     "Org Unique = [yox_arm_ds1], New Unique=[]"),
        SmallRefused("SmallWithoutVersion", [](UpdateBed &ub) { ub.spec.leave_out = {"VERSION"}; }, kNoVersion),
        SmallRefused("SmallEmptyVersion", [](UpdateBed &ub) { ub.dev.file(kPatch + "/VERSION", ""); }, kNoVersion),
        SmallRefused("SmallVersionNotOwnerReadable",
                     [](UpdateBed &ub) {
                         ub.dev.file(kPatch + "/VERSION", bed::patch_files(ub.spec).at("VERSION"), 0200);
                     },
                     kNoVersion),
        SmallRefused("SmallVersionIsADirectory",
                     [](UpdateBed &ub) { ub.dev.remove(kPatch + "/VERSION").dir(kPatch + "/VERSION"); }, kNoVersion),
        Row("SmallGroup")
            .Options({"-r", "/volume1", "-g"})
            .Progress(Records({kUsbFlash, kNotStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::NewOldSums).FlashHolds(Flash::New).UbootRuns(1),
        Row("NoFlashUpdate")
            .Setup([](UpdateBed &ub) { ub.spec.noflashupdate = true; })
            .Progress(Records({kStagedRecords, kEndRecords}))
            .Logs({logs::kFlashSkipped})
            .StagedFiles(Staged::Yes).Migrated().Sys405({"0"}),
        Row("BareArgumentZero")
            .Progress(Records({kUsbFlash, kStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1).Sleeps(1)
            .Argv0("updater"),
        // The root directory is never taken for the patch directory.
        Row("ArgumentZeroAtTheRoot")
            .Ends(3, "A:-3")
            .Progress({"A:-3"})
            .Logs({logs::kChdirFails + "2"})
            .Sys405({"0"})
            .Argv0("/updater"),
        // One character over: refused, not cut back to the patch directory.
        Row("ArgumentZeroOneTooLong")
            .Ends(3, "A:-3")
            .Progress({"A:-3"})
            .Logs({logs::kChdirFails + "36"})
            .Sys405({"0"})
            .Argv0(kPatch + "/" + std::string(255 - kPatch.size(), 'u')),
        // The directory fits, its noflashupdate path does not: never cut.
        Row("MarkerPathTooLong")
            .Setup([](UpdateBed &ub) { ub.dev.dir(kDir245); })
            .Options({"-g"})
            .Ends(3, "A:-3")
            .Progress({"A:-3"})
            .Logs({logs::kChdirFails + "36"})
            .Sys405({"0"})
            .Argv0(kDir245 + "/updater"),
        // The failure tail reads the system's build number: without the file,
        // or without the key.
        Row("TailWithoutSystemVersion")
            .Setup([](UpdateBed &ub) { ub.dev.remove("/etc.defaults/VERSION"); })
            .Ends(3, "A:-3")
            .Progress({"A:-3"})
            .Logs({logs::kBuildNumberUnknown})
            .Sys405({"0"})
            .Argv0("/updater"),
        Row("TailWithoutBuildNumber")
            .Setup([](UpdateBed &ub) { ub.dev.file("/etc.defaults/VERSION", "majorversion=\"6\"\n"); })
            .Ends(3, "A:-3")
            .Progress({"A:-3"})
            .Logs({logs::kResetReasonNotNeeded + " "})
            .Sys405({"0"})
            .Argv0("/updater"),
        // Refused, never cut to another directory.
        Row("ArgumentZeroTooLong")
            .Ends(3, "A:-3")
            .Progress({"A:-3"})
            .Logs({logs::kChdirFails + "36"})
            .Sys405({"0"})
            .Argv0(kLongDir + "/updater"),
    };
}

class UsbBootRun : public testing::TestWithParam<Row> {};
TEST_P(UsbBootRun, EndsAsTheRowSays) { RunRow(BootLayout::UsbBoot, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, UsbBootRun, testing::ValuesIn(UsbRows()), updt_test::CaseName<Row>);

// A local user's link at the boot partition's mount point, to a directory
// of that user's: the partition is mounted on a directory of the run's own.
const char *const kUserDir = "/var/tmp/eve";

void PlantBootMountLink(UpdateBed &ub)
{
    ub.dev.user("eve", 1000, 1000).dir(kUserDir, 0755).symlink("/tmp/bootmnt", kUserDir).before_run(
        [](const std::string &root) { EXPECT_EQ(0, lchown((root + kUserDir).c_str(), 1000, 1000)); });
}

void MountedOnItsOwnDirectory(const bed::Run &r)
{
    struct stat st = {};
    ASSERT_EQ(0, lstat((r.root + "/tmp/bootmnt").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "/tmp/bootmnt is still the user's link";
    EXPECT_EQ(0u, st.st_uid);
    ASSERT_EQ(0, lstat((r.root + kUserDir).c_str(), &st));
    EXPECT_EQ(1000u, st.st_uid);
}

// The row's own set-up, on a boot partition of vfat.
Row OnVfat(Row row)
{
    row.setup = [setup = row.setup](UpdateBed &ub) {
        ub.boot_fs = "vfat";
        if (setup)
            setup(ub);
    };
    return row;
}

// The boot partition on vfat, the boot lock's second try: the boot files
// and checksum.yarv are written, verified and restored there.
std::vector<Row> UsbVfatRows()
{
    std::vector<Row> rows;
    for (const Row &row : UsbRows()) {
        if (row.name == "Clean" || row.name == "FifthVerificationFails" || row.name == "Small")
            rows.push_back(OnVfat(row));
        if (row.name == "Clean") {
            Row link = row;
            link.name = "PlantedLinkAtTheMountPoint";
            link.setup = PlantBootMountLink;
            link.check = MountedOnItsOwnDirectory;
            rows.push_back(OnVfat(link));
        }
    }
    return rows;
}

class UsbBootVfatRun : public testing::TestWithParam<Row> {};
TEST_P(UsbBootVfatRun, EndsAsTheRowSays) { RunRow(BootLayout::UsbBoot, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, UsbBootVfatRun, testing::ValuesIn(UsbVfatRows()), updt_test::CaseName<Row>);

const Strings kEmmcFlash = FlashRecords(BootLayout::Emmc, FlashStep::End);

std::vector<Row> EmmcRows()
{
    return {
        Row("Clean")
            .Progress(Records({kEmmcFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kFlashStart, logs::kEmmcLayout, logs::kMtdLayout,
                   logs::kFisEntries + "6]", logs::kCongratulations})
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1),
        Row("VerificationFails")
            .Setup([](UpdateBed &ub) {
                ub.spec.wrong_line = "rd.gz";
                EarlierLeftovers(ub);
            })
            .Ends(21, "P:-21")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::BootCheck, "P:-21"))
            .Logs({logs::kBootVerifyFails})
            .BootBackedUp().StagedFiles(Staged::Leftover).DumpsKept().UbootRuns(1),
        InstallFails(BootLayout::Emmc),
        BackupFails(BootLayout::Emmc),
        // The boot files already installed go back with the flash they
        // belong to; the flash, not yet written, needs no rollback.
        Row("EmptyFisDirectory")
            .Setup([](UpdateBed &ub) {
                EmptyFis(ub);
                EarlierLeftovers(ub);
            })
            .Ends(18, "P:-18")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::BootDone, "P:-18"))
            .Logs({logs::kFisUnreadable, logs::kRestoring + "zImage]"})
            .BootBackedUp().StagedFiles(Staged::Leftover).DumpsKept().UbootRuns(1),
        // A group update rolls nothing back: the new boot files and what an
        // earlier run staged stay.
        Row("GroupFisDirectoryEmpty")
            .Setup([](UpdateBed &ub) {
                EmptyFis(ub);
                EarlierStaged(ub);
            })
            .Options({"-g"})
            .Ends(18, "P:-18")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::BootDone, "P:-18"))
            .Logs({logs::kFisUnreadable})
            .BootHolds(Boot::New).StagedFiles(Staged::Leftover).UbootRuns(1),
        // ...nor the flash as far as it was written.
        // Its volume is /tmp: what an earlier group update staged there stays
        // too.
        Row("GroupFlashWriteFails")
            .Setup([](UpdateBed &ub) {
                FailWrites(ub, 3);
                EarlierStaged(ub);
                ub.dev.file("/tmp/YarvUpgrade.tar", "earlier");
            })
            .Options({"-g"})
            .Ends(20, "P:-20")
            // No dumps: nothing between the dump's record and the write's.
            .Progress(Records({FlashRecords(BootLayout::Emmc, FlashStep::FisInit),
                               {FlashRecord(BootLayout::Emmc, FlashStep::FisBackup),
                                FlashRecord(BootLayout::Emmc, FlashStep::FisWrite), "P:*",
                                "P:-20"}}))
            .Logs({logs::kFlashWriteFails})
            .BootHolds(Boot::New).FlashHolds(Flash::Changed).StagedFiles(Staged::Leftover).UbootRuns(1)
            .Check([](const bed::Run &r) { EXPECT_EQ(r.read("/tmp/YarvUpgrade.tar"), "earlier"); }),
        Row("BootPartitionMountFails")
            .Setup([](UpdateBed &ub) { ub.dev.standin_fail("mount", 1, 32); })
            .Ends(21, "P:-21")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::Start, "P:-21"))
            .Logs({logs::kEmmcMountFails})
            .UbootRuns(1).UnmatchedMounts(1),
        // The flash goes back; the boot files cannot, without their partition.
        Row("RollbackCannotMountTheBootPartition")
            .Setup([](UpdateBed &ub) {
                FailWrites(ub, 3);
                ub.dev.standin_fail("mount", 2, 32);
            })
            .Ends(20, "P:-20")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::FisWrite, "P:-20"))
            .Logs({logs::kFlashWriteFails,
                   logs::kEmmcRestoreSkipped})
            .BootHolds(Boot::New).BootBackedUp().UbootRuns(1).UnmatchedMounts(1),
        // Another device there: /dev/sda4 goes over it, and only /dev/sda4
        // goes at the end.
        Row("OtherDeviceOnTheBootMount")
            .Before("/bin/mkdir -p /tmp/bootmnt && /bin/mount -t tmpfs tmpfs /tmp/bootmnt")
            .Progress(Records({kEmmcFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kCongratulations})
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1).UnmatchedMounts(1).LeftMounted("tmpfs /tmp/bootmnt tmpfs "),
        // Without the flash stage the rollback has nothing to put back.
        // ...and leaves the staged files; the dumps go.
        Row("NoFlashUpdateMigrationFails")
            .Setup([](UpdateBed &ub) {
                ub.spec.noflashupdate = true;
                ub.dual_head = true;
                ub.spec.no_line = "VERSION";
                EarlierLeftovers(ub);
            })
            .Ends(61, "C:-61")
            .Progress({kStagedRecords.front(), "C:-61"})
            .Logs({logs::kFlashSkipped, logs::kMigrationFails})
            .StagedFiles(Staged::Leftover).Sys405({"0"}),
        Row("NoFlashUpdateArchiveFails")
            .Setup([](UpdateBed &ub) {
                ub.spec.noflashupdate = true;
                ub.spec.corrupt_archive = true;
                EarlierDumps(ub);
            })
            .Ends(26, "C:-26")
            .Progress({"C:0", "C:*", "C:-26"})
            .Logs({logs::kFlashSkipped, logs::kStageFails})
            .Migrated().Sys405({"0"}),
        // Found there, not mounted a second time, and unmounted at the end.
        Row("BootPartitionAlreadyMounted")
            .Before("/bin/mkdir -p /tmp/bootmnt && /bin/mount /dev/sda4 /tmp/bootmnt")
            .Progress(Records({kEmmcFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kEmmcAlreadyMounted, logs::kCongratulations})
            .BootHolds(Boot::New).BootBackedUp().FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated()
            .UbootRuns(1)
            .Check([](const bed::Run &r) { EXPECT_EQ(BootMntCalls(r, "mount"), 1u) << "mounted a second time"; }),
        Row("FlashWriteFails")
            .Setup([](UpdateBed &ub) {
                FailWrites(ub, 3);
                EarlierStaged(ub);
            })
            .Ends(20, "P:-20")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::FisWrite, "P:-20"))
            .Logs({logs::kFlashWriteFails})
            .BootBackedUp().UbootRuns(1),
        // The volume has no room for the dumps of the flash.
        Row("BackupOfTheFlashFails")
            .Setup([](UpdateBed &ub) { ub.volume_kb = 6 * 1024; })
            .Ends(15, "P:-15")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::FisBackup, "P:-15"))
            .Logs({logs::kFisBackupFails})
            .BootBackedUp().DumpsKept().UbootRuns(1),
        Row("SystemArchiveFails")
            .Setup([](UpdateBed &ub) { ub.spec.corrupt_archive = true; })
            .Ends(26, "C:-26")
            .Progress(Records({kEmmcFlash, {"C:0", "C:*", "C:-26"}}))
            .Logs({logs::kStageFails})
            .BootBackedUp().Migrated().UbootRuns(1),
        MigrationFails(kEmmcFlash, "VERSION", EarlierStaged).BootBackedUp(),
        // A small update keeps the old checksum.yarv: it is not verified.
        Row("Small")
            .Options({"-r", "/volume1"})
            .Progress(Records({kEmmcFlash, kNotStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::NewOldSums).BootBackedUp().FlashHolds(Flash::New).UbootRuns(1),
        Row("Group")
            .Options({"-g"})
            // No dumps: nothing between the dump's record and the write's.
            .Progress(Records({FlashRecords(BootLayout::Emmc, FlashStep::FisInit),
                               {FlashRecord(BootLayout::Emmc, FlashStep::FisBackup),
                                FlashRecord(BootLayout::Emmc, FlashStep::FisWrite), "P:*",
                                FlashRecord(BootLayout::Emmc, FlashStep::End)},
                               kNotStagedRecords, kEndRecords}))
            .Logs(kCongrats)
            .BootHolds(Boot::New).FlashHolds(Flash::New).UbootRuns(1),
        // Without its sticky bit, /tmp lets anyone swap what is made in it.
        Row("BootDirectoryCannotBeMade")
            .Setup([](UpdateBed &ub) {
                ub.dev.before_run([](const std::string &root) { chmod((root + "/tmp").c_str(), 0777); });
            })
            .Ends(21, "P:-21")
            .Progress(FailsAt(BootLayout::Emmc, FlashStep::Start, "P:-21"))
            .Logs({logs::kBootMntNotMade})
            .UbootRuns(1),
    };
}

class EmmcRun : public testing::TestWithParam<Row> {};
TEST_P(EmmcRun, EndsAsTheRowSays) { RunRow(BootLayout::Emmc, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, EmmcRun, testing::ValuesIn(EmmcRows()), updt_test::CaseName<Row>);

// The old flash's FIS directory: its entries, read one by one up to the end
// mark, first for the size and then for the data.
constexpr uint64_t kFisEntries = 6;

const Strings kMtdFlash = FlashRecords(BootLayout::Mtd, FlashStep::End);

std::vector<Row> MtdRows()
{
    const Strings failedWrite = FailsAt(BootLayout::Mtd, FlashStep::FisWrite, "P:-20");
    return {
        Row("Clean")
            .Progress(Records({kMtdFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kMtdLayout, "[zImage]  0xF8040000  0x00200000  0x",
                   "Skipping RedBoot.msys due to the checksum matches", logs::kCongratulations})
            .FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated().UbootRuns(1)
            .Check([](const bed::Run &r) {
                // One line for each entry, none past them.
                EXPECT_EQ(kFisEntries, std::count_if(r.syslog.begin(), r.syslog.end(), [](const bed::LogLine &l) {
                              return l.text.find("]  0x") != std::string::npos;
                          }));
            }),
        // The rollback also takes away what an earlier run staged.
        Row("FlashWriteFails")
            .Setup([](UpdateBed &ub) {
                FailWrites(ub, 3);
                EarlierStaged(ub);
            })
            .Ends(20, "P:-20")
            .Progress(failedWrite)
            .Logs({logs::kFlashWriteFails})
            .UbootRuns(1),
        // Every FIS request fails: the kernel's entry in the update, its
        // entry again in the rollback. The dumps are kept.
        Row("RollbackFails")
            .Setup([](UpdateBed &ub) {
                for (uint64_t n = 1; n <= 12; ++n)
                    ub.sim.fail(5, "FIS_ENTRY_MOD", n, EIO);
            })
            .Ends(20, "P:-20")
            .Progress(failedWrite)
            .Logs({logs::kRollbackFails, logs::kDumpsKept + kPatch + "/b@ckup"})
            .DumpsKept().UbootRuns(1),
        Row("SystemArchiveFails")
            .Setup([](UpdateBed &ub) { ub.spec.corrupt_archive = true; })
            .Ends(26, "C:-26")
            .Progress(Records({kMtdFlash, {"C:0", "C:*", "C:-26"}}))
            .Logs({logs::kStageFails})
            .Migrated().UbootRuns(1),
        MigrationFails(kMtdFlash, "VERSION", EarlierStaged),
        // Nothing written yet: nothing goes back, nothing is removed.
        Row("EmptyFisDirectory")
            .Setup([](UpdateBed &ub) {
                EmptyFis(ub);
                EarlierLeftovers(ub);
            })
            .Ends(18, "P:-18")
            .Progress(FailsAt(BootLayout::Mtd, FlashStep::Start, "P:-18"))
            .Logs({logs::kFisUnreadable})
            .StagedFiles(Staged::Leftover).DumpsKept().UbootRuns(1),
        // A mount point cannot be removed: the run ends well and says so.
        Row("DumpDirectoryCannotBeRemoved")
            .Before("/bin/mkdir -p " + kPatch + "/b@ckup && /bin/mount -t tmpfs tmpfs " + kPatch + "/b@ckup")
            .Progress(Records({kMtdFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kRemoveFails + kPatch + "/b@ckup [", logs::kCongratulations})
            .FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated().DumpsKept().UbootRuns(1),
        Row("NoBootloaderScript")
            .Setup([](UpdateBed &ub) { ub.spec.uboot_script = false; })
            .Progress(Records({kMtdFlash, kStagedRecords, kEndRecords}))
            .Logs({"YARVRedBootUpdCheckAndApply(", logs::kBootloaderScriptMissing})
            .FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated(),
        // The flash plan needs the directory's own entry.
        Row("FisDirectoryWithoutItsOwnEntry")
            .Setup([](UpdateBed &ub) {
                std::vector<bed::mtd::FisEntry> dir =
                    flash_test::Layout({static_cast<uint32_t>(old_image("RedBoot.msys").size())});
                dir.pop_back();
                ub.sim.fis(5, dir);
            })
            .Ends(19, "P:-19")
            .Progress(FailsAt(BootLayout::Mtd, FlashStep::FisInit, "P:-19"))
            .Logs({logs::kFisEntries + "5]", logs::kFisInitFails})
            .UbootRuns(1),
        // The directory's size is known; reading it then fails.
        Row("FisDirectoryUnreadable")
            .Setup([](UpdateBed &ub) { ub.sim.fail(5, "read", kFisEntries + 2, EIO); })
            .Ends(18, "P:-18")
            .Progress(FailsAt(BootLayout::Mtd, FlashStep::Start, "P:-18"))
            .Logs({logs::kFisUnreadable, "failed to read from /dev/mtd5(errno = 5)"})
            .UbootRuns(1),
        Row("KernelWithoutTheCall")
            .Setup([](UpdateBed &ub) { ub.sim.syscall405(1, ENOSYS).syscall405(0, ENOSYS); })
            .Progress(Records({kMtdFlash, kStagedRecords, kEndRecords}))
            .Logs({logs::kMtdBufferFails + "38"})
            .FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated().UbootRuns(1),
        Row("ReleaseFailsAfterSuccess")
            .Setup([](UpdateBed &ub) {
                ub.sim.syscall405(0, EBUSY);
                OlderMessage(ub);
            })
            .Ends(23, "R:-23")
            .Progress(Records({kMtdFlash, kStagedRecords, {"R:0", "R:-23"}}))
            .Logs(kCongrats)
            .FlashHolds(Flash::New).StagedFiles(Staged::Yes).Migrated().UbootRuns(1)
            .Check(RebootMessageAlone),
        Row("Build7135Tail")
            .Setup([](UpdateBed &ub) {
                ub.system_build = "7135";
                ub.spec.unique = "yox_other";
                UpgradeMarks(ub);
            })
            .Ends(12, "A:-12")
            .Progress({"A:-12"})
            .Logs({logs::kResetReasonStart + "7135 "})
            .Sys405({"0"})
            .Check(MarksGone),
        Row("Build7135WithoutServices")
            .Setup([](UpdateBed &ub) {
                ub.system_build = "7135";
                ub.spec.unique = "yox_other";
            })
            .Ends(12, "A:-12")
            .Progress({"A:-12"})
            .Logs({logs::kResetReasonStart + "7135 ", logs::kServicesUnlisted})
            .Sys405({"0"}),
    };
}

class MtdRun : public testing::TestWithParam<Row> {};
TEST_P(MtdRun, EndsAsTheRowSays) { RunRow(BootLayout::Mtd, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, MtdRun, testing::ValuesIn(MtdRows()), updt_test::CaseName<Row>);

// UbootRuns(n) counts the script's runs: one run is neither two nor none.
TEST(UpdateRunRows, BootloaderScriptRunsAreCounted)
{
    char dir[] = "/tmp/uboot-runs.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(mkdir((std::string(dir) + "/tmp").c_str(), 0755), 0);
    const std::string runs = std::string(dir) + "/tmp/uboot_do_upd.runs";
    bed::Run r;
    r.root = dir;
    EXPECT_TRUE(UbootRan(r, 0));
    EXPECT_FALSE(UbootRan(r, 1));
    std::ofstream(runs) << kPatch << "\n";
    EXPECT_TRUE(UbootRan(r, 1));
    EXPECT_FALSE(UbootRan(r, 2));
    EXPECT_FALSE(UbootRan(r, 0));
    std::ofstream(runs, std::ios::app) << kPatch << "\n";
    EXPECT_TRUE(UbootRan(r, 2));
    EXPECT_FALSE(UbootRan(r, 1));
    unlink(runs.c_str());
    rmdir((std::string(dir) + "/tmp").c_str());
    rmdir(dir);
}

// Started by a daemon that ignores SIGCHLD, which exec passes on: the
// run's own shell commands (the bootloader script, mkdir, sync) must still
// give their status, and the update succeeds.
class UpdateRunStart : public testing::TestWithParam<BootLayout> {};

TEST_P(UpdateRunStart, ChildSignalIgnoredByTheStarter)
{
    REQUIRE_LOOP_BED();
    UpdateBed ub(GetParam(), PatchSpec{});
    // The updater lies inside the device: the emulator, where there is one,
    // is chosen by the patch's build of it, not by that path on the host.
    const std::vector<std::string> words = CommandAs(ub.Command()[0], {});
    const bed::Run r = bed::run(ub.Build(), [&words] {
        std::vector<char *> args;
        for (const std::string &w : words)
            args.push_back(const_cast<char *>(w.c_str()));
        args.push_back(nullptr);
        signal(SIGCHLD, SIG_IGN);
        execv(args[0], args.data());
        return 127;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("R:0:", r.read("/tmp/update.progress").substr(0, 4));
    EXPECT_TRUE(r.logged(kCongrats[0]));
    if (GetParam() == BootLayout::UsbBoot) {
        EXPECT_TRUE(r.device_read(ub.BootDevice(), "/zImage") == new_image("zImage"));
    }
}
INSTANTIATE_TEST_SUITE_P(Layouts, UpdateRunStart, testing::Values(BootLayout::UsbBoot, BootLayout::Mtd), updt_test::LayoutName);

} // namespace
