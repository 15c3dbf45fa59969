// The reboot replacement in the bed: the swap and restore of /sbin/reboot,
// poweroff and halt on the bed's own /sbin (the real sh, cp and ln), and
// the updater started as reboot against the simulated controller, with a
// standing wall clock and a hardware daemon of the case's own. Every case
// runs in a PID namespace of its own: the code under test signals a pid
// read from a file and runs /sbin/poweroff as root.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "testbed.h"
#include "updt_reboot.h"
#include "yarv_hw.h"

namespace {

using bed::mtd::Sim;
using Strings = std::vector<std::string>;

// The updater's directory in the bed. The swap cases chdir here first, and the "no ./updater"
// rows, which leave this directory empty, fail with "failed to create new reboot.", so the updater
// is taken from the working directory.
constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr const char *kUpdaterBytes = "#!/bin/sh\n# the updater\n";
// kDay is an exact multiple of 86400, so At() hours are UTC clock hours on that day.
constexpr int64_t kDay = 1796860800; // 2026-12-10 00:00:00 UTC, a Thursday

int64_t At(int hour, int minute, int second)
{
    // For example, At(10, 58, 30) is kDay + 36000 + 3480 + 30 = kDay + 39510. Callers subtract
    // 86400 themselves to reach the day before.
    return kDay + hour * 3600 + minute * 60 + second;
}

// Runs body inside the bed, on the device with the simulated controller applied to it, in a PID
// namespace of its own with a 60-second limit. dev is a copy, so the caller's device is left as it
// was. A run that fails to start, is killed or exits nonzero fails the case here, but the Run is
// still returned so its syslog and controller requests can be checked.
bed::Run RunCase(const Sim &sim, bed::Device dev, std::function<int()> body)
{
    dev.own_pids().timeout(60);
    sim.apply(dev);
    bed::Run run = bed::run(dev, std::move(body));
    EXPECT_TRUE(run.started) << run.why;
    // Only an exit with code 0 passes. Otherwise the message shows the signal number and the run's
    // stderr.
    EXPECT_TRUE(run.exited && run.exit_code == 0) << "signal " << run.signal << "\n" << run.err;
    return run;
}

// The routine's messages without their "updater_reboot.cpp:<line> " prefix.
Strings Messages(const bed::Run &run)
{
    // Built once for all calls. The prefix must start the line: the file name, one or more digits,
    // then one space.
    static const std::regex prefix("^updater_reboot\\.cpp:[0-9]+ ");
    Strings texts;
    for (const bed::LogLine &line : run.syslog) {
        // Every line the routine logs is expected at LOG_ERR, so a message at any other priority
        // fails the case even when its text matches.
        EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line.text, m, prefix)) << line.text;
        // A line without the prefix is kept whole, so the later comparison shows it rather than
        // losing it. m.suffix() is the text after the prefix.
        texts.push_back(m.empty() ? line.text : m.suffix().str());
    }
    return texts;
}

// ---------------------------------------------------------------------------
// Swap and restore

// What a name in /sbin is: "-" (absent), "file <mode> <content>" or
// "link <target>".
std::string Describe(const std::string &path)
{
    struct stat st;
    // lstat, not stat, so a link is described as a link and not as the file it leads to, and a
    // dangling link still counts as present.
    if (lstat(path.c_str(), &st) != 0)
        return "-";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        // readlink does not add a terminator. The buffer is zeroed and one byte is held back. A
        // failed readlink (-1) gives "link " with an empty target.
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        return "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    char mode[8];
    // Keeps the permission, setuid, setgid and sticky bits as four octal digits. For example, a
    // mode of 0100755 becomes "0755".
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Anything that is neither a link nor a regular file, such as a directory, is described as
    // "other".
    return std::string(S_ISREG(st.st_mode) ? "file " : "other ") + mode + " " + content.str();
}

