// The task that main chooses, with the built updater in the bed: its exit
// status, what it logged and that only a rejected command line and the
// update write a progress record.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "patch.h"
#include "support/bed_util.h"
#include "support/cksum_fixture.h"
#include "testbed.h"
#include "updt_cmdline.h"
#include "updt_status.h"

namespace {

using Strings = std::vector<std::string>;
using cksum_test::FieldsOf;
using cksum_test::WriteFile;
using updt_test::MessagesOf;
using updt_test::RanClean;

bed::Run Updater(const bed::Device &dev, const Strings &args)
{
    Strings argv{bed::updater_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed::exec(dev, argv);
}

// Runs the updater from inside a body (after the body built its fixture);
// its exit status, or 200 + the signal. program: another copy of it.
int RunUpdater(const Strings &args, const std::string &program = "")
{
    Strings argv{program.empty() ? bed::updater_path() : program};
    argv.insert(argv.end(), args.begin(), args.end());
    return updt_test::RunInBody(argv);
}

struct HookCase {
    const char *name;
    Strings args;
};

TEST(RunModes, HooksEndWithTheirResult)
{
    REQUIRE_BED();
    const HookCase cases[] = {
        {"pre", {"-k", "pre"}},
        {"post", {"-k", "post"}},
        {"twice", {"-k", "post", "-k", "pre"}},
        // The task does not look at the update's own options.
        {"with a volume", {"-v", "/volume2", "-k", "pre"}},
    };
    for (const HookCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Run r = Updater(bed::Device(), c.args);
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        EXPECT_EQ(Strings{}, MessagesOf(r, "updater.cpp"));
        EXPECT_EQ(Strings{}, MessagesOf(r, "updater_hook.cpp"));
    }
}

TEST(RunModes, RecoveryCopyCheck)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        void (*spoil)();
        int status;
        std::string root = "/tmpRoot";
    };
    const Case cases[] = {
        {"verifies", [] {}, 0},
        {"one changed byte", [] { WriteFile("/tmpRoot/.yarv/patch/zImage", "kernel bytEs"); }, 255},
        {"no checksum.yarv", [] { unlink("/tmpRoot/.yarv/patch/checksum.yarv"); }, 255},
        // Relative to "/", where the updater starts: its files reach
        // cksum as files, not options.
        {"a root named like an option", [] {}, 0, "-root"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = (c.root[0] == '/' ? "" : "/") + c.root + "/.yarv/patch";
        bed::Device dev;
        dev.file(copy + "/zImage", "kernel bytes").file(copy + "/VERSION", "buildnumber=\"7400\"\n");
        bed::Run r = bed::run(dev, [&c, &copy] {
            std::string lines;
            for (const cksum_test::Fields &f : FieldsOf(copy, {"zImage", "VERSION"}))
                lines += f.Line() + "\n";
            WriteFile(copy + "/checksum.yarv", lines);
            c.spoil();
            // The same answer on a network install: -a is no update.
            EXPECT_EQ(c.status, RunUpdater({"-a", c.root}));
            unlink("/initrd");
            EXPECT_EQ(c.status, RunUpdater({"-a", c.root, "-k", "pre"}));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        const std::string failed = "fail to verify recover patch at /tmpRoot/.yarv/patch";
        const Strings expected = c.status == 0 ? Strings{} : Strings{failed, failed};
        EXPECT_EQ(expected, MessagesOf(r, "updater.cpp"));
    }
}

TEST(RunModes, DiskCheckOutsideANetworkInstall)
{
    REQUIRE_BED();
    // -d wins over every other task, and refuses while /initrd is there.
    bed::Run r = Updater(bed::Device(), {"-d", "/volume1/upd@te", "-a", "/tmpRoot", "-k", "pre"});
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(255, r.exit_code);
    EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
    EXPECT_EQ(Strings{"Bad parameters: is network install: 0"}, MessagesOf(r, "updater.cpp"));
}

// ---------------------------------------------------------------- what a run leaves

constexpr const char *kReasonPath = "/tmp/customized_reason";
constexpr const char *kMountDiff = "/tmp/mounts.diff";
constexpr const char *kByHand = "mkdir -p /tmpRoot && /.testbed/mount.real /dev/sda1 /tmpRoot";

// "device mountpoint" of each line of the mount table.
Strings MountLines()
{
    Strings lines;
    std::ifstream in("/proc/mounts");
    std::string dev, point, rest;
    while (in >> dev >> point && std::getline(in, rest))
        lines.push_back(dev + " " + point);
    return lines;
}

// Inside a body: the updater's status, with the mounts that it added
// ("+device mountpoint") and took away ("-...") written to kMountDiff.
int RunAndDiffMounts(const Strings &args, const std::string &program, bool fMountFirst)
{
    if (fMountFirst && system(kByHand) != 0)
        return 90;
    const Strings before = MountLines();
    const int status = RunUpdater(args, program);
    const Strings after = MountLines();
    std::string diff;
    for (const std::string &l : after)
        if (std::find(before.begin(), before.end(), l) == before.end())
            diff += "+" + l + "\n";
    for (const std::string &l : before)
        if (std::find(after.begin(), after.end(), l) == after.end())
            diff += "-" + l + "\n";
    WriteFile(kMountDiff, diff);
    return status;
}

Strings Lines(const std::string &text)
{
    Strings lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::vector<Strings> ArgvOf(const std::vector<bed::Call> &calls)
{
    std::vector<Strings> argvs;
    for (const bed::Call &c : calls)
        argvs.push_back(c.argv);
    return argvs;
}

std::string SysVersion(int build, int major = 6)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
           "productversion=\"6.2\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

const char *const kDiskInfo = "unique=\"yox_arm_ds1\"\n";
const std::vector<Strings> kMountedSda1 = {{"/dev/sda1", "/tmpRoot"}};
const std::vector<Strings> kUnmountedTmpRoot = {{"-f", "/tmpRoot"}};

// Every task of main on one device: the sample patch in kPatchDir (its
// updater is the built one), a system partition whose records are
// readable, a recovery copy under /volume1, and the kernel's answer to the
// clean-up's buffer call for the runs that update.
TEST(RunModes, EveryTaskOnMain)
{
    REQUIRE_LOOP_BED();
    const std::map<std::string, std::string> files = bed::patch_files(bed::PatchSpec());
    const std::string program = std::string(bed::kPatchDir) + "/updater";
    const std::string noVersion = std::string(bed::kPatchDir) + "/VERSION";
    const std::string copy = "/volume1/.yarv/patch/";
    struct Case {
        const char *name;
        bool network;
        Strings args;
        bool patchVersion;      // the patch keeps its VERSION
        int status;
        const char *progress;   // how the progress record starts; nullptr: none written
        const char *reason;     // /tmp/customized_reason; nullptr: none written
        std::vector<Strings> mounts, umounts;
    };
    const Case cases[] = {
        {"-k pre", false, {"-k", "pre"}, true, 0, nullptr, nullptr, {}, {}},
        {"-k post", false, {"-k", "post"}, true, 0, nullptr, nullptr, {}, {}},
        {"-k twice", false, {"-k", "post", "-k", "pre"}, true, 0, nullptr, nullptr, {}, {}},
        // Nothing to tell about the sample patch on this system.
        {"-p", false, {"-p"}, true, 0, nullptr, "can_continue=yes\nreason=\n", {}, {}},
        {"-d", true, {"-d", bed::kPatchDir}, true, 0, nullptr, nullptr, kMountedSda1, kUnmountedTmpRoot},
        {"-a", false, {"-a", "/volume1"}, true, 0, nullptr, nullptr, {}, {}},
        // /volume2 holds no recovery copy: -a would answer 255.
        {"-d with -a", true, {"-a", "/volume2", "-d", bed::kPatchDir}, true, 0, nullptr, nullptr, kMountedSda1,
         kUnmountedTmpRoot},
        // A network install has no running system to check or hook: the
        // update runs and stops at the patch's VERSION.
        {"-p on a network install", true, {"-p"}, false, 7, "A:-7:", nullptr, {}, kUnmountedTmpRoot},
        {"-k on a network install", true, {"-k", "pre"}, false, 7, "A:-7:", nullptr, {}, kUnmountedTmpRoot},
        {"-d outside a network install", false, {"-d", bed::kPatchDir}, true, 255, nullptr, nullptr, {}, {}},
        {"rejected command line", false, {"-k", "bad"}, true, 255, "A:-21:", nullptr, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        for (const auto &f : files)
            dev.file(std::string(bed::kPatchDir) + "/" + f.first, f.second, f.first == "updater" ? 0755 : 0644);
        if (!c.patchVersion)
            dev.remove(noVersion);
        dev.block_device("/dev/sda1", "ext2", 2048)
            .device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersion(7300))
            .device_file("/dev/sda1", "/etc.defaults/yarvinfo.conf", kDiskInfo)
            .file(copy + "zImage", "kernel bytes")
            .file(copy + "checksum.yarv", bed::checksum_line("zImage", "kernel bytes") + "\n");
        if (c.network)
            dev.remove("/initrd");
        bed::mtd::Sim::redboot().syscall405(0, ENOSYS).apply(dev);
        bed::Run r = bed::run(dev, [&c, &program] { return RunAndDiffMounts(c.args, program, false); });
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(c.status, r.exit_code) << r.err;
        if (c.progress == nullptr) {
            EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH)) << r.read(UPDT_PROGRESS_PATH);
        } else {
            EXPECT_EQ(0u, r.read(UPDT_PROGRESS_PATH).rfind(c.progress, 0)) << r.read(UPDT_PROGRESS_PATH);
        }
        if (c.reason == nullptr) {
            EXPECT_FALSE(r.exists(kReasonPath)) << r.read(kReasonPath);
        } else {
            EXPECT_EQ(c.reason, r.read(kReasonPath));
        }
        EXPECT_EQ(c.mounts, ArgvOf(r.calls_of("mount")));
        EXPECT_EQ(c.umounts, ArgvOf(r.calls_of("umount")));
        // Nothing that a run mounted stays, nothing it found goes.
        EXPECT_EQ("", r.read(kMountDiff));
    }
}

enum class Disk { Records, Empty, Unformatted, None };

struct DiskCase {
    const char *name;
    Disk disk;      // /dev/sda1: ext2 holding build 7300's records, ext2 without them, unformatted, absent
    int patchBuild; // of the patch's VERSION; 0: none
    std::function<void(bed::Device &)> edit;
    int status;
    std::vector<Strings> mounts;
    Strings logged;   // what the disk check logged before its rules
    std::string rule; // the build rule's line, "" when the rules did not run
    bool mountFirst;  // /tmpRoot is mounted from /dev/sda1 before the run
};

std::string PatchVersion(int build, bool fUnique = true)
{
    return SysVersion(build) + (fUnique ? "unique=\"yox_arm_ds1\"\n" : "") +
           "extractsize=\"2048\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
           "yarvhdpackimgextractsize=\"0\"\n";
}

// -d on a network install: the patch in the directory given against the
// system on the disk, which is mounted on /tmpRoot and unmounted again on
// every way out.
TEST(RunModes, DiskCheckOnANetworkInstall)
{
    REQUIRE_LOOP_BED();
    const std::string patch = "/volume1/upd@te/VERSION";
    const std::string failed = "fail to mount root partition at /tmpRoot";
    const std::vector<Strings> md0 = {{"/dev/md0", "/tmpRoot"}};
    const auto none = [](bed::Device &) {};
    const DiskCase cases[] = {
        {"patch of the disk's build", Disk::Records, 7300, none, 0, kMountedSda1, {},
         "orgBuildNumber = 7300, newBuildNumber=7300", false},
        {"patch older than the disk", Disk::Records, 7299, none, 10, kMountedSda1, {},
         "orgBuildNumber = 7300, newBuildNumber=7299", false},
        // The disk's rules leave out the minimum build of a running system.
        {"disk below the minimum build", Disk::Records, 7400,
         [](bed::Device &d) { d.device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersion(5000, 5)); }, 0,
         kMountedSda1, {}, "orgBuildNumber = 5000, newBuildNumber=7400", false},
        {"no patch VERSION", Disk::Records, 0, none, 7, kMountedSda1, {}, "", false},
        // The reader's own error number, not a fixed one.
        {"patch VERSION without its identity", Disk::Records, 0,
         [&](bed::Device &d) { d.file(patch, PatchVersion(7400, false)); }, 9, kMountedSda1, {}, "", false},
        {"disk without version records", Disk::Empty, 7000, none, 0, kMountedSda1, {}, "", false},
        // The disk is read first: with nothing to compare, the patch is not.
        {"unreadable disk before a missing patch VERSION", Disk::Empty, 0, none, 0, kMountedSda1, {}, "", false},
        {"unformatted system partition", Disk::Unformatted, 7400, none, 5, kMountedSda1, {failed}, "", false},
        {"no system partition", Disk::None, 7400, none, 5, kMountedSda1, {failed}, "", false},
        {"RAID model", Disk::None, 7300,
         [](bed::Device &d) {
             d.file("/etc.defaults/yarvinfo.conf", "unique=\"yox_arm_ds1\"\nsupportraid=\"yes\"\n")
                 .block_device("/dev/md0", "ext2", 2048)
                 .device_file("/dev/md0", "/etc.defaults/VERSION", SysVersion(7301))
                 .device_file("/dev/md0", "/etc.defaults/yarvinfo.conf", kDiskInfo);
         },
         10, md0, {}, "orgBuildNumber = 7301, newBuildNumber=7300", false},
        {"/tmpRoot already mounted from the disk", Disk::Records, 7300, none, 0, {}, {},
         "orgBuildNumber = 7300, newBuildNumber=7300", true},
    };
    for (const DiskCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        dev.remove("/initrd");
        if (c.disk != Disk::None)
            dev.block_device("/dev/sda1", c.disk == Disk::Unformatted ? "" : "ext2", 2048);
        if (c.disk == Disk::Records)
            dev.device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersion(7300))
                .device_file("/dev/sda1", "/etc.defaults/yarvinfo.conf", kDiskInfo);
        if (c.patchBuild != 0)
            dev.file(patch, PatchVersion(c.patchBuild));
        c.edit(dev);
        bed::Run r = bed::run(dev, [&c] { return RunAndDiffMounts({"-d", "/volume1/upd@te"}, "", c.mountFirst); });
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(c.status, r.exit_code) << r.err;
        EXPECT_EQ(c.mounts, ArgvOf(r.calls_of("mount")));
        EXPECT_EQ(kUnmountedTmpRoot, ArgvOf(r.calls_of("umount")));
        // Nothing stays on /tmpRoot, not even what was there before.
        EXPECT_EQ(c.mountFirst ? Strings{"-/dev/sda1 /tmpRoot"} : Strings{}, Lines(r.read(kMountDiff)));
        // The check is the update's own, in updater_analysis.cpp.
        Strings checked = c.logged;
        if (!c.rule.empty())
            checked.push_back(c.rule);
        EXPECT_EQ(checked, MessagesOf(r, "updater_analysis.cpp"));
        EXPECT_EQ(Strings{}, MessagesOf(r, "updater.cpp"));
        if (c.mountFirst) {
            EXPECT_EQ(Strings{"already mounted. dev=/dev/sda1, path=/tmpRoot"}, MessagesOf(r, "updater_mount.cpp"));
        }
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
    }
}

} // namespace
