// The pre-check in the bed: the reason file and the answer for the running
// system's records, the package markers under /var/packages, the volumes
// (sized tmpfs, USB, read-only, an ext2 of 1 KB blocks for the exact
// boundary) and the patch's texts; then -p through the built updater.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_compatibility.h"
#include "updt_state.h"
#include "updt_status.h"

namespace {

using Strings = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;
using updt_test::MessagesOf;
using updt_test::RanClean;

// These source names are passed to MessagesOf. The check's own log lines and the volume rule's
// lines are compared separately, so a line logged by one never shows up in the other's
// expectation.
constexpr const char *kSource = "updater_check_compatibility.cpp";
constexpr const char *kRuleSource = "updater_analysis.cpp";
// Outside the volumes, so that the patch takes none of their room.
constexpr const char *kDir = "/upd@te";
// PrecheckDevice plants this file. A test can then tell whether the check rewrote the reason file
// (it reads "yes" or a new reason) or removed it (StopsWithoutAReason).
constexpr const char *kStale = "can_continue=no\nreason=from an earlier run\n";

// The expected reason strings in the tests below spell out these same texts literally, such as
// "<b>Remove first:</b>" and "Go on anyway?". Changing a value here means changing those literals
// too.
const Texts kTexts = {
    {"not_enough_version", "Install %s before this update."},
    {"incompatible_desc", "<b>Remove first:</b>"},
    {"never_support_desc", "<b>Gone for good:</b>"},
    {"full_volume_desc", "<b>The volume is full.</b>"},
    {"confirm_continue", "Go on anyway?"},
};

// Builds an [update] section with one key="value" line per entry, in std::map order (sorted by
// key). For example, {"a","x"} gives "[update]\na=\"x\"\n". Values are not escaped, so a test that
// needs a raw or unquoted line appends it by hand.
std::string StringsFile(const Texts &texts)
{
    std::string s = "[update]\n";
    for (const auto &t : texts)
        s += t.first + "=\"" + t.second + "\"\n";
    return s;
}

// Writes the running system's VERSION. For example, SysVersion(4, 50, 5564) gives productversion
// "4.50" and buildnumber "5564". The check then logs orgYOXVersion=450, which is major*100+minor.
std::string SysVersion(int major, int minor, int build)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"0\"\nproductversion=\"" + std::to_string(major) + "." + std::to_string(minor) +
           "\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// Describes a patch for 7.1 build 7400 on platform yox_arm_ds1. Only packageextractsize varies. It
// is written in decimal, so negative and extreme values reach the parser as text.
std::string PatchVersion(long long packageKB)
{
    return "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\nproductversion=\"7.1\"\n"
           "buildnumber=\"7400\"\nunique=\"yox_arm_ds1\"\nextractsize=\"2048\"\npackageextractsize=\"" +
           std::to_string(packageKB) + "\"\nindexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n";
}

// Gives the exact two-line content of the reason file, each line ending in a newline. The tests
// compare whole files against it.
std::string Reason(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// Gives one list item per package display name. The tests concatenate these in table order to
// build the expected reason.
std::string Item(const char *szName)
{
    return std::string("<li style=\"list-style-position: inside;\">") + szName + "</li>";
}

// A system of build 7300 with room on /volume1, a patch of 1000 KB of
// packages, the texts above in enu and a reason file of an earlier run.
bed::Device PrecheckDevice()
{
    bed::Device dev;
    // The files sit under kDir, which is the default updater's directory in Precheck. So the check
    // finds the patch VERSION and texts beside the updater.
    dev.file(std::string(kDir) + "/VERSION", PatchVersion(1000))
        .file(std::string(kDir) + "/texts/enu/strings", StringsFile(kTexts))
        .file(UPDT_REASON_PATH, kStale);
    return dev;
}

// For each row index, creates an empty file /var/packages/<name>/enabled, where <name> is column 0
// of pTable. Each index must be below the table's row count. Returns dev so calls can be chained.
bed::Device &Enable(bed::Device &dev, const char *const (*pTable)[2], const std::vector<int> &rows)
{
    for (int row : rows)
        dev.file(std::string("/var/packages/") + pTable[row][0] + "/enabled", "");
    return dev;
}

// The pre-check started as the updater in szDir would start it.
bed::Run Precheck(const bed::Device &dev, const std::string &updaterPath = std::string(kDir) + "/updater",
                  const char *szLanguage = "enu")
{
    // The lambda runs inside the bed. It sets the two globals that the check reads before calling
    // UPDTCheckCompatibility, and its return value becomes r.exit_code. snprintf with "%s"
    // truncates a value that does not fit the buffer.
    return bed::run(dev, [updaterPath, szLanguage] {
        snprintf(gszUpdaterPath, sizeof(gszUpdaterPath), "%s", updaterPath.c_str());
        snprintf(gszLanguage, sizeof(gszLanguage), "%s", szLanguage);
        return UPDTCheckCompatibility();
    });
}

bool StartsWith(const Strings &lines, size_t i, const std::string &prefix)
{
    // rfind(prefix, 0) == 0 tests for the prefix at position 0 only. An index past the end yields
    // false, so a log shorter than expected fails the expectation instead of reading out of range.
    return i < lines.size() && lines[i].rfind(prefix, 0) == 0;
}

TEST(CheckCompatibility, CleanSystemHasNothingToTell)
{
    REQUIRE_BED();
    bed::Device dev = PrecheckDevice();
    // A disabled package leaves its directory (or a directory as marker).
    dev.dir(std::string("/var/packages/") + IncompatiblePackageTable[0][0])
        .dir(std::string("/var/packages/") + NeverSupportPackageTable[0][0] + "/enabled")
        // The old reason file planted as a link: removed, its target kept.
        .file("/etc.defaults/keep", "kept\n")
        .remove(UPDT_REASON_PATH)
        .symlink(UPDT_REASON_PATH, "/etc.defaults/keep");
    bed::Run r = Precheck(dev);
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    // With nothing to tell, the reason file is still written, with can_continue=yes and an empty
    // reason.
    EXPECT_EQ("can_continue=yes\nreason=\n", r.read(UPDT_REASON_PATH));
    // The link target keeps its content, so the check removed the planted link instead of writing
    // through it.
    EXPECT_EQ("kept\n", r.read("/etc.defaults/keep"));
    EXPECT_EQ(Strings{}, MessagesOf(r, kSource));
    // The volume rule still runs on a clean system. It finds the one internal volume and reports
    // err=0.
    EXPECT_EQ((Strings{"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
                       "CheckPackageSizeFullVolume, err=0"}),
              MessagesOf(r, kRuleSource));
    EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
}

TEST(CheckCompatibility, PackageTablesEndWithANullRow)
{
    const struct {
        const char *const (*table)[2];
        int rows;
    } tables[] = {{IncompatiblePackageTable, UPDT_INCOMPATIBLE_PACKAGE_ROWS},
                  {NeverSupportPackageTable, UPDT_NEVER_SUPPORT_PACKAGE_ROWS}};
    for (const auto &t : tables) {
        int n = 0;
        // Counts the rows up to the first null name. Each counted row must also have a display
        // name in column 1.
        while (t.table[n][0] != nullptr) {
            EXPECT_NE(nullptr, t.table[n][1]);
            ++n;
        }
        EXPECT_EQ(t.rows, n);
        // The terminating row must be null in both columns. The row-count macro must equal the
        // number of rows before it.
        EXPECT_EQ(nullptr, t.table[n][1]);
    }
}

struct VersionCase {
    const char *name;
    int major, minor, build;
    const char *osName; // nullptr: yarvinfo.conf has none
    std::string reason; // "" when the rule lets the system through
};

TEST(CheckCompatibility, MinimumBuildNamesTheReleaseToInstallFirst)
{
    REQUIRE_BED();
    // Each release below a cutoff names the next release to install. For example, 4.2 gives 4.3,
    // 4.3 gives 5.0, and 5.0 or 5.2 with a build below 5565 gives 5.2-5565. Without os_name in
    // yarvinfo.conf, the text says YOX.
    const VersionCase cases[] = {
        {"200", 2, 0, 5564, "NasOS", "Install NasOS 2.1 before this update."},
        {"201", 2, 1, 5564, nullptr, "Install YOX 4.3 before this update."},
        {"402", 4, 2, 5564, "NasOS", "Install NasOS 4.3 before this update."},
        {"403", 4, 3, 5564, "NasOS", "Install NasOS 5.0 before this update."},
        {"499", 4, 99, 5564, nullptr, "Install YOX 5.0 before this update."},
        {"500", 5, 0, 5564, "NasOS", "Install NasOS 5.2-5565 before this update."},
        {"502", 5, 2, 3000, "NasOS", "Install NasOS 5.2-5565 before this update."},
        {"build 5565", 5, 2, 5565, "NasOS", ""},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = PrecheckDevice();
        dev.file("/etc.defaults/VERSION", SysVersion(c.major, c.minor, c.build))
            .file("/etc.defaults/yarvinfo.conf", std::string("unique=\"yox_arm_ds1\"\n") +
                                                     (c.osName ? std::string("os_name=\"") + c.osName + "\"\n" : ""));
        if (!c.reason.empty()) {
            // Neither the package rule nor the patch is looked at.
            Enable(dev, IncompatiblePackageTable, {1}).remove(std::string(kDir) + "/VERSION");
        }
        // Only the cases that fail have an enabled package and no patch VERSION. So a passing
        // version rule would show up here as a different exit code or reason.
        bed::Run r = Precheck(dev);
        ASSERT_TRUE(r.started) << r.why;
        if (c.reason.empty()) {
            EXPECT_EQ(0, r.exit_code) << r.err;
            EXPECT_EQ(Reason("yes", ""), r.read(UPDT_REASON_PATH));
            EXPECT_EQ(Strings{}, MessagesOf(r, kSource));
            continue;
        }
        EXPECT_EQ(UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        EXPECT_EQ(Reason("no", c.reason), r.read(UPDT_REASON_PATH));
        // The logged version is major*100+minor. For example, 4.2 is logged as 402 and 4.99 as
        // 499.
        const std::string version = std::to_string(c.major * 100 + c.minor);
        EXPECT_EQ((Strings{"orgYOXVersion=" + version, "Version not enough"}), MessagesOf(r, kSource));
        // The volume rule logs nothing, so a failed version rule stops the check before that rule
        // runs.
        EXPECT_EQ(Strings{}, MessagesOf(r, kRuleSource));
    }
}

struct TextCase {
    const char *name;
    std::string line; // the not_enough_version line; "": none
    std::string reason;
    const char *keyLog; // prefix of the "Failed to find key" line, or nullptr
};

// The patch's own text is shown as written around the version text: a
// translation's '%' never reaches printf. Without a text the system is
// still told, in the updater's words.
TEST(CheckCompatibility, MinimumBuildTextIsNeverAFormat)
{
    REQUIRE_BED();
    // 600 bytes plus "%s" exceed the 511-byte limit named in the case. The key read then fails
    // with 0x0100 and the built-in sentence is used.
    const std::string longText(600, 'x');
    // Only the first "%s" is replaced, and every other '%' is kept as written. In "%%s and %x",
    // the first '%' stays and the "%s" after it becomes "YOX 5.0".
    const TextCase cases[] = {
        {"conversions kept", "not_enough_version=\"%n%d then %s, not %s: 100% %\"", "%n%d then YOX 5.0, not %s: 100% %",
         nullptr},
        {"first %s after a percent", "not_enough_version=%%s and %x", "%YOX 5.0 and %x", nullptr},
        {"no %s", "not_enough_version=Too old (%s missing? no: %S)", "Too old (YOX 5.0 missing? no: %S)", nullptr},
        {"without a conversion", "not_enough_version=Too old, 50%", "Too old, 50%", nullptr},
        {"key absent", "", "Please upgrade to YOX 5.0 first.", "Failed to find key [0x2000 "},
        {"empty value", "not_enough_version=\"\"", "Please upgrade to YOX 5.0 first.", nullptr},
        {"value longer than 511 bytes", "not_enough_version=" + longText + "%s", "Please upgrade to YOX 5.0 first.",
         "Failed to find key [0x0100 "},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        Texts texts = kTexts;
        // The key is removed from the map, so each case can append its own line raw, possibly
        // unquoted, or leave it out.
        texts.erase("not_enough_version");
        std::string strings = StringsFile(texts);
        if (!c.line.empty())
            strings += c.line + "\n";
        bed::Device dev = PrecheckDevice();
        // Version 4.50 at build 5564 lies below 5.0, so every case names YOX 5.0.
        dev.file("/etc.defaults/VERSION", SysVersion(4, 50, 5564))
            .file(std::string(kDir) + "/texts/enu/strings", strings);
        bed::Run r = Precheck(dev);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        EXPECT_EQ(Reason("no", c.reason), r.read(UPDT_REASON_PATH));
        const Strings lines = MessagesOf(r, kSource);
        // A failed key lookup adds one line between the version line and "Version not enough". An
        // empty value falls back to the built-in sentence without logging that line.
        ASSERT_EQ(c.keyLog ? 3u : 2u, lines.size()) << testing::PrintToString(lines);
        EXPECT_EQ("orgYOXVersion=450", lines[0]);
        if (c.keyLog != nullptr) {
            EXPECT_TRUE(StartsWith(lines, 1, c.keyLog)) << lines[1];
        }
        EXPECT_EQ("Version not enough", lines.back());
    }
}

struct PackageCase {
    const char *name;
    std::vector<int> incompatible, neverSupport; // enabled rows
    bool volumeFull;
    std::string reason;
};

TEST(CheckCompatibility, InstalledPackagesAreListedUnderTheirHeadings)
{
    REQUIRE_BED();
    const auto &inc = IncompatiblePackageTable;
    const auto &never = NeverSupportPackageTable;
    std::string allIncompatible, allNever;
    // Concatenates every row's item in table order for the "every row" case.
    for (int i = 0; i < UPDT_INCOMPATIBLE_PACKAGE_ROWS; ++i)
        allIncompatible += Item(inc[i][1]);
    for (int i = 0; i < UPDT_NEVER_SUPPORT_PACKAGE_ROWS; ++i)
        allNever += Item(never[i][1]);
    const std::string full = "<b>The volume is full.</b>";
    // Each package section is followed by "<br>". Then comes the full-volume text, if any, and
    // then "<br>" before the confirm text. For example, one incompatible row gives
    // heading+item+"<br><br>Go on anyway?".
    const PackageCase cases[] = {
        // Table order, whatever order the markers appeared in.
        {"incompatible",
         {9, 0},
         {},
         false,
         "<b>Remove first:</b>" + Item(inc[0][1]) + Item(inc[9][1]) + "<br><br>Go on anyway?"},
        {"never supported", {}, {1}, false, "<b>Gone for good:</b>" + Item(never[1][1]) + "<br><br>Go on anyway?"},
        {"both",
         {4},
         {1, 0},
         false,
         "<b>Remove first:</b>" + Item(inc[4][1]) + "<br><b>Gone for good:</b>" + Item(never[0][1]) +
             Item(never[1][1]) + "<br><br>Go on anyway?"},
        {"every row",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {0, 1},
         false,
         "<b>Remove first:</b>" + allIncompatible + "<br><b>Gone for good:</b>" + allNever + "<br><br>Go on anyway?"},
        {"packages and a full volume",
         {2},
         {},
         true,
         "<b>Remove first:</b>" + Item(inc[2][1]) + "<br>" + full + "<br>Go on anyway?"},
        {"a full volume only", {}, {}, true, full + "<br>Go on anyway?"},
    };
    for (const PackageCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = PrecheckDevice();
        Enable(dev, inc, c.incompatible);
        Enable(dev, never, c.neverSupport);
        if (c.volumeFull)
            dev.volume("/volume1", 1000);
        bed::Run r = Precheck(dev);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        // Packages and a full volume only warn. The exit code asks to inform the user, but
        // can_continue stays yes.
        EXPECT_EQ(Reason("yes", c.reason), r.read(UPDT_REASON_PATH));
        EXPECT_EQ((Strings{"Inform user or block update flow"}), MessagesOf(r, kSource));
    }
}

// Texts missing from the strings file leave their places empty.
TEST(CheckCompatibility, MissingTextsLeaveTheirPlacesEmpty)
{
    REQUIRE_BED();
    bed::Device dev = PrecheckDevice();
    Enable(dev, NeverSupportPackageTable, {0}).volume("/volume1", 1000);
    dev.file(std::string(kDir) + "/texts/enu/strings", "[update]\nnot_enough_version=\"%s\"\n");
    bed::Run r = Precheck(dev);
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
    // All three texts are empty. What remains is the item, the "<br>" after the section and the
    // "<br>" before the empty confirm text.
    EXPECT_EQ(Reason("yes", Item(NeverSupportPackageTable[0][1]) + "<br><br>"), r.read(UPDT_REASON_PATH));
    const Strings lines = MessagesOf(r, kSource);
    ASSERT_EQ(5u, lines.size()) << testing::PrintToString(lines);
    // The first four lines are key-lookup failures from file_get_key_value.cpp. The fifth line is
    // not checked here.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(StartsWith(lines, i, "Failed to find key [0x2000 file_get_key_value.cpp:")) << lines[i];
}

// A reason file that cannot be written is logged; the answer still follows
// what there was to tell.
TEST(CheckCompatibility, UnwritableReasonFileKeepsTheAnswer)
{
    REQUIRE_BED();
    for (const bool fPackage : {false, true}) {
        SCOPED_TRACE(fPackage ? "a package to tell" : "nothing to tell");
        bed::Device dev = PrecheckDevice();
        // updt_test::UnremovableDir receives the device with the reason file removed and the
        // reason path. Writing the reason file then fails in both cases.
        updt_test::UnremovableDir(dev.remove(UPDT_REASON_PATH), UPDT_REASON_PATH);
        if (fPackage)
            Enable(dev, IncompatiblePackageTable, {5});
        bed::Run r = Precheck(dev);
        ASSERT_TRUE(r.started) << r.why;
        // The exit code follows only what there was to tell: 0 with nothing to tell, and the
        // inform code with a package.
        EXPECT_EQ(fPackage ? UPDT_ERR_INFORM_USER : 0, r.exit_code) << r.err;
        const Strings lines = MessagesOf(r, kSource);
        // Two "Failed to set key value" lines lead the log. With a package, a third line follows.
        ASSERT_EQ(fPackage ? 3u : 2u, lines.size()) << testing::PrintToString(lines);
        EXPECT_TRUE(StartsWith(lines, 0, "Failed to set key value [0x")) << lines[0];
        EXPECT_TRUE(StartsWith(lines, 1, "Failed to set key value [0x")) << lines[1];
    }
}

// A local user's link or FIFO, planted at the reason file's name once the
// check has removed the old one, is neither written through nor waited on.
// The plant is made while the check waits on the platform file (a FIFO
// here), which it reads after the removal.
TEST(CheckCompatibility, NothingPlantedAtTheReasonFileIsFollowed)
{
    REQUIRE_BED();
    const struct {
        const char *name;
        int (*plant)(const char *);
        int build; // of the running system: the short way or the whole check
    } cases[] = {
        {"link", [](const char *szPath) { return symlink("/etc.defaults/keep", szPath); }, 7300},
        {"fifo", [](const char *szPath) { return mkfifo(szPath, 0666); }, 7300},
        {"fifo, system too old", [](const char *szPath) { return mkfifo(szPath, 0666); }, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = PrecheckDevice();
        dev.timeout(20)
            .file("/etc.defaults/keep", "kept\n")
            .file("/etc.defaults/VERSION", SysVersion(5, 2, c.build));
        bed::Run r = bed::run(dev, [&c] {
            snprintf(gszUpdaterPath, sizeof(gszUpdaterPath), "%s/updater", kDir);
            const char *szInfo = "/etc.defaults/yarvinfo.conf";
            // The platform file becomes a FIFO, so each read of it blocks until the thread below
            // opens it for writing. That open is the moment to plant.
            BODY_ASSERT(unlink(szInfo) == 0 && mkfifo(szInfo, 0644) == 0);
            // A read that ends early may leave a write without its reader.
            signal(SIGPIPE, SIG_IGN);
            std::atomic<bool> fDone(false), fPlanted(false);
            // Serves each read of the platform file; the first comes after
            // the removal.
            std::thread platform([&] {
                // Opening a FIFO write-only with O_NONBLOCK fails while no reader has it open. So
                // the thread yields and retries until the check opens the file to read.
                for (int n = 0; !fDone;) {
                    const int fd = open(szInfo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd < 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    // Plants only on the first open, and only if the old reason file is already
                    // gone. fPlanted records that both held.
                    if (n++ == 0)
                        fPlanted = access(UPDT_REASON_PATH, F_OK) != 0 && c.plant(UPDT_REASON_PATH) == 0;
                    const std::string text = "unique=\"yox_arm_ds1\"\n";
                    if (write(fd, text.data(), text.size()) < 0)
                        perror("write");
                    // Closing the write end gives the reader end-of-file, so each read of the
                    // platform file ends.
                    close(fd);
                }
            });
            const int ret = UPDTCheckCompatibility();
            fDone = true;
            platform.join();
            // Without the plant, the assertions below would prove nothing about following it.
            EXPECT_TRUE(fPlanted.load());
            struct stat st;
            // Afterwards, lstat must see a regular file at the path. The check replaced the link
            // or FIFO instead of opening it.
            EXPECT_TRUE(lstat(UPDT_REASON_PATH, &st) == 0 && S_ISREG(st.st_mode));
            return ret;
        });
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_FALSE(r.timed_out) << "waited on the FIFO";
        // Build 7300 passes. Build 5000 on 5.2 fails the version rule and names 5.2-5565, yet it
        // still reached the reason file without waiting on the FIFO.
        EXPECT_EQ(c.build > 5564 ? 0 : UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        EXPECT_EQ(c.build > 5564 ? Reason("yes", "") : Reason("no", "Install YOX 5.2-5565 before this update."),
                  r.read(UPDT_REASON_PATH));
        // The link target is untouched, including in the link case where the check wrote its
        // answer.
        EXPECT_EQ("kept\n", r.read("/etc.defaults/keep"));
    }
}

struct VolumeCase {
    const char *name;
    std::vector<bed::Device::Volume> volumes; // /volume1 is removed first
    bool passes;
    std::string found; // the "Find" line, or ""
};

TEST(CheckCompatibility, VolumeRuleAtEveryBuild)
{
    REQUIRE_BED();
    // 2000 KB of packages need more than 4000 KB free.
    const VolumeCase cases[] = {
        {"exactly twice the packages",
         {{"/volume1", 4000, false}},
         false,
         "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"},
        {"a small then a large internal volume",
         {{"/volume1", 4000, false}, {"/volume2", 8000, false}},
         true,
         "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [0]"},
        {"a USB volume beside a small one",
         {{"/volumeUSB1/usbshare1", 8000, false}, {"/volume1", 4000, false}},
         false,
         "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"},
        {"USB volumes only", {{"/volumeUSB1/usbshare1", 4000, false}}, true, ""},
        {"read-only volumes only", {{"/volume1", 4000, true}}, true, ""},
        {"no volume", {}, true, ""},
    };
    // Any internal volume with more than 4000 KB free lets the rule pass. A USB volume does not
    // count while an internal one exists. With only USB or only read-only volumes, the rule logs
    // no "Find" line and passes.
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = PrecheckDevice();
        // A build that the update's own rule no longer checks.
        dev.file(std::string(kDir) + "/VERSION", PatchVersion(2000))
            .file("/etc.defaults/VERSION", SysVersion(7, 0, 7300))
            .remove("/volume1");
        for (const auto &v : c.volumes)
            dev.volume(v.mountpoint, v.size_kb, v.readonly);
        bed::Run r = Precheck(dev);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(c.passes ? 0 : UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        // A full volume only warns: can_continue stays yes.
        EXPECT_EQ(Reason("yes", c.passes ? "" : "<b>The volume is full.</b><br>Go on anyway?"),
                  r.read(UPDT_REASON_PATH));
        Strings expected;
        if (!c.found.empty())
            expected.push_back(c.found);
        // The rule always ends with its err line: 0 on pass and -1 on failure.
        expected.push_back(std::string("CheckPackageSizeFullVolume, err=") + (c.passes ? "0" : "-1"));
        EXPECT_EQ(expected, MessagesOf(r, kRuleSource));
    }
}

// Twice the packages in unsigned arithmetic: a negative size is a huge
// one, and one whose double cannot be represented needs more than any
// volume has, where a wrapped product would need nothing.
TEST(CheckCompatibility, VolumeRuleWithSizesAtTheTop)
{
    REQUIRE_BED();
    // All three sizes must fail on the default /volume1. LLONG_MIN and -1 become huge as unsigned
    // values, and the double of LLONG_MAX exceeds any free space.
    for (long long packageKB : {LLONG_MIN, -1LL, LLONG_MAX}) {
        SCOPED_TRACE(packageKB);
        bed::Device dev = PrecheckDevice();
        dev.file(std::string(kDir) + "/VERSION", PatchVersion(packageKB));
        bed::Run r = Precheck(dev);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        EXPECT_EQ(Reason("yes", "<b>The volume is full.</b><br>Go on anyway?"), r.read(UPDT_REASON_PATH));
        EXPECT_EQ((Strings{"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
                           "CheckPackageSizeFullVolume, err=-1"}),
                  MessagesOf(r, kRuleSource));
    }
}

// KB avail on a path, as the rule reads it.
long long AvailKB(const char *szPath)
{
    struct statfs st = {};
    if (statfs(szPath, &st) != 0)
        return -1;
    // Multiplies the blocks available to unprivileged users by the block size in long long, then
    // converts to KB. For example, 5001 blocks of 1024 bytes give 5001. Returns -1 if statfs
    // fails.
    return static_cast<long long>(st.f_bavail) * st.f_bsize / 1024;
}

// Fills 1 KB blocks until the volume's free KB has the wanted parity.
long long AvailWithParity(int parity)
{
    // Makes at most 8 attempts. Each writes a 1 KB file and syncs, so the next statfs sees the new
    // count. Returns -1 if the parity is not reached, or the negative result of a failed statfs.
    for (int i = 0; i < 8; ++i) {
        const long long kb = AvailKB("/volume2");
        if (kb < 0 || kb % 2 == parity)
            return kb;
        std::ofstream("/volume2/fill" + std::to_string(i)) << std::string(1024, 'f');
        sync();
    }
    return -1;
}

int PrecheckWithPackages(long long packageKB)
{
    // The temporary ofstream is destroyed at the end of this statement, which closes the file, so
    // the check reads the new VERSION. The updater path must already be set.
    std::ofstream(std::string(kDir) + "/VERSION") << PatchVersion(packageKB);
    return UPDTCheckCompatibility();
}

// 1 KB blocks give the boundary to the KB: twice the packages free fails,
// one KB more passes.
TEST(CheckCompatibility, VolumeRuleBoundaryToTheKB)
{
    REQUIRE_LOOP_BED();
    bed::Device dev = PrecheckDevice();
    // /volume1 is removed, so the ext2 device mounted at /volume2 is the only internal volume.
    dev.remove("/volume1").dir("/volume2").block_device("/dev/sdb1", "ext2", 4096);
    bed::Run r = bed::run(dev, [] {
        snprintf(gszUpdaterPath, sizeof(gszUpdaterPath), "%s/updater", kDir);
        BODY_ASSERT(system("/.testbed/mount.real /dev/sdb1 /volume2") == 0);
        const long long even = AvailWithParity(0);
        BODY_ASSERT(even > 1000);
        // With E KB free (E even), E/2 KB of packages need more than E. For example, E=5000 gives
        // 2500 and 5000 is not more than 5000, so the check fails.
        EXPECT_EQ(UPDT_ERR_INFORM_USER, PrecheckWithPackages(even / 2));
        std::ifstream first(UPDT_REASON_PATH);
        // The reason is read inside the run because the second check overwrites the file.
        const std::string firstReason((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Reason("yes", "<b>The volume is full.</b><br>Go on anyway?"), firstReason);
        const long long odd = AvailWithParity(1);
        BODY_ASSERT(odd > 1000);
        // With O KB free (O odd), (O-1)/2 KB of packages double to O-1. For example, O=5001 gives
        // 2500, and 5000 is below 5001, so the check passes.
        EXPECT_EQ(0, PrecheckWithPackages((odd - 1) / 2));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The file left behind comes from the second, passing run.
    EXPECT_EQ(Reason("yes", ""), r.read(UPDT_REASON_PATH));
    const Strings found(2, "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]");
    EXPECT_EQ((Strings{found[0], "CheckPackageSizeFullVolume, err=-1", found[1], "CheckPackageSizeFullVolume, err=0"}),
              MessagesOf(r, kRuleSource));
}

struct StopCase {
    const char *name;
    std::function<void(bed::Device &)> edit;
    std::string updaterPath; // "" for the usual one
    Strings lines;           // exact lines, or prefixes where marked by a trailing '*'
};

// Whatever stops the check leaves no reason file: not even an old one.
TEST(CheckCompatibility, StopsWithoutAReason)
{
    REQUIRE_BED();
    // A directory whose strings path, cut at its 1024 bytes, would name a
    // file of texts that lies there.
    const std::string deep = "/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') +
                             "/" + std::string(254, 'd');
    const StopCase cases[] = {
        {"no strings file",
         [](bed::Device &d) { d.remove(std::string(kDir) + "/texts"); },
         "",
         {"Failed to get strings! /upd@te/texts/enu/strings[0x*"}},
        {"strings path a directory",
         [](bed::Device &d) {
             // A directory stands where the strings file should be, so reading the texts fails.
             d.remove(std::string(kDir) + "/texts/enu/strings").dir(std::string(kDir) + "/texts/enu/strings");
         },
         "",
         {"Failed to get strings! /upd@te/texts/enu/strings[0x*"}},
        {"strings path too long",
         [&deep](bed::Device &d) {
             // deep is 1008 characters, and the full strings path adds 18 more, making 1026. A
             // 1024-byte buffer keeps 1023 of them and ends at "stri". A real strings file placed
             // there must still be refused with 0x0100.
             d.file(deep + "/texts/enu/stri", StringsFile(kTexts)).file(deep + "/VERSION", PatchVersion(1000));
         },
         deep + "/updater",
         {"Failed to get strings! " + deep + "/texts/enu/stri[0x0100 updater_check_compatibility.cpp:*"}},
        {"no patch VERSION",
         [](bed::Device &d) { d.remove(std::string(kDir) + "/VERSION"); },
         "",
         {"Failed to get patch info, errorNum = 7", "soft check failed"}},
        {"patch without its platform",
         [](bed::Device &d) { d.file(std::string(kDir) + "/VERSION", "majorversion=\"7\"\n"); },
         "",
         {"Failed to get patch info, errorNum = 9", "soft check failed"}},
        {"system VERSION without buildnumber",
         [](bed::Device &d) {
             // This VERSION has major, minor and phase but no buildnumber.
             d.file("/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n");
         },
         "",
         {"Failed to get system info, errorNum = 6", "Failed to parse version to update"}},
        {"system without its platform",
         [](bed::Device &d) { d.file("/etc.defaults/yarvinfo.conf", "\n"); },
         "",
         {"Failed to get system info, errorNum = 8", "Failed to parse version to update"}},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = PrecheckDevice();
        // With something to tell, had the check gone on.
        Enable(dev, IncompatiblePackageTable, {0});
        // Each case breaks one input after the common setup, so the only difference from a check
        // with a package to tell is that edit.
        c.edit(dev);
        bed::Run r = c.updaterPath.empty() ? Precheck(dev) : Precheck(dev, c.updaterPath);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(UPDT_ERR_INFORM_USER, r.exit_code) << r.err;
        // Neither a new reason file nor the stale one from PrecheckDevice may remain.
        EXPECT_FALSE(r.exists(UPDT_REASON_PATH));
        const Strings lines = MessagesOf(r, kSource);
        ASSERT_EQ(c.lines.size(), lines.size()) << testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string &want = c.lines[i];
            // A trailing '*' makes the expected line a prefix, for log lines that end in an error
            // code and a source location.
            if (!want.empty() && want.back() == '*')
                EXPECT_TRUE(StartsWith(lines, i, want.substr(0, want.size() - 1))) << lines[i];
            else
                EXPECT_EQ(want, lines[i]);
        }
    }
}

// -p through the built updater, started from the patch directory: its texts
// come from beside it, in the language that -l names.
TEST(CheckCompatibility, DashPAnswersThroughTheUpdater)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        Strings options;
        std::vector<int> packages;
        int status;
        std::string reason;
    };
    const std::string item = Item(IncompatiblePackageTable[3][1]);
    // The last case passes -l after -p. German has no strings file, so the run stops with the
    // inform code and leaves no reason file.
    const Case cases[] = {
        {"clean", {"-p"}, {}, 0, "can_continue=yes\nreason=\n"},
        {"enu by default",
         {"-p"},
         {3},
         UPDT_ERR_INFORM_USER,
         Reason("yes", "<b>Remove first:</b>" + item + "<br><br>Go on anyway?")},
        {"-l fre",
         {"-l", "fre", "-p"},
         {3},
         UPDT_ERR_INFORM_USER,
         Reason("yes", "<b>A retirer :</b>" + item + "<br><br>Continuer ?")},
        {"-l without its texts", {"-p", "-l", "ger"}, {3}, UPDT_ERR_INFORM_USER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = PrecheckDevice();
        Texts french = kTexts;
        french["incompatible_desc"] = "<b>A retirer :</b>";
        french["confirm_continue"] = "Continuer ?";
        dev.file(std::string(kDir) + "/texts/fre/strings", StringsFile(french))
            .symlink(std::string(kDir) + "/updater", bed::updater_path());
        Enable(dev, IncompatiblePackageTable, c.packages);
        Strings argv{std::string(kDir) + "/updater"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        bed::Run r = bed::exec(dev, argv);
        ASSERT_TRUE(r.started) << r.why;
        // The updater must exit normally. If a signal ended it, the signal is printed.
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(c.status, r.exit_code) << r.err;
        EXPECT_EQ(c.reason, r.read(UPDT_REASON_PATH));
        // The reason file exists exactly when an answer is expected: the stop case leaves none, so
        // read gives "".
        EXPECT_EQ(!c.reason.empty(), r.exists(UPDT_REASON_PATH));
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        // The updater's own source logs nothing, whatever the options.
        EXPECT_EQ(Strings{}, MessagesOf(r, "updater.cpp"));
    }
}

} // namespace