// A snapshot of /sbin: the four watched names as Describe strings, plus every entry name, "." and
// ".." included. Comparing two snapshots therefore catches any file added or removed anywhere in
// /sbin.
struct Sbin {
    std::string reboot, bak, poweroff, halt;
    std::set<std::string> names;
};

Sbin Look()
{
    Sbin s{Describe("/sbin/reboot"), Describe("/sbin/reboot.bak"), Describe("/sbin/poweroff"),
           Describe("/sbin/halt"), {}};
    // If /sbin cannot be opened, names stays empty.
    if (DIR *dir = opendir("/sbin")) {
        while (dirent *e = readdir(dir))
            s.names.insert(e->d_name);
        closedir(dir);
    }
    return s;
}

// what labels each failure, so the table row that failed can be told apart.
void ExpectSame(const Sbin &before, const Sbin &after, const std::string &what)
{
    EXPECT_EQ(before.reboot, after.reboot) << what;
    EXPECT_EQ(before.bak, after.bak) << what;
    EXPECT_EQ(before.poweroff, after.poweroff) << what;
    EXPECT_EQ(before.halt, after.halt) << what;
    EXPECT_EQ(before.names, after.names) << what << ": nothing added or taken in /sbin";
}

// Links points poweroff and halt at the absolute "/sbin/reboot". RelativeLinks points them at
// "reboot". Files keeps the bed's three separate files.
enum class Layout { Links, RelativeLinks, Files };

// A network install is modelled by removing /initrd, which UPDTIsInitrdAbsent then reports as 1.
// withUpdater false leaves kPatchDir as an empty directory.
bed::Device DeviceWith(Layout layout, bool networkInstall, bool withUpdater = true)
{
    bed::Device dev;
    if (layout == Layout::Links) {
        dev.symlink("/sbin/poweroff", "/sbin/reboot").symlink("/sbin/halt", "/sbin/reboot");
    } else if (layout == Layout::RelativeLinks) {
        dev.symlink("/sbin/poweroff", "reboot").symlink("/sbin/halt", "reboot");
    }
    // Files: the bed's three stand-ins, each with content of its own.
    if (networkInstall)
        dev.remove("/initrd");
    if (withUpdater)
        dev.file(std::string(kPatchDir) + "/updater", kUpdaterBytes, 0755);
    else
        dev.dir(kPatchDir);
    return dev;
}

struct LayoutCase {
    const char *what;
    Layout layout;
    bool networkInstall;
};

TEST(RebootSwap, ReplaceThenRestorePerLayout)
{
    REQUIRE_BED();
    // In the network-install rows, poweroff and halt are expected untouched by both swap and
    // restore. In every other row, restore leaves them as links to /sbin/reboot, even where they
    // started as relative links or as separate files.
    const LayoutCase cases[] = {
        {"links", Layout::Links, false},
        {"relative links", Layout::RelativeLinks, false},
        {"files", Layout::Files, false},
        {"network install, links", Layout::Links, true},
        {"network install, files", Layout::Files, true},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.what);
        bed::Run run = RunCase(Sim::redboot(), DeviceWith(c.layout, c.networkInstall), [&c] {
            // The updater is taken from here, so the body works in kPatchDir.
            EXPECT_EQ(0, chdir(kPatchDir));
            const Sbin before = Look();
            EXPECT_EQ(0, UPDTReplaceRebootBinary());
            const Sbin swapped = Look();
            EXPECT_EQ("file 0755 " + std::string(kUpdaterBytes), swapped.reboot);
            // The original reboot is saved as reboot.bak with the same mode and content.
            EXPECT_EQ(before.reboot, swapped.bak);
            if (c.networkInstall) {
                EXPECT_EQ(before.poweroff, swapped.poweroff);
                EXPECT_EQ(before.halt, swapped.halt);
            } else {
                // Copies of the real command, not links that now lead to the updater.
                EXPECT_EQ(before.reboot, swapped.poweroff);
                EXPECT_EQ(before.reboot, swapped.halt);
            }
            // reboot.bak is the only name added, and none of the existing names goes away.
            std::set<std::string> names = before.names;
            names.insert("reboot.bak");
            EXPECT_EQ(names, swapped.names) << "nothing else left in /sbin";

            EXPECT_EQ(0, UPDTRestoreRebootBinary());
            const Sbin restored = Look();
            EXPECT_EQ(before.reboot, restored.reboot);
            EXPECT_EQ("-", restored.bak);
            EXPECT_EQ(c.networkInstall ? before.poweroff : "link /sbin/reboot", restored.poweroff);
            EXPECT_EQ(c.networkInstall ? before.halt : "link /sbin/reboot", restored.halt);
            EXPECT_EQ(before.names, restored.names);
            return 0;
        });
        // A successful swap followed by a restore logs nothing.
        EXPECT_TRUE(run.syslog.empty());
    }
}

