// The start of every run: the real updater on the bed for what a caller
// sees (output, status, progress record, log, the NCQ script), and the
// start-up routine called in the bed for the run state it leaves.
#include <signal.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "mtdsim.h"
#include "testbed.h"
#include "updt_cmdline.h"
#include "updt_compatibility.h"
#include "updt_state.h"
#include "updt_status.h"

namespace {

using updt_test::MessagesOf;
using updt_test::RanClean;
using Texts = std::vector<std::string>;

constexpr const char *kUsageText = "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
                                   " -g: for group update\n"
                                   " -v: specify an avaible volume for upgrade task.\n"
                                   " -x: decompress hda1.tgz to YarvUpgrade.tar, default to mv hda1.tgz to "
                                   "YarvUpgrade.tar.gz\n"
                                   " -d: specify an upd@ter path and check version of system on disk.\n"
                                   " -a: check the recover patch is available or not.\n"
                                   " -k: execute pre/post hook\n";
constexpr const char *kRejected = "A:-21:      ";
constexpr const char *kNotAvailable = "the task is not available in this build";
constexpr const char *kNcq = "J30DisableNCQ.sh";
constexpr const char *kSource = "updater_cmdline.cpp";
constexpr const char *kStart = "Start of the updater...";

const std::string kPath31(31, 'p');
const std::string kPath32(32, 'p');

bed::Run Updater(const bed::Device &dev, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{bed::updater_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed::exec(dev, argv);
}

std::string Joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The start lines come first, for every command line.
void ExpectStartLines(const bed::Run &r)
{
    ASSERT_FALSE(r.syslog.empty());
    Texts texts = MessagesOf(r, kSource);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(kStart, texts[0]);
    EXPECT_EQ(r.syslog[0].text.substr(r.syslog[0].text.find(' ') + 1), kStart);
    std::string log = r.read(UPDT_LOG_PATH);
    EXPECT_NE(std::string::npos, log.find("\tStart of the update...\n")) << log;
}

TEST(CommandLine, UsageWithDashHFirst)
{
    REQUIRE_BED();
    const std::vector<std::string> lines[] = {
        {"-h"},
        {"-h", "-z"},            // whatever follows -h
        {"-h", "-k", "bad"},
        {"-v", "/volume2", "-h", "-f", "x"},
        {"-gxs", "-h"},          // after valid options, also clustered
        {"-xh"},
        {"-v", kPath31, "-h"},   // a path that just fits
    };
    for (const auto &args : lines) {
        SCOPED_TRACE(Joined(args));
        bed::Device dev;
        dev.remove(UPDT_INITRD_PATH); // the network test comes only after the options
        bed::Run r = Updater(dev, args);
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(0, r.exit_code) << r.err;
        // A banner line, then the usage lines exactly.
        size_t banner = r.out.find('\n');
        ASSERT_NE(std::string::npos, banner) << r.out;
        EXPECT_GT(banner, 0u);
        EXPECT_EQ(kUsageText, r.out.substr(banner + 1));
        EXPECT_EQ("", r.err);
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        ExpectStartLines(r);
        EXPECT_TRUE(r.calls_of(kNcq).empty());
        EXPECT_FALSE(r.logged("invalid option"));
        EXPECT_FALSE(r.logged(kNotAvailable));
    }
}

struct RejectCase {
    std::vector<std::string> args;
    std::string logLine;     // after the start line
    bool getoptDiagnostic;   // getopt itself complains on standard error
};

TEST(CommandLine, RejectedFormsEndWithAMinus21)
{
    REQUIRE_BED();
    const RejectCase cases[] = {
        {{"-z"}, "updater: invalid option [?]", true},
        {{"-v"}, "updater: invalid option [?]", true},         // missing argument
        {{"-g", "-k"}, "updater: invalid option [?]", true},
        {{"-f", "x"}, "updater: invalid option [f]", false},
        {{"-b", "/volume1"}, "updater: invalid option [b]", false},
        {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]", false},
        {{"-k", "pref"}, "updater: invalid option for -k [pre/post]", false},
        {{"-k", ""}, "updater: invalid option for -k [pre/post]", false},
        {{"-k", "pre", "-k", "posts"}, "updater: invalid option for -k [pre/post]", false},
        {{"-z", "-h"}, "updater: invalid option [?]", true},   // the first of them decides
        {{"-f", "x", "-h"}, "updater: invalid option [f]", false},
        {{"-k", "bad", "-h"}, "updater: invalid option for -k [pre/post]", false},
        {{"-gz"}, "updater: invalid option [?]", true},
        {{"-v", kPath32}, "updater: invalid option [v]: path longer than 31 characters", false},
        {{"-r", kPath32 + "/x"}, "updater: invalid option [r]: path longer than 31 characters", false},
        {{"-d", "/volume1/" + kPath32}, "updater: invalid option [d]: path longer than 31 characters", false},
        {{"-a", kPath32}, "updater: invalid option [a]: path longer than 31 characters", false},
        {{"-v", kPath32, "-h"}, "updater: invalid option [v]: path longer than 31 characters", false},
    };
    for (const RejectCase &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        bed::Device dev;
        dev.remove(UPDT_INITRD_PATH); // nor does a rejected run reach the NCQ script
        bed::Run r = Updater(dev, c.args);
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(255, r.exit_code) << r.err;
        EXPECT_EQ(kRejected, r.read(UPDT_PROGRESS_PATH));
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.getoptDiagnostic, !r.err.empty()) << r.err;
        ExpectStartLines(r);
        EXPECT_EQ((Texts{kStart, c.logLine}), MessagesOf(r, kSource));
        EXPECT_EQ(2u, r.syslog.size());
        EXPECT_TRUE(r.calls_of(kNcq).empty());
    }
}

// A progress record of an earlier run is overwritten in place, not left.
TEST(CommandLine, RejectionOverwritesAnOldProgressRecord)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(UPDT_PROGRESS_PATH, "R:0:      ");
    bed::Run r = Updater(dev, {"-f", "x"});
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(255, r.exit_code);
    EXPECT_EQ(kRejected, r.read(UPDT_PROGRESS_PATH));
}

struct NcqCase {
    const char *name;
    bool network;
    bool script;        // the script is present
    int failStatus;     // its first call exits with this (0: it succeeds)
    int failSignal;     // or is killed by this
    bool called, done;  // it ran; "Disable NCQ done" was logged
};

// What a task that follows start-up leaves in the log: its status, the
// lines of updater.cpp and how many lines other files add.
struct Task {
    std::vector<std::string> args;
    int status;
    Texts lines;
    size_t otherLines;
};
// No texts lie beside the build's updater: the pre-check's one line, from
// updater_check_compatibility.cpp, and 62.
const Task kPreCheck{{"-p"}, UPDT_ERR_INFORM_USER, {}, 1};
// The mount's own line comes from updater_mount.cpp, the failure from the
// disk check in updater_analysis.cpp.
const Task kDiskCheck{{"-d", "/volume2"}, 5, {"fail to mount root partition at /tmpRoot"}, 1};

TEST(CommandLine, NetworkInstallRunsTheNcqScript)
{
    REQUIRE_BED();
    const NcqCase cases[] = {
        {"ordinary install", false, true, 0, 0, false, false},
        {"network install", true, true, 0, 0, true, true},
        {"network install, script fails", true, true, 3, 0, true, false},
        {"network install, script killed", true, true, 0, SIGTERM, true, false},
        {"network install, no script", true, false, 0, 0, false, false},
    };
    for (const NcqCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        if (c.network)
            dev.remove(UPDT_INITRD_PATH);
        if (!c.script)
            dev.remove(UPDT_NCQ_SCRIPT);
        if (c.failStatus != 0 || c.failSignal != 0)
            dev.standin_fail(kNcq, 1, c.failStatus, c.failSignal);
        // A task that ends the run soon after start-up, without a progress
        // record: -p on an ordinary install; on a network install -d, whose
        // disk is missing here.
        const Task &task = c.network ? kDiskCheck : kPreCheck;
        bed::Run r = Updater(dev, task.args);
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(task.status, r.exit_code) << r.err;
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        std::vector<bed::Call> calls = r.calls_of(kNcq);
        if (c.called) {
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ(UPDT_NCQ_SCRIPT, calls[0].path);
            EXPECT_TRUE(calls[0].argv.empty());
        } else {
            EXPECT_TRUE(calls.empty());
        }
        // Nothing else is said about the script.
        EXPECT_EQ(c.done ? (Texts{kStart, "Disable NCQ done"}) : (Texts{kStart}), MessagesOf(r, kSource));
        EXPECT_EQ(task.lines, MessagesOf(r, "updater_analysis.cpp"));
        EXPECT_EQ(Texts{}, MessagesOf(r, "updater.cpp"));
        EXPECT_EQ((c.done ? 2u : 1u) + task.lines.size() + task.otherLines, r.syslog.size());
        ExpectStartLines(r);
    }
}