// A bind mount on a name makes its removal (and rename) fail.
void Pin(bed::Device &dev, const std::string &path)
{
    // The bind is made from the host, on the name under the bed's root, before the run starts. A
    // failed bind throws, so no row runs with its name left unpinned. path is captured by value
    // because dev keeps the callback after Pin returns.
    dev.before_run([path](const std::string &root) {
        std::string host = root + path;
        if (mount(host.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("bind " + path + ": " + strerror(errno));
    });
}

struct FailureCase {
    const char *what;
    Layout layout;
    bool networkInstall;
    bool withUpdater;
    const char *pinned;      // a name that cannot be removed
    rlim_t fileSizeLimit;    // RLIM_INFINITY, or cp's writes stop there
    bool fileSizeSignal;     // the limit kills cp instead of failing its write
    // The value UPDTReplaceRebootBinary must return. The rows use -1 when a removal fails, 1 when
    // a copy fails, and 128 + SIGXFSZ when the limit kills the copy.
    int result;
    const char *message;
    // The default lets rows leave this out.
    const char *shell = nullptr;  // /bin/sh: the bed's own unless named
};

// Whatever step fails, /sbin is as it was, and the result is the step's.
TEST(RebootSwap, AFailedReplaceLeavesSbinAsItWas)
{
    REQUIRE_BED();
    // Each row expects exactly one message and the listed result. For example, the "poweroff
    // cannot be removed" row pins /sbin/poweroff and expects -1 and "failed to remove original
    // poweroff.".
    const FailureCase cases[] = {
        {"poweroff cannot be removed", Layout::Files, false, true, "/sbin/poweroff", RLIM_INFINITY, false, -1,
         "failed to remove original poweroff."},
        {"halt cannot be removed", Layout::Files, false, true, "/sbin/halt", RLIM_INFINITY, false, -1,
         "failed to remove original halt."},
        {"no ./updater, links", Layout::Links, false, false, nullptr, RLIM_INFINITY, false, 1,
         "failed to create new reboot."},
        {"no ./updater, files", Layout::Files, false, false, nullptr, RLIM_INFINITY, false, 1,
         "failed to create new reboot."},
        {"no ./updater, network install", Layout::Links, true, false, nullptr, RLIM_INFINITY, false, 1,
         "failed to create new reboot."},
        // The stand-in reboot is longer than 64 bytes, the updater shorter.
        {"the poweroff copy fails half-way", Layout::RelativeLinks, false, true, nullptr, 64, false, 1,
         "failed to create new poweroff."},
        {"the poweroff copy is killed", Layout::Links, false, true, nullptr, 64, true, 128 + SIGXFSZ,
         "failed to create new poweroff."},
        // A shell that runs its one command in its own place reports the
        // signal, not an exit status.
        {"the poweroff copy is killed, no shell between", Layout::Links, false, true, nullptr, 64, true,
         128 + SIGXFSZ, "failed to create new poweroff.", "bash"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
#ifdef YOX_TARGET_EMULATOR
        // The last rows: every earlier one has run.
        if (c.fileSizeSignal)
            GTEST_SKIP() << "the emulator takes the case's file-size limit for itself: a copy killed by it is "
                            "shown in the native builds";
#endif
        // Each row gets a new device, so a pin or a shell link from one row does not carry over
        // into the next.
        bed::Device dev = DeviceWith(c.layout, c.networkInstall, c.withUpdater);
        if (c.pinned)
            Pin(dev, c.pinned);
        if (c.shell)
            dev.symlink("/bin/sh", c.shell);
        bed::Run run = RunCase(Sim::redboot(), dev, [&c] {
            EXPECT_EQ(0, chdir(kPatchDir));
            const Sbin before = Look();
            if (c.fileSizeLimit != RLIM_INFINITY) {
                // The signal disposition and the limit are set in the run's process and are
                // inherited by the cp it starts. With SIG_IGN, a write past the limit fails and cp
                // exits nonzero. With SIG_DFL, SIGXFSZ kills cp.
                signal(SIGXFSZ, c.fileSizeSignal ? SIG_DFL : SIG_IGN);
                // The soft and hard limits are both set, so the child cannot raise the limit
                // again.
                struct rlimit limit = {c.fileSizeLimit, c.fileSizeLimit};
                EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
            }
            EXPECT_EQ(c.result, UPDTReplaceRebootBinary());
            // Whatever step fails, the snapshot must equal the one taken before the call.
            ExpectSame(before, Look(), c.what);
            return 0;
        });
        EXPECT_EQ(Strings{c.message}, Messages(run));
    }
}

TEST(RebootSwap, RestoreWithoutASavedCopyChangesNothing)
{
    REQUIRE_BED();
    bed::Device dev = DeviceWith(Layout::Files, false);
    // Replaces the bed's reboot with the updater bytes and leaves no reboot.bak. Restore is
    // expected to return -1, log one message and change nothing.
    dev.file("/sbin/reboot", kUpdaterBytes, 0755); // as if swapped, but nothing saved
    bed::Run run = RunCase(Sim::redboot(), dev, [] {
        const Sbin before = Look();
        EXPECT_EQ(-1, UPDTRestoreRebootBinary());
        ExpectSame(before, Look(), "no reboot.bak");
        return 0;
    });
    EXPECT_EQ(Strings{"backup file does not exist."}, Messages(run));
}

// A swap cut short by a power cut: the restore still brings every command
// back, whatever of the three is missing.
TEST(RebootSwap, RestoreUndoesAHalfSwap)
{
    REQUIRE_BED();
    const std::string real = "#!/bin/sh\n# the real reboot\n";
    // Each flag says whether that name exists beside reboot.bak when the restore runs.
    struct Half {
        const char *what;
        bool reboot, poweroff, halt;
    } halves[] = {
        {"cut after the first rename", false, true, true},
        {"cut after poweroff's removal", false, false, true},
        {"cut after halt's removal", false, false, false},
        {"cut during the updater's copy", true, true, false},
    };
    for (const Half &h : halves) {
        SCOPED_TRACE(h.what);
        bed::Device dev;
        // Starts from none of the three names, then adds back only the ones the row lists.
        dev.remove("/sbin/reboot").remove("/sbin/poweroff").remove("/sbin/halt");
        dev.file("/sbin/reboot.bak", real, 0755);
        if (h.reboot)
            dev.file("/sbin/reboot", "#!/bin/sh\n# the upd", 0755);
        if (h.poweroff)
            dev.file("/sbin/poweroff", real, 0755);
        if (h.halt)
            dev.file("/sbin/halt", real, 0755);
        bed::Run run = RunCase(Sim::redboot(), dev, [&real] {
            EXPECT_EQ(0, UPDTRestoreRebootBinary());
            const Sbin after = Look();
            // Whatever was missing, reboot must become the saved file again, reboot.bak must be
            // gone, and both other commands must be links to /sbin/reboot.
            EXPECT_EQ("file 0755 " + real, after.reboot);
            EXPECT_EQ("-", after.bak);
            EXPECT_EQ("link /sbin/reboot", after.poweroff);
            EXPECT_EQ("link /sbin/reboot", after.halt);
            return 0;
        });
        EXPECT_TRUE(run.syslog.empty());
    }
}

// ---------------------------------------------------------------------------
// Started as reboot

std::string ScheduleFor(int hour, int minute)
{
    // The expected schedule record as raw bytes. It is zeroed first, so unused entries and padding
    // are zero in the byte comparison. Each entry lists the minute first, then the hour.
    AUTO_POWER_ON s;
    memset(&s, 0, sizeof(s));
    s.num = 1;
    s.enabled = 1;
    s.sched[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 0x7F};
    return std::string(reinterpret_cast<const char *>(&s), sizeof(s));
}

struct Request {
    unsigned long request;
    std::string bytes;
};

std::vector<Request> BiosRequests(const bed::Run &run)
{
    std::vector<Request> out;
    // Reads the simulated controller's log of "yarvbios" operations. req holds the request number
    // in decimal, and args[0] holds the payload in hex.
    for (const bed::mtd::Op &op : bed::mtd::observe(run.root).ops_of("yarvbios", "")) {
        Request r{strtoul(op.req.c_str(), nullptr, 10), ""};
        const std::string hex = op.args.empty() ? "" : op.args[0];
        // Each byte is made from two hex digits, so "0057" gives the bytes 0x00 and 0x57. An odd
        // trailing digit is dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            r.bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        out.push_back(r);
    }
    return out;
}

std::string EnableCommand()
{
    // The payload expected to follow each schedule: 136 bytes, of which only record[1] is nonzero.
    std::string record(136, '\0');
    record[0] = 0x00;
    record[1] = 0x57;
    return record;
}

Sim Controller(int64_t now)
{
    Sim sim = Sim::redboot();
    // The controller's wall clock is set to now, and the cases pass values built with At().
    sim.bios().wall_clock(now);
    return sim;
}

TEST(RunAsReboot, OnlyTheNameRebootPowersOff)
{
    REQUIRE_BED();
    // Only an exact final component "reboot" counts, so a trailing slash, a prefix or a suffix
    // gives 1 and sends nothing to the controller. A null name gives -1 and the one "Invalid
    // parameter." message.
    const char *const others[] = {"updater", "rebootx", "xreboot", "/sbin/reboot/", "reboot.bak", "", "/"};
    const char *const reboots[] = {"reboot", "/x/reboot", "/sbin/reboot", "./reboot"};
    bed::Device dev;
    dev.env("TZ", "UTC0");
    bed::Run run = RunCase(Controller(At(10, 58, 30)), dev, [&] {
        EXPECT_EQ(-1, UPDTRunAsReboot(nullptr));
        for (const char *name : others)
            EXPECT_EQ(1, UPDTRunAsReboot(name)) << name;
        for (const char *name : reboots)
            EXPECT_EQ(0, UPDTRunAsReboot(name)) << name;
        return 0;
    });
    EXPECT_EQ(Strings{"Invalid parameter."}, Messages(run));
    std::vector<Request> got = BiosRequests(run);
    // Each accepted name must send exactly a schedule and then the switch payload, in that order.
    // At 10:58:30 UTC, the schedule is for 11:01.
    ASSERT_EQ(2 * std::size(reboots), got.size()) << "one schedule and one switch per reboot";
    for (size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(YARV_BIOS_IOC_AUTO_POWER_ON, got[i].request);
        EXPECT_EQ(ScheduleFor(11, 1), got[i].bytes);
        EXPECT_EQ(YARV_BIOS_IOC_HW_CMD, got[i + 1].request);
        EXPECT_EQ(EnableCommand(), got[i + 1].bytes);
    }
    std::vector<bed::Call> poweroffs = run.calls_of("poweroff");
    ASSERT_EQ(std::size(reboots), poweroffs.size());
    // Only the first call is checked for the path and for empty arguments.
    EXPECT_EQ("/sbin/poweroff", poweroffs[0].path);
    EXPECT_TRUE(poweroffs[0].argv.empty());
}

TEST(RunAsReboot, NoPowerOffWithoutAPowerOn)
{
    REQUIRE_BED();
    Sim refusing = Controller(At(10, 0, 0));
    // When the controller refuses the schedule with EIO, the call still returns 0, but it logs the
    // message and does not run poweroff.
    refusing.bios_result(YARV_BIOS_IOC_AUTO_POWER_ON, EIO);
    bed::Run run = RunCase(refusing, bed::Device(), [] {
        EXPECT_EQ(0, UPDTRunAsReboot("/sbin/reboot"));
        return 0;
    });
    EXPECT_EQ(Strings{"Failed to set next power-on. please do it manually."}, Messages(run));
    EXPECT_TRUE(run.calls_of("poweroff").empty());
}

struct ClockCase {
    const char *zone;
    int64_t now;         // the system clock
    std::string bios;    // the controller's clock during a network install, else empty
    int hour, minute;    // the power-on the device gets, in UTC
};

TEST(SetNextPowerOn, TimesFromTheClock)
{
    REQUIRE_BED();
    auto clock = [](int hour, int minute, int second) {
        // The controller clock bytes are second, minute and hour, followed by four bytes that the
        // cases keep fixed.
        return std::string{static_cast<char>(second), static_cast<char>(minute), static_cast<char>(hour), 1, 2, 3, 4};
    };
    // The system-clock rows match the clock plus 150 seconds, cut to the minute: 10:58:30 gives
    // 11:01:00 (11:01), while 10:58:29 gives 11:00:59 (11:00). The controller-clock rows match its
    // local time plus 90 seconds: 23:59:30 gives 00:01:00 (0:01), while 23:59:29 gives 00:00:59
    // (0:00).
    const ClockCase cases[] = {
        {"UTC0", At(10, 58, 30), "", 11, 1},
        {"UTC0", At(10, 58, 29), "", 11, 0},
        {"UTC0", At(23, 59, 10), "", 0, 1},
        {"UTC0", At(23, 58, 30), "", 0, 1},
        {"UTC0", At(0, 0, 0), "", 0, 2},
        // Local time, then into UTC: 07:59:45 in UTC+8 powers on at 08:02.
        {"CST-8", At(23, 59, 45) - 86400, "", 0, 2},
        {"IST-5:30", At(4, 29, 0), "", 4, 31},
        // The controller's clock (local time), one minute's lead.
        {"UTC0", At(3, 0, 0), clock(12, 0, 45), 12, 2},
        {"UTC0", At(3, 0, 0), clock(12, 0, 29), 12, 1},
        {"UTC0", At(3, 0, 0), clock(23, 59, 29), 0, 0},
        {"UTC0", At(3, 0, 0), clock(23, 59, 30), 0, 1},
        {"CST-8", At(3, 0, 0), clock(7, 59, 0), 0, 0},
    };
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + (c.bios.empty() ? " system clock " : " controller clock ") +
                     std::to_string(c.now));
        Sim sim = Controller(c.now);
        bed::Device dev;
        dev.env("TZ", c.zone);
        if (!c.bios.empty()) {
            sim.bios_clock(c.bios);
            // The controller clock is given only together with a network install, the one case in
            // which its clock is read.
            dev.remove("/initrd");
        }
        bed::Run run = RunCase(sim, dev, [] {
            EXPECT_EQ(0, UPDTSetNextPowerOn());
            return 0;
        });
        std::vector<Request> got = BiosRequests(run);
        // In a network install, the first request reads the controller's clock, so the schedule
        // and the switch move up by one place.
        size_t at = c.bios.empty() ? 0 : 1;
        ASSERT_EQ(at + 2, got.size());
        if (!c.bios.empty()) {
            EXPECT_EQ(YARV_BIOS_IOC_GET_TIME, got[0].request);
        }
        EXPECT_EQ(ScheduleFor(c.hour, c.minute), got[at].bytes);
        EXPECT_EQ(EnableCommand(), got[at + 1].bytes);
        EXPECT_TRUE(run.syslog.empty());
    }
}

TEST(SetNextPowerOn, ControllerClockFailures)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.remove("/initrd");
    auto fails = [] {
        EXPECT_EQ(-1, UPDTSetNextPowerOn());
        return 0;
    };
    bed::Run noDevice = RunCase(Sim::redboot(), dev, fails);
    EXPECT_EQ(Strings{"Failed to get device."}, Messages(noDevice));

    Sim clockFails = Controller(At(1, 0, 0));
    clockFails.bios_result(YARV_BIOS_IOC_GET_TIME, EIO);
    bed::Run noClock = RunCase(clockFails, dev, fails);
    EXPECT_EQ(Strings{"Failed to get current time."}, Messages(noClock));
    // Only the clock read was sent, so a failed time read sends no schedule.
    EXPECT_EQ(1u, BiosRequests(noClock).size()) << "no schedule without a time";

    // A clock the schedule cannot take is no power-on either.
    Sim badClock = Controller(At(1, 0, 0));
    // Minute and hour bytes of 99. The run is expected to fail with the same message as a refused
    // schedule.
    badClock.bios_clock(std::string{0, 99, 99, 0, 0, 0, 0});
    bed::Run bad = RunCase(badClock, dev, fails);
    EXPECT_EQ(Strings{"Failed to set next power-on. please do it manually."}, Messages(bad));
}