// getopt reads POSIXLY_CORRECT; the updater's parse must not change with it.
TEST(CommandLine, SameParseWhateverTheEnvironment)
{
    REQUIRE_BED();
    const std::vector<std::string> lines[] = {
        {"-h"},
        {"patch", "-h"},            // options after an operand still count
        {"patch", "-z"},
        {"-v", "/volume2", "patch", "-k", "bad"},
        {"patch", "-", "-xh"},
        {"--", "-h"},               // but not after "--"
        {"patch", "--", "-z"},
        {"-v", "--", "-h"},         // "--" as a value ends nothing
        {"patch", "other"},
        {"-g", "patch"},
    };
    for (const auto &args : lines) {
        SCOPED_TRACE(Joined(args));
        bed::Device plain;
        bed::Device posix;
        posix.env("POSIXLY_CORRECT", "1");
        bed::Run a = Updater(plain, args);
        bed::Run b = Updater(posix, args);
        ASSERT_TRUE(a.started) << a.why;
        ASSERT_TRUE(b.started) << b.why;
        EXPECT_EQ(a.exit_code, b.exit_code);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.err, b.err);
        EXPECT_EQ(a.read(UPDT_PROGRESS_PATH), b.read(UPDT_PROGRESS_PATH));
        EXPECT_EQ(MessagesOf(a, kSource), MessagesOf(b, kSource));
        EXPECT_EQ(MessagesOf(a, "updater.cpp"), MessagesOf(b, "updater.cpp"));
        EXPECT_EQ(a.syslog.size(), b.syslog.size());
    }
}

// What those command lines do, environment aside.
TEST(CommandLine, OperandsAreSkippedUpToDoubleDash)
{
    REQUIRE_BED();
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage, rejected;
    };
    // A valid line without a task option runs the update: the build tree
    // beside the binary holds no patch VERSION, so it ends with error 7.
    const Case cases[] = {
        {{"patch", "-h"}, 0, true, false},
        {{"patch", "-z"}, 255, false, true},
        {{"-v", "/volume2", "patch", "-k", "bad"}, 255, false, true},
        {{"patch", "-", "-xh"}, 0, true, false},
        {{"--", "-h"}, 7, false, false},
        {{"patch", "--", "-z"}, 7, false, false},
        {{"-v", "--", "-h"}, 0, true, false},
        {{"patch", "other"}, 7, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        bed::Device dev;
        dev.env("POSIXLY_CORRECT", "1");
        // The kernel's answer to the MTD driver's buffer call: a run that
        // ends in the analysis still releases it at its clean-up.
        bed::mtd::Sim::redboot().syscall405(0, ENOSYS).apply(dev);
        bed::Run r = Updater(dev, c.args);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(c.status, r.exit_code) << r.err;
        EXPECT_EQ(c.usage, r.out.find(kUsageText) != std::string::npos) << r.out;
        const bool fUpdated = !c.usage && !c.rejected;
        EXPECT_EQ(c.rejected ? kRejected : "", fUpdated ? "" : r.read(UPDT_PROGRESS_PATH));
        if (fUpdated) {
            EXPECT_EQ(0u, r.read(UPDT_PROGRESS_PATH).rfind("A:-7:", 0)) << r.read(UPDT_PROGRESS_PATH);
        }
        EXPECT_FALSE(r.logged(kNotAvailable));
    }
}

// The run state that start-up leaves, from the routine itself.
struct StateCase {
    const char *name;
    std::vector<std::string> args;
    bool emmc;
    const char *volume;
    const char *language;
    UPDT_RUN_FLAGS flags;
    int group;
};

UPDT_RUN_FLAGS Flags(void (*set)(UPDT_RUN_FLAGS *))
{
    UPDT_RUN_FLAGS f = {};
    if (set != nullptr)
        set(&f);
    return f;
}