// ---------------------------------------------------------------------------
// The hardware daemon

struct Daemon {
    // Stays -1 until fork. status stays -1 until the reaper thread stores the wait status.
    pid_t pid = -1;
    std::thread reaper;
    std::atomic<int> status{-1};
};

// A child that ends once the run has started its nth sleep() (never when
// negative), reaped the moment it ends: a zombie would still answer signal
// 0. Counting the waits, not timing them, keeps its end between the checks
// that must see it alive and the one that must not, however late either
// process is scheduled.
void StartDaemon(Daemon *d, int endAtSleep)
{
    // The child loops in pause() until a signal ends it, or exits once the count is reached.
    d->pid = fork();
    if (d->pid == 0) {
        if (endAtSleep < 0) {
            for (;;)
                pause();
        }
        // Not sleep(): the run's own sleeps are what it counts.
        while (bed::mtd::sleeps_started() < static_cast<size_t>(endAtSleep))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // _exit, so the child runs neither the parent's exit handlers nor the test framework's
        // teardown.
        _exit(0);
    }
    // The reaper retries waitpid on EINTR. It holds d, so callers must join it before the Daemon
    // goes out of scope.
    d->reaper = std::thread([d] {
        int status = 0;
        while (waitpid(d->pid, &status, 0) < 0 && errno == EINTR) {
        }
        d->status = status;
    });
}