TEST(CommandLine, OptionsFillTheRunState)
{
    REQUIRE_BED();
    const UPDT_RUN_FLAGS none = {};
    const StateCase cases[] = {
        {"defaults", {}, false, "/volume1", "enu", none, 0},
        {"-g without eMMC keeps the volume", {"-v", "/volume2", "-g"}, false, "/volume2", "enu", none, 1},
        {"-g without eMMC, default volume", {"-g"}, false, "/volume1", "enu", none, 1},
        {"-g on eMMC uses /tmp", {"-g"}, true, "/tmp", "enu", none, 1},
        {"-g on eMMC after -v", {"-v", "/volume2", "-g"}, true, "/tmp", "enu", none, 1},
        {"-v after -g on eMMC", {"-g", "-v", "/volume2"}, true, "/volume2", "enu", none, 1},
        {"last of -v -r -d wins", {"-v", "/volume2", "-r", "/volume3", "-d", "/volume4/upd@te"}, false,
         "/volume4/upd@te", "enu", Flags([](UPDT_RUN_FLAGS *f) { f->fSmallUpdate = f->fDiskCheck = 1; }), 0},
        {"31 characters fit", {"-v", std::string("/") + std::string(30, 'v')}, false, nullptr, "enu", none, 0},
        {"-x -s clustered", {"-xs"}, false, "/volume1", "enu",
         Flags([](UPDT_RUN_FLAGS *f) { f->fExtract = f->fEndLetterS = 1; }), 0},
        {"-p", {"-p"}, false, "/volume1", "enu", Flags([](UPDT_RUN_FLAGS *f) { f->fPreCheck = 1; }), 0},
        {"-k pre and -k post", {"-k", "post", "-k", "pre"}, false, "/volume1", "enu",
         Flags([](UPDT_RUN_FLAGS *f) { f->fPreHook = f->fPostHook = 1; }), 0},
        {"-a", {"-a", "/tmpRoot"}, false, "/volume1", "enu", Flags([](UPDT_RUN_FLAGS *f) {
             f->fRecoveryCheck = 1;
             snprintf(f->szRecoveryRoot, sizeof f->szRecoveryRoot, "/tmpRoot");
         }),
         0},
        {"-l", {"-l", "ger"}, false, "/volume1", "ger", none, 0},
        {"empty -l keeps enu", {"-l", ""}, false, "/volume1", "enu", none, 0},
        {"long -l is cut", {"-l", "abcdefghij"}, false, "/volume1", "abcdefg", none, 0},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        dev.file("/etc.defaults/yarvinfo.conf",
                 std::string("unique=\"yox_arm_ds1\"\nsupport_emmc_boot=\"") + (c.emmc ? "yes" : "no") + "\"\n");
        bed::Run r = bed::run(dev, [&c] {
            std::vector<std::string> words{"/volume1/upd@te/updater"};
            words.insert(words.end(), c.args.begin(), c.args.end());
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back(&w[0]);
            argv.push_back(nullptr);
            UPDT_RUN_FLAGS flags;
            memset(&flags, 0x5A, sizeof flags); // start-up clears what main passes
            EXPECT_EQ(UPDT_START_RUN, UPDTStartUp(static_cast<int>(words.size()), argv.data(), &flags));
            EXPECT_EQ(c.emmc ? 1 : 0, gSupportEmmcBoot);
            EXPECT_EQ(c.group, gIsGroupUpdate);
            EXPECT_EQ(0, gIsNetworkInstall);
            EXPECT_STREQ(c.volume != nullptr ? c.volume : c.args.back().c_str(), gszVolumePath);
            EXPECT_STREQ(c.language, gszLanguage);
            EXPECT_STREQ(c.flags.fPreCheck ? "/volume1/upd@te/updater" : "", gszUpdaterPath);
            EXPECT_EQ(0, flags.fUSBBoot);
            EXPECT_EQ(c.flags.fSmallUpdate, flags.fSmallUpdate);
            EXPECT_EQ(c.flags.fExtract, flags.fExtract);
            EXPECT_EQ(c.flags.fEndLetterS, flags.fEndLetterS);
            EXPECT_EQ(c.flags.fPreCheck, flags.fPreCheck);
            EXPECT_EQ(c.flags.fPreHook, flags.fPreHook);
            EXPECT_EQ(c.flags.fPostHook, flags.fPostHook);
            EXPECT_EQ(c.flags.fDiskCheck, flags.fDiskCheck);
            EXPECT_EQ(c.flags.fRecoveryCheck, flags.fRecoveryCheck);
            EXPECT_STREQ(c.flags.szRecoveryRoot, flags.szRecoveryRoot);
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
    }
}

// The boot layout and the network test come from the device, not options.
TEST(CommandLine, StartUpReadsTheDevice)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.dyn_module("1\n").remove(UPDT_INITRD_PATH);
    bed::Run r = bed::run(dev, [] {
        char arg0[] = "updater";
        char *argv[] = {arg0, nullptr};
        UPDT_RUN_FLAGS flags = {};
        EXPECT_EQ(UPDT_START_RUN, UPDTStartUp(1, argv, &flags));
        EXPECT_EQ(1, flags.fUSBBoot);
        EXPECT_EQ(1, gIsNetworkInstall);
        EXPECT_EQ(0, gSupportEmmcBoot);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(1u, r.calls_of(kNcq).size());
}

} // namespace