void WritePidFile(const std::string &content)
{
    // UPDT_HWMGD_PID_FILE comes from the header. Opening it truncates any earlier content.
    std::ofstream(UPDT_HWMGD_PID_FILE) << content;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    // Seconds of steady time since the given point, as a double.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(SetNextPowerOn, NoDaemonToWaitFor)
{
    REQUIRE_BED();
    bed::Run run = RunCase(Controller(At(9, 0, 0)), bed::Device(), [] {
        // A child that is forked and then reaped leaves a pid with no process behind it, inside
        // the run's own PID namespace.
        pid_t gone = fork();
        if (gone == 0)
            _exit(0);
        waitpid(gone, nullptr, 0);
        // The four cases are: no pid file, text that is not a number, the pid of that reaped
        // child, and "0". Each must return 0 in under 0.9 seconds, which is less than one wait of
        // a second.
        const std::string files[] = {"", "hwmgd\n", std::to_string(gone) + "\n", "0\n"};
        for (size_t i = 0; i < std::size(files); ++i) {
            unlink(UPDT_HWMGD_PID_FILE);
            if (i > 0)
                WritePidFile(files[i]);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(0, UPDTSetNextPowerOn()) << i;
            EXPECT_LT(Seconds(start), 0.9) << "no wait for pid file " << i;
        }
        return 0;
    });
    EXPECT_TRUE(run.syslog.empty());
    // Four calls, each sending a schedule and a switch, make 8 requests.
    EXPECT_EQ(8u, BiosRequests(run).size());
}

TEST(SetNextPowerOn, ADaemonThatEndsStopsTheWait)
{
    REQUIRE_BED();
    double took = 0;
    bed::Run run = RunCase(Controller(At(9, 0, 0)), bed::Device(), [&took] {
        Daemon d;
        // Alive at the first two looks, gone during the second wait.
        StartDaemon(&d, 2);
        WritePidFile(std::to_string(d.pid) + "\n");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, UPDTSetNextPowerOn());
        took = Seconds(start);
        d.reaper.join();
        EXPECT_TRUE(WIFEXITED(d.status.load())) << "the daemon ended by itself";
        // The two logged countdown steps match two sleeps of a second, so at least 1.9 seconds
        // must pass. The 4-second cap keeps a longer wait from passing unnoticed.
        EXPECT_GE(took, 1.9) << "two real waits of a second";
        EXPECT_LT(took, 4.0);
        return 0;
    });
    EXPECT_EQ((Strings{"Waiting for hwmgd terminatation --- 5", "Waiting for hwmgd terminatation --- 4"}),
              Messages(run));
    EXPECT_EQ(2u, BiosRequests(run).size());
}

TEST(SetNextPowerOn, ADaemonThatStaysIsKilled)
{
    REQUIRE_BED();
    bed::Run run = RunCase(Controller(At(9, 0, 0)), bed::Device(), [] {
        Daemon d;
        StartDaemon(&d, -1);
        // Written without a trailing newline, unlike the other case, so a pid is expected to be
        // read either way.
        WritePidFile(std::to_string(d.pid));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, UPDTSetNextPowerOn());
        double took = Seconds(start);
        d.reaper.join();
        EXPECT_TRUE(WIFSIGNALED(d.status.load()) && WTERMSIG(d.status.load()) == SIGKILL);
        // Five waits of a second, then three more after the signal.
        EXPECT_GE(took, 8.0);
        EXPECT_LT(took, 11.0);
        return 0;
    });
    // Five countdown messages, from 5 down to 1, are followed by the kill. The reaper must then
    // see SIGKILL as the child's end.
    EXPECT_EQ((Strings{"Waiting for hwmgd terminatation --- 5", "Waiting for hwmgd terminatation --- 4",
                       "Waiting for hwmgd terminatation --- 3", "Waiting for hwmgd terminatation --- 2",
                       "Waiting for hwmgd terminatation --- 1", "Send SIGKILL to Hwmgd"}),
              Messages(run));
    EXPECT_EQ(2u, BiosRequests(run).size());
}

TEST(IsInitrdAbsent, TellsANetworkInstall)
{
    REQUIRE_BED();
    bed::Device installed;
    RunCase(Sim::redboot(), installed, [] {
        // 0 while /initrd exists.
        EXPECT_EQ(0, UPDTIsInitrdAbsent());
        return 0;
    });
    bed::Device network;
    network.remove("/initrd");
    RunCase(Sim::redboot(), network, [] {
        // 1 once /initrd is removed, the bed's model of a network install.
        EXPECT_EQ(1, UPDTIsInitrdAbsent());
        return 0;
    });
}

} // namespace
