// The patch analysis in the bed: the version rules on records, the package
// rule on /var/packages, the system partition on a loop device or the
// sfdisk stand-in, the data volumes on sized tmpfs volumes, and the system
// on the disk mounted on /tmpRoot by the real mount.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_analysis.h"
#include "updt_state.h"
#include "yarv_fs.h"

namespace {

using Strings = std::vector<std::string>;
using updt_test::MessagesOf;
using updt_test::RanClean;

// Log lines of the version and analysis rules come from this source name, and MessagesOf filters
// on it, so every expected line below is matched only against that file's output.
constexpr const char *kSource = "updater_analysis.cpp";
// The mount and unmount routines log under this separate source name, so their lines are looked up
// apart from the analysis lines.
constexpr const char *kMountSource = "updater_mount.cpp";
// The analysis reads the patch VERSION file from this directory through gszUpdaterDir. It lies
// under /volume1, which is why the volume test uses /upd@te instead.
constexpr const char *kPatchDir = "/volume1/upd@te";
// Sentinel preset into the error output. It differs from every code the cases expect (0, 5, 6, 7,
// 10, 12, 13, 16, 20), so finding it afterwards shows the routine never wrote the error.
constexpr int kUntouched = 77;

// Exact opening of the package refusal text. The tests build the expected message by plain
// concatenation, so any change to the analysis wording must be mirrored here.
const std::string kIntro = "<span style=\"color:red\">The following installed packages are not supported in YOX "
                           "6.0. You must uninstall/disable the packages below before upgrading to YOX "
                           "6.0.</span><br><br>";
// Text of the message file whenever the system partition check refuses with 16, including when the
// partition cannot be measured at all.
const std::string kPartitionText = "System volume is insufficient to extract upgrade patch, please backup all "
                                   "files and restore to factory default.";

// Builds the whole expected content of /tmp/update.message: one line with the text in double
// quotes after extramsg=, ending in a newline. For example, "a" gives extramsg="a" plus a newline.
// This framing is why the package names must contain no quote character.
std::string Message(const std::string &text)
{
    return "extramsg=\"" + text + "\"\n";
}

// Matches a whole log line exactly, not a substring, so expected lines must carry every space and
// punctuation mark the analysis prints.
bool Logged(const Strings &lines, const std::string &text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// ---------------------------------------------------------------- records

struct Sys {
    // The defaults describe a running 6.2 system, build 7300, phase 3, which the default Patch
    // (build 7400) may replace. version() folds major and minor into one number: 6.2 gives 602,
    // and 4.99 gives 499.
    int major = 6, minor = 2, phase = 3, build = 7300;
    // This product string feeds the update log line. An empty string switches that line to its
    // other form.
    const char *product = "6.2";
    int version() const { return major * 100 + minor % 100; }
};

// The defaults describe a 6.3 patch, build 7400: newer than the default Sys, so the default pair
// passes every rule.
struct Patch {
    int major = 6, minor = 3, build = 7400;
    const char *product = "6.3";
};

// Fills the system record the way the VERSION file would. The zero initialisation leaves unset
// fields at 0, and snprintf truncates to each field's size. unique is the same string as in
// PatchRecord, so identity never decides a rule case.
UPDT_SYS_INFO SysRecord(const Sys &s)
{
    UPDT_SYS_INFO r = {};
    r.major = s.major;
    r.minor = s.minor;
    r.version = s.version();
    r.build = s.build;
    r.buildphase = s.phase;
    snprintf(r.productversion, sizeof(r.productversion), "%s", s.product);
    snprintf(r.unique, sizeof(r.unique), "yox_arm_ds1");
    return r;
}

// Unlike Sys::version(), the patch version takes minor without the modulo. The identity string
// again equals the system's.
UPDT_PATCH_INFO PatchRecord(const Patch &p)
{
    UPDT_PATCH_INFO r = {};
    r.major = p.major;
    r.minor = p.minor;
    r.version = p.major * 100 + p.minor;
    r.build = p.build;
    snprintf(r.productversion, sizeof(r.productversion), "%s", p.product);
    snprintf(r.unique, sizeof(r.unique), "yox_arm_ds1");
    return r;
}

// Marks rows of the package list as enabled packages.
bed::Device &EnablePackages(bed::Device &dev, const std::vector<int> &rows)
{
    // Each row indexes UpdtIncompatiblePackageList, whose column 0 is the package directory. An
    // empty "enabled" file under /var/packages/<dir> marks the package as enabled. Rows must lie
    // below the table's count. The device is returned so calls can be chained.
    for (int row : rows)
        dev.file(std::string("/var/packages/") + UpdtIncompatiblePackageList[row][0] + "/enabled", "");
    return dev;
}

// One row of the rule table. net and disk are passed unchanged as the third and fourth arguments
// of UPDTCheckVersion.
struct RuleCase {
    const char *name;
    Sys sys;
    Patch patch;
    int net, disk;
    std::vector<int> packages; // enabled rows of the list
    int err;                   // 0: accepted
    std::string message;       // the extramsg text; "" for no message file
};

// Each row picks a system and patch pair, an install kind and a set of enabled packages, then
// checks which rule refuses first. Refusal codes are 13 for a major version of 1, 20 for the
// minimum build or for packages, and 10 for build order; 0 means accepted.
TEST(CheckVersion, RulesInOrder)
{
    REQUIRE_BED();
    // Only build, major and minor vary between rows; phase and product keep their defaults.
    auto sys = [](int build, int major, int minor) {
        Sys s;
        s.build = build;
        s.major = major;
        s.minor = minor;
        return s;
    };
    // Only build and major vary; the patch minor stays 3.
    auto patch = [](int build, int major = 6) {
        Patch p;
        p.build = build;
        p.major = major;
        return p;
    };
    // Worked rows: "version 403" makes Sys 4.3, version 403, build 5564, and expects the request
    // for 5.0. Builds 7277 and 7278 bracket the top of the package rule. An equal build of 7300 is
    // refused with 10 on a local install, but passes when net or disk is non-zero.
    const RuleCase cases[] = {
        // Major 1 on either side, before the build rules that would apply.
        {"system major 1", sys(5000, 1, 9), patch(7400), 0, 0, {0}, 13, ""},
        {"patch major 1", sys(7300, 6, 2), patch(7400, 1), 0, 0, {}, 13, ""},
        {"patch major 1 on a network install", sys(7300, 6, 2), patch(7400, 1), 1, 0, {}, 13, ""},
        // The minimum build: the release named by the version number.
        {"version 200", sys(5564, 2, 0), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 2.1 first."},
        {"version 201", sys(5564, 2, 1), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 4.3 first."},
        {"version 402", sys(5564, 4, 2), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 4.3 first."},
        {"version 403", sys(5564, 4, 3), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 5.0 first."},
        {"version 499", sys(5564, 4, 99), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 5.0 first."},
        {"version 500", sys(5564, 5, 0), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 5.2-5565 first."},
        {"version 502", sys(5564, 5, 2), patch(7400), 0, 0, {}, 20, "Please upgrade to YOX 5.2-5565 first."},
        {"minimum build against the disk", sys(5564, 5, 2), patch(7400), 0, 1, {}, 20,
         "Please upgrade to YOX 5.2-5565 first."},
        {"minimum build skipped on a network install", sys(5564, 5, 2), patch(7400), 1, 0, {}, 0, ""},
        // The package rule from 5565 to 7277.
        {"build 5565 without packages", sys(5565, 5, 2), patch(7400), 0, 0, {}, 0, ""},
        {"build 5565 with a package", sys(5565, 5, 2), patch(7400), 0, 0, {2}, 20,
         kIntro + UpdtIncompatiblePackageList[2][1]},
        {"build 7277 with a package", sys(7277, 6, 1), patch(7400), 0, 0, {0}, 20,
         kIntro + UpdtIncompatiblePackageList[0][1]},
        {"build 7278 with a package", sys(7278, 6, 1), patch(7400), 0, 0, {0}, 0, ""},
        {"packages on a network install", sys(7000, 6, 1), patch(7400), 1, 0, {0, 1}, 0, ""},
        // The build order.
        {"older patch", sys(7300, 6, 2), patch(7299), 0, 0, {}, 10, ""},
        {"older patch on a network install", sys(7300, 6, 2), patch(7299), 1, 0, {}, 10, ""},
        {"older patch against the disk", sys(7300, 6, 2), patch(7299), 0, 1, {}, 10, ""},
        {"same build", sys(7300, 6, 2), patch(7300), 0, 0, {}, 10, ""},
        {"same build on a network install", sys(7300, 6, 2), patch(7300), 1, 0, {}, 0, ""},
        {"same build against the disk", sys(7300, 6, 2), patch(7300), 0, 1, {}, 0, ""},
        {"newer patch", sys(7300, 6, 2), patch(7301), 0, 0, {}, 0, ""},
    };
    // Each case gets its own device, so package files and log output of one case never reach the
    // next.
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        EnablePackages(dev, c.packages);
        // The lambda runs inside the bed, and its return value becomes the process exit code. Here
        // that value is always 0, and the real result is checked inside.
        bed::Run r = bed::run(dev, [&c] {
            const UPDT_SYS_INFO sys = SysRecord(c.sys);
            const UPDT_PATCH_INFO patch = PatchRecord(c.patch);
            int err = kUntouched;
            // UPDTCheckVersion returns -1 on any refusal and 0 on acceptance.
            EXPECT_EQ(c.err == 0 ? 0 : -1, UPDTCheckVersion(&sys, &patch, c.net, c.disk, &err));
            // A refusal stores its code in err. An acceptance leaves err untouched, so it must
            // still hold 77.
            EXPECT_EQ(c.err == 0 ? kUntouched : c.err, err);
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        // Cases expecting no message compare against the empty string.
        EXPECT_EQ(c.message.empty() ? "" : Message(c.message), r.read("/tmp/update.message"));
        const Strings lines = MessagesOf(r, kSource);
        // Example: system 7300 and patch 7400 give "orgBuildNumber = 7300, newBuildNumber=7400".
        // The spacing differs around the two equals signs and must match exactly.
        const std::string order = "orgBuildNumber = " + std::to_string(c.sys.build) +
                                  ", newBuildNumber=" + std::to_string(c.patch.build);
        // The build rule runs (and logs) only when no earlier rule refused.
        EXPECT_EQ(c.err == 0 || c.err == 10, Logged(lines, order)) << testing::PrintToString(lines);
        // For 13, the major rule logs both majors, for instance "orgMajorVersion=1, patch version:
        // 6".
        if (c.err == 13) {
            EXPECT_TRUE(Logged(lines, "orgMajorVersion=" + std::to_string(c.sys.major) +
                                          ", patch version: " + std::to_string(c.patch.major)));
        }
        // A 20 with no packages comes from the minimum-build rule, which logs the folded version,
        // such as 502 for 5.2. Package refusals are excluded from this check.
        if (c.err == 20 && c.packages.empty()) {
            EXPECT_TRUE(Logged(lines, "orgYOXVersion=" + std::to_string(c.sys.version())));
        }
        // The update log gains an "Upgrade from version" line only when the pair is accepted.
        const std::string log = r.read("/var/log/yarvupdate.log");
        EXPECT_EQ(c.err == 0, log.find("Upgrade from version") != std::string::npos) << log;
    }
}

// With a product of "6.2", the log joins product and build, giving 6.2.7300. With an empty product
// it falls back to major, minor, phase and build, giving 6.2.3.7300 through the default phase 3.
// The patch side reads 6.3.7400 in both forms.
TEST(CheckVersion, UpdateLogLineInBothForms)
{
    REQUIRE_BED();
    struct {
        const char *product;
        const char *line;
    } const cases[] = {
        {"6.2", "\tUpgrade from version 6.2.7300 to version 6.3.7400\n"},
        {"", "\tUpgrade from version 6.2.3.7300 to version 6.3.7400\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The default device has no enabled packages, so the default pair is accepted.
        bed::Run r = bed::run(bed::Device(), [&c] {
            Sys s;
            s.product = c.product;
            const UPDT_SYS_INFO sys = SysRecord(s);
            const UPDT_PATCH_INFO patch = PatchRecord(Patch());
            int err = kUntouched;
            EXPECT_EQ(0, UPDTCheckVersion(&sys, &patch, 0, 0, &err));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        const std::string log = r.read("/var/log/yarvupdate.log");
        // Comparing the log's tail confirms the expected line is the last one written.
        ASSERT_GE(log.size(), strlen(c.line));
        EXPECT_EQ(c.line, log.substr(log.size() - strlen(c.line)));
    }
}

// Each of the three calls has one null argument, and each must return -1 without writing the
// error. The third call passes no error pointer at all.
TEST(CheckVersion, NullArgumentsLeaveTheErrorAlone)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        const UPDT_SYS_INFO sys = SysRecord(Sys());
        const UPDT_PATCH_INFO patch = PatchRecord(Patch());
        int err = kUntouched;
        EXPECT_EQ(-1, UPDTCheckVersion(nullptr, &patch, 0, 0, &err));
        EXPECT_EQ(-1, UPDTCheckVersion(&sys, nullptr, 0, 0, &err));
        EXPECT_EQ(-1, UPDTCheckVersion(&sys, &patch, 0, 0, nullptr));
        EXPECT_EQ(kUntouched, err);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Exactly three lines and nothing else from the analysis source: the null check happens before
    // any other logging.
    EXPECT_EQ((Strings{"bad parameters", "bad parameters", "bad parameters"}), MessagesOf(r, kSource));
}

// ---------------------------------------------------------------- packages

TEST(PackageRule, TableHasThirteenRowsAndAClosingRow)
{
    // Collecting the directory names in a set exposes duplicates: 13 distinct names within the
    // counted rows, plus a null row 13, together pin the count at 13.
    std::set<std::string> dirs;
    for (int i = 0; i < UPDT_INCOMPATIBLE_PACKAGE_COUNT; ++i) {
        ASSERT_NE(nullptr, UpdtIncompatiblePackageList[i][0]) << i;
        ASSERT_NE(nullptr, UpdtIncompatiblePackageList[i][1]) << i;
        // The directory name becomes one path component under /var/packages, so it must contain no
        // slash.
        EXPECT_EQ(nullptr, strchr(UpdtIncompatiblePackageList[i][0], '/')) << i;
        EXPECT_EQ(nullptr, strchr(UpdtIncompatiblePackageList[i][1], '"')) << i; // inside the quoted message
        dirs.insert(UpdtIncompatiblePackageList[i][0]);
    }
    EXPECT_EQ(13u, dirs.size());
    EXPECT_EQ(nullptr, UpdtIncompatiblePackageList[13][0]);
    EXPECT_EQ(nullptr, UpdtIncompatiblePackageList[13][1]);
}

// rows become enabled files; dirRows get a directory named "enabled" instead.
struct PackageCase {
    const char *name;
    std::vector<int> rows;
    std::vector<int> dirRows; // "enabled" is a directory there
};

// Build 7000 lies inside the package rule's range. The run's exit code is 0 on acceptance, or
// otherwise the refusal code.
TEST(PackageRule, EnabledPackagesMakeTheText)
{
    REQUIRE_BED();
    std::vector<int> all;
    for (int i = 0; i < UPDT_INCOMPATIBLE_PACKAGE_COUNT; ++i)
        all.push_back(i);
    // Rows {7, 3} are given out of order to show the names follow table order. In the directory
    // case, only row 5 should count.
    const PackageCase cases[] = {
        {"none", {}, {}},
        {"two rows, listed in table order", {7, 3}, {}},
        {"the last row adds the warning", {12}, {}},
        {"an enabled directory does not count", {5}, {1}},
        {"only a directory", {}, {4}},
        {"every row", all, {}},
    };
    for (const PackageCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        EnablePackages(dev, c.rows);
        // A directory named "enabled" must not count as an enabled package.
        for (int row : c.dirRows)
            dev.dir(std::string("/var/packages/") + UpdtIncompatiblePackageList[row][0] + "/enabled");
        bed::Run r = bed::run(dev, [] {
            Sys s;
            s.build = 7000;
            const UPDT_SYS_INFO sys = SysRecord(s);
            const UPDT_PATCH_INFO patch = PatchRecord(Patch());
            int err = kUntouched;
            const int ret = UPDTCheckVersion(&sys, &patch, 0, 0, &err);
            return ret == 0 ? 0 : err;
        });
        // Only a start check, not RanClean, because a refusal ends the run with a non-zero exit
        // code.
        ASSERT_TRUE(r.started) << r.why;
        std::vector<int> rows = c.rows;
        // The message lists names in table order, so the expectation is built from the sorted
        // rows.
        std::sort(rows.begin(), rows.end());
        if (rows.empty()) {
            EXPECT_EQ(0, r.exit_code);
            EXPECT_FALSE(r.exists("/tmp/update.message"));
            continue;
        }
        EXPECT_EQ(20, r.exit_code);
        const std::string file = r.read("/tmp/update.message");
        ASSERT_EQ(0u, file.find("extramsg=\"")) << file;
        ASSERT_EQ("\"\n", file.substr(file.size() - 2)) << file;
        // 10 is the length of extramsg=" and 12 adds the closing quote and newline. For example, a
        // 14-character file holding "ab" yields substr(10, 2) == "ab".
        const std::string text = file.substr(10, file.size() - 12);
        // The text stays within 1023 characters even when every row is enabled.
        EXPECT_LE(text.size(), 1023u);
        std::string names;
        // Display names (column 1) are joined with <br> between them, with no separator before the
        // first.
        for (int row : rows)
            names += (names.empty() ? "" : "<br>") + std::string(UpdtIncompatiblePackageList[row][1]);
        // The introduction and the names, then the warning when the last row
        // is enabled.
        ASSERT_EQ(kIntro + names, text.substr(0, kIntro.size() + names.size()));
        const std::string rest = text.substr(kIntro.size() + names.size());
        // Only the last row, index 12, appends a warning: the rest starts with <br><br> and
        // mentions that row's display name again.
        if (rows.back() == UPDT_INCOMPATIBLE_PACKAGE_COUNT - 1) {
            EXPECT_EQ(0u, rest.find("<br><br>")) << rest;
            EXPECT_NE(std::string::npos, rest.find(UpdtIncompatiblePackageList[12][1])) << rest;
        } else {
            EXPECT_EQ("", rest);
        }
    }
}

// ---------------------------------------------------------------- analysis

std::string SysVersionFile(int major, int minor, int build, const char *product = "6.2")
{
    // Builds the key="value" lines of /etc.defaults/VERSION. Build phase is fixed at 0 here.
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"0\"\nproductversion=\"" + product + "\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\n";
}

// Builds yarvinfo.conf. supportraid decides whether the system partition is measured on /dev/md0
// or through sfdisk on /dev/sda.
std::string InfoFile(bool raid, const char *unique = "yox_arm_ds1")
{
    return std::string("unique=\"") + unique + "\"\nsupportraid=\"" + (raid ? "yes" : "no") +
           "\"\nsupport_emmc_boot=\"no\"\nsupport_dual_head=\"no\"\nportbay=\"no\"\n";
}

// extract, in KB, drives the system partition check, and package, in KB, drives the volume check.
struct PatchFile {
    int major = 6, minor = 3, build = 7400;
    const char *unique = "yox_arm_ds1";
    long long extract = 2048, package = 0;
};

// Builds the patch VERSION file. The other three extract sizes are fixed at 0, so only extract and
// package vary.
std::string PatchVersionFile(const PatchFile &p)
{
    return "majorversion=\"" + std::to_string(p.major) + "\"\nminorversion=\"" + std::to_string(p.minor) +
           "\"\nbuildphase=\"0\"\nproductversion=\"6.3\"\nbuildnumber=\"" + std::to_string(p.build) +
           "\"\nunique=\"" + p.unique + "\"\nextractsize=\"" + std::to_string(p.extract) +
           "\"\npackageextractsize=\"" + std::to_string(p.package) +
           "\"\nindexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n";
}

// sfdisk's one-line listing of a partition of /dev/sda.
std::string SfdiskLine(int part, unsigned long long start, unsigned long long sectors)
{
    // Fields are device, start, end, sector count and type, with end = start + sectors - 1. For
    // example, partition 1 at 2048 with 4980480 sectors ends at 4982527, so partition 3 at 4982528
    // starts right after it.
    return "/dev/sda" + std::to_string(part) + " " + std::to_string(start) + " " +
           std::to_string(start + sectors - 1) + " " + std::to_string(sectors) + " fd Linux raid autodetect\n";
}

// A running system of build 7300 without RAID, a patch of 7400, a large
// system partition 1 of /dev/sda.
bed::Device AnalysisDevice(const PatchFile &patch = PatchFile(), const std::string &patchDir = kPatchDir)
{
    // 4980480 sectors on partition 1 count as 2490240 KB. The default extract of 2048 KB plus the
    // 10240 KB margin, 12288 KB, fits easily.
    bed::Device dev;
    dev.file("/etc.defaults/VERSION", SysVersionFile(6, 2, 7300))
        .file("/etc.defaults/yarvinfo.conf", InfoFile(false))
        .file(patchDir + "/VERSION", PatchVersionFile(patch))
        .sfdisk_partition(1, SfdiskLine(1, 2048, 4980480))
        .sfdisk_partition(3, SfdiskLine(3, 4982528, 1948537537));
    return dev;
}

// The analysis in a fresh process of the bed: its result is the exit code.
bed::Run Analyze(const bed::Device &dev, int net = 0, bool fAccepted = false)
{
    // The patch directory and the network flag are set in the global state the analysis reads
    // before it is called.
    return bed::run(dev, [net, fAccepted] {
        snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
        gIsNetworkInstall = net;
        UPDT_PATCH_INFO patch;
        // A non-zero fill byte makes any field the analysis leaves unwritten fail the checks
        // below.
        memset(&patch, 0xA5, sizeof(patch));
        const int ret = UPDTAnalyzePatch(net, &patch);
        if (fAccepted) {
            EXPECT_EQ(7400, patch.build);
            EXPECT_EQ(6, patch.major);
            EXPECT_EQ(3, patch.minor);
            EXPECT_STREQ("6.3", patch.productversion);
            EXPECT_STREQ("yox_arm_ds1", patch.unique);
            EXPECT_EQ(2048, patch.extractsize);
            EXPECT_EQ(0, patch.indexdbextractsize);
        }
        // After a network install the analysis must leave /tmpRoot unmounted. FSInfoGet returns 1
        // when something is mounted there, as the mount tests show.
        if (net) {
            FS_INFO *pInfo = nullptr;
            EXPECT_EQ(0, FSInfoGet("/tmpRoot", &pInfo)) << "/tmpRoot still mounted";
            FSInfoFree(pInfo);
        }
        return ret;
    });
}

// A local install accepts the default patch without running mount or umount.
TEST(AnalyzePatch, AcceptedPatchLeavesItsRecordFilled)
{
    REQUIRE_BED();
    bed::Run r = Analyze(AnalysisDevice(), 0, true);
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_FALSE(r.exists("/tmp/update.message"));
    EXPECT_TRUE(r.calls_of("umount").empty());
    EXPECT_TRUE(r.calls_of("mount").empty());
}

struct AnalysisCase {
    const char *name;
    std::function<void(bed::Device &)> edit;
    int err;
    std::string message; // "" for no message file
    std::string logged;  // a line of the analysis's source, or ""
};

// Every case starts from the default device, applies its edit and runs a local analysis.
void RunAnalysisCases(const std::vector<AnalysisCase> &cases)
{
    for (const AnalysisCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = AnalysisDevice();
        c.edit(dev);
        bed::Run r = Analyze(dev);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(c.err, r.exit_code) << r.err;
        EXPECT_EQ(c.message.empty() ? "" : Message(c.message), r.read("/tmp/update.message"));
        // The log is checked only when a case names a line.
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(MessagesOf(r, kSource), c.logged)) << testing::PrintToString(MessagesOf(r, kSource));
        }
    }
}

// The rows pin the order of steps. Reading the patch VERSION (7) comes before the partition check
// (16). The partition check comes before reading the system VERSION (6), which comes before the
// version rules. The build rule (10) comes before the identity rule (12), and identities are
// compared without regard to case.
TEST(AnalyzePatch, FirstFailureDecides)
{
    REQUIRE_BED();
    const std::string patchVersion = std::string(kPatchDir) + "/VERSION";
    // An extract of 4000000 KB needs 4010240 KB, more than the 2490240 KB partition, as the logged
    // line states.
    PatchFile big;
    big.extract = 4000000;
    // Build 7000 would be refused with 10, but the partition rule runs first and decides with 16.
    PatchFile bigOld = big;
    bigOld.build = 7000;
    RunAnalysisCases({
        {"unreadable patch VERSION before the partition",
         [&](bed::Device &d) {
             // The shrunken partition would fail, yet the missing patch VERSION decides first,
             // with 7 and no message.
             d.remove(patchVersion).sfdisk_partition(1, SfdiskLine(1, 2048, 1000));
         },
         7, "", ""},
        {"small partition before a missing system VERSION",
         [&](bed::Device &d) { d.file(patchVersion, PatchVersionFile(big)).remove("/etc.defaults/VERSION"); },
         16, kPartitionText, "System Partition is not sufficient. (2490240 < 4010240)"},
        {"missing system VERSION", [&](bed::Device &d) { d.remove("/etc.defaults/VERSION"); }, 6, "", ""},
        {"small partition before the build rule",
         [&](bed::Device &d) { d.file(patchVersion, PatchVersionFile(bigOld)); }, 16, kPartitionText, ""},
        {"minimum build from the VERSION file",
         [&](bed::Device &d) { d.file("/etc.defaults/VERSION", SysVersionFile(5, 2, 5000)); }, 20,
         "Please upgrade to YOX 5.2-5565 first.", "orgYOXVersion=502"},
        {"same build", [&](bed::Device &d) { d.file("/etc.defaults/VERSION", SysVersionFile(6, 3, 7400)); }, 10,
         "", "orgBuildNumber = 7400, newBuildNumber=7400"},
        {"major 1", [&](bed::Device &d) { d.file("/etc.defaults/VERSION", SysVersionFile(1, 9, 9000)); }, 13, "",
         "orgMajorVersion=1, patch version: 6"},
        {"identities differing in case",
         [&](bed::Device &d) { d.file("/etc.defaults/yarvinfo.conf", InfoFile(false, "YOX_Arm_DS1")); }, 0, "", ""},
        {"identities differing",
         [&](bed::Device &d) { d.file("/etc.defaults/yarvinfo.conf", InfoFile(false, "yox_arm_ds2")); }, 12, "",
         "Org Unique = [yox_arm_ds2], New Unique=[yox_arm_ds1]"},
        {"build rule before the identity",
         [&](bed::Device &d) {
             // System 7500 is newer than patch 7400, so the build rule refuses with 10 before the
             // differing identity is reached.
             d.file("/etc.defaults/yarvinfo.conf", InfoFile(false, "yox_arm_ds2"))
                 .file("/etc.defaults/VERSION", SysVersionFile(6, 3, 7500));
         },
         10, "", ""},
    });
}

// The system partition at its boundary: the extracted system plus 10240 KB.
TEST(AnalyzePatch, SystemPartitionAtItsBoundary)
{
    REQUIRE_LOOP_BED();
    // sizeKB is the size the analysis reports in its log. For the cases that pass through sfdisk,
    // this is not always half of sectors1.
    struct PartCase {
        const char *name;
        bool raid;
        unsigned long long sectors1, start3; // sfdisk (no RAID)
        long long sizeKB;                    // the partition's size as counted
    };
    // RAID reads a 16384 KB /dev/md0. Plain 4980480 sectors count as half, 2490240 KB. Partition 3
    // starting at 1333332 with 530082 or 273042 sectors counts as 361431 KB. At start 1333331, or
    // with 530084 sectors, only half the sectors count: 265041 and 265042.
    const PartCase cases[] = {
        {"RAID: /dev/md0", true, 0, 0, 16384},
        {"plain partition 1", false, 4980480, 4982528, 2490240},
        {"resizable 530082 sectors", false, 530082, 1333332, 361431},
        {"resizable 273042 sectors", false, 273042, 1333332, 361431},
        {"530082 sectors, partition 3 too early", false, 530082, 1333331, 265041},
        {"other count, partition 3 late", false, 530084, 1333332, 265042},
    };
    for (const PartCase &c : cases) {
        // extra 0 makes the extract plus 10240 equal the partition exactly, which passes; extra 1
        // is one KB over, which refuses.
        for (long long extra : {0LL, 1LL}) {
            // Plain case: 2490240 - 10240 = 2480000 KB passes, and 2480001 KB fails with "(2490240
            // < 2490241)".
            const long long kb = c.sizeKB - 10240 + extra;
            SCOPED_TRACE(std::string(c.name) + ", extract size " + std::to_string(kb));
            PatchFile p;
            p.extract = kb;
            bed::Device dev = AnalysisDevice(p);
            dev.file("/etc.defaults/yarvinfo.conf", InfoFile(c.raid));
            if (c.raid) {
                // The RAID device's size is given in KB, matching sizeKB.
                dev.block_device("/dev/md0", "", static_cast<unsigned>(c.sizeKB));
            } else {
                dev.sfdisk_partition(1, SfdiskLine(1, 2048, c.sectors1))
                    .sfdisk_partition(3, SfdiskLine(3, c.start3, 1000000));
            }
            bed::Run r = bed::run(dev, [] {
                snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
                UPDT_PATCH_INFO patch;
                const int ret = UPDTAnalyzePatch(0, &patch);
                // The accepted case's record, and the routine answering alike.
                EXPECT_EQ(ret == 0 ? 1 : 0, UPDTIsSysPartitionSufficient(patch.extractsize));
                return ret;
            });
            ASSERT_TRUE(r.started) << r.why;
            const Strings lines = MessagesOf(r, kSource);
            const std::string line = "System Partition is not sufficient. (" + std::to_string(c.sizeKB) + " < " +
                                     std::to_string(kb + 10240) + ")";
            if (extra == 0) {
                EXPECT_EQ(0, r.exit_code) << r.err;
                EXPECT_FALSE(Logged(lines, line));
            } else {
                EXPECT_EQ(16, r.exit_code) << r.err;
                EXPECT_EQ(Message(kPartitionText), r.read("/tmp/update.message"));
                EXPECT_TRUE(Logged(lines, line)) << testing::PrintToString(lines);
            }
            // A partition 3 starting at or before 1333331 is logged as not resizeable. The late
            // start with 530084 sectors logs nothing of that kind.
            if (!c.raid && c.start3 <= 1333331) {
                EXPECT_TRUE(Logged(lines, "System Partition is not resizeable. (1333331)"));
            }
            // On RAID the size comes from /dev/md0 alone, and sfdisk is never called.
            if (c.raid) {
                EXPECT_TRUE(r.calls_of("sfdisk").empty());
            }
        }
    }
}

// An extracted size at the top of the range fits on no partition, also
// where the size with its margin cannot be represented.
TEST(AnalyzePatch, SystemPartitionNeverFitsTheTopOfTheRange)
{
    REQUIRE_LOOP_BED();
    // Each value plus the 10240 KB margin exceeds LLONG_MAX, by 1, 2 and 10240 KB. The expected
    // log shows the need held at LLONG_MAX instead of wrapping.
    for (long long kb : {LLONG_MAX - 10239, LLONG_MAX - 10238, LLONG_MAX}) {
        SCOPED_TRACE(kb);
        PatchFile p;
        p.extract = kb;
        bed::Device dev = AnalysisDevice(p);
        // A 16384 KB RAID device keeps sfdisk out of this test.
        dev.file("/etc.defaults/yarvinfo.conf", InfoFile(true)).block_device("/dev/md0", "", 16384);
        bed::Run r = Analyze(dev);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(16, r.exit_code) << r.err;
        EXPECT_EQ(Message(kPartitionText), r.read("/tmp/update.message"));
        const Strings lines = MessagesOf(r, kSource);
        EXPECT_TRUE(Logged(lines, "System Partition is not sufficient. (16384 < 9223372036854775807)"))
            << testing::PrintToString(lines);
    }
}

TEST(AnalyzePatch, SystemPartitionThatCannotBeMeasured)
{
    REQUIRE_BED();
    // A failure on partition 1 refuses with 16 and the partition text. A failure on partition 3 is
    // logged but still accepts. On RAID, a missing /dev/md0 fails at open, and a regular file
    // fails at the size ioctl; both refuse with 16.
    RunAnalysisCases({
        {"sfdisk fails on partition 1",
         [](bed::Device &d) { d.standin_fail_on_arg("sfdisk", "-N1", 1); }, 16, kPartitionText,
         "RCPartitionConfigs(/dev/sda1) failed"},
        // Partition 3 unknown: not resizable, half the sectors count.
        {"sfdisk fails on partition 3",
         [](bed::Device &d) { d.standin_fail_on_arg("sfdisk", "-N3", 1); }, 0, "",
         "RCPartitionConfigs(/dev/sda3) failed"},
        {"RAID without /dev/md0",
         [](bed::Device &d) { d.file("/etc.defaults/yarvinfo.conf", InfoFile(true)); }, 16, kPartitionText,
         "Failed to open [/dev/md0]"},
        {"RAID with /dev/md0 a regular file",
         [](bed::Device &d) { d.file("/etc.defaults/yarvinfo.conf", InfoFile(true)).file("/dev/md0", "x"); }, 16,
         kPartitionText, "Failed to ioctl get size [BLKGETSIZE64]"},
    });
}

// ---------------------------------------------------------------- volumes

struct VolumeCase {
    const char *name;
    int build;                  // of the running system
    // Given in KB. The refusal message shows twice this value in MB.
    long long package;          // packageextractsize in KB
    std::vector<bed::Device::Volume> volumes;
    // Removes the bed's /volume1 so only the listed volumes remain.
    bool removeVolume1;
    int net;
    int err;
    std::string message;
    std::string found; // the "Find" line, or ""
};

// The check runs only for builds up to 7277. A 4000 KB volume refuses 2000 KB of package and
// accepts 1999. The shown need is twice the package divided by 1024, rounded up to two decimals:
// 2000000 KB gives 1953.125, printed 1954.00. Mount points under /volumeUSB count as external
// volumes.
TEST(CheckPackageSize, InternalVolumeWithRoom)
{
    REQUIRE_BED();
    const std::string capacity = "Insufficient capacity for update. Please make sure the volume has at least ";
    const VolumeCase cases[] = {
        {"exactly twice the package fails", 7000, 2000, {{"/volume1", 4000, false}}, false, 0, 16,
         capacity + "4.00 MB available.", "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        {"less than twice passes", 7000, 1999, {{"/volume1", 4000, false}}, false, 0, 0, "",
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        {"a second internal volume with room", 7000, 2000,
         {{"/volume1", 4000, false}, {"/volumeUSB1/usbshare1", 8000, false}, {"/volume2", 8000, false}}, false, 0,
         0, "", "[CheckPackageSize] Find [3] internal volume, external volume count= [1]"},
        {"read-only volumes only", 7000, 2000, {{"/volume1", 4000, true}}, false, 0, 0, "", ""},
        {"USB volumes only", 7000, 2000, {{"/volumeUSB1/usbshare1", 4000, false}}, true, 0, 0, "", ""},
        {"no volume", 7000, 2000, {}, true, 0, 0, "", ""},
        {"build 7278 is not checked", 7278, 1000000, {{"/volume1", 4000, false}}, false, 0, 0, "", ""},
        {"the network install is checked", 7000, 2000, {{"/volume1", 4000, false}}, false, 1, 16,
         capacity + "4.00 MB available.", "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        {"the MB figure", 7000, 1000000, {{"/volume1", 4000, false}}, false, 0, 16,
         capacity + "1954.00 MB available.", "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        // Twice the size in unsigned arithmetic: 2^64 - 2 KB still a number...
        {"the largest size", 7000, LLONG_MAX, {{"/volume1", 4000, false}}, false, 0, 16,
         capacity + "18014398509481984.00 MB available.",
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        // ...2^64 KB none, where a wrapped product would be 0 KB.
        {"a size whose double cannot be represented", 7000, LLONG_MIN, {{"/volume1", 4000, false}}, false, 0, 16,
         capacity + "18014398509481984.00 MB available.",
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    };
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(c.name);
        PatchFile p;
        p.package = c.package;
        // The patch lies outside the volumes that the step looks at.
        bed::Device dev = AnalysisDevice(p, "/upd@te");
        // The system build alone decides whether the volume step runs.
        dev.file("/etc.defaults/VERSION", SysVersionFile(6, 2, c.build));
        if (c.removeVolume1)
            dev.remove("/volume1");
        for (const auto &v : c.volumes)
            dev.volume(v.mountpoint, v.size_kb, v.readonly);
        bed::Run r = bed::run(dev, [&c] {
            // The directory must match the one AnalysisDevice used, so the patch VERSION is found.
            snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "/upd@te");
            gIsNetworkInstall = c.net;
            UPDT_PATCH_INFO patch;
            return UPDTAnalyzePatch(c.net, &patch);
        });
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(c.err, r.exit_code) << r.err;
        EXPECT_EQ(c.message.empty() ? "" : Message(c.message), r.read("/tmp/update.message"));
        const Strings lines = MessagesOf(r, kSource);
        // Above 7277, no line mentioning CheckPackageSize may appear at all.
        if (c.build > 7277) {
            for (const std::string &l : lines)
                EXPECT_EQ(std::string::npos, l.find("CheckPackageSize")) << l;
            continue;
        }
        // The step logs its own result as 0 or -1.
        EXPECT_TRUE(Logged(lines, std::string("CheckPackageSize, err=") + (c.err == 0 ? "0" : "-1")))
            << testing::PrintToString(lines);
        bool fFound = false;
        // When no Find line is expected, no line containing "Find [" may appear: read-only,
        // USB-only or absent volumes are passed without it.
        for (const std::string &l : lines)
            fFound = fFound || l.find("Find [") != std::string::npos;
        if (c.found.empty())
            EXPECT_FALSE(fFound) << testing::PrintToString(lines);
        else
            EXPECT_TRUE(Logged(lines, c.found)) << testing::PrintToString(lines);
    }
}

// ---------------------------------------------------------------- network install

struct DiskCase {
    const char *name;
    std::function<void(bed::Device &)> edit;
    int err;
};

// A network install mounts /dev/sda1 on /tmpRoot, reads the disk's VERSION and yarvinfo.conf, and
// applies the rules as against the disk. Disk 7401 is refused with 10 and disk major 1 with 13. An
// equal build, an old 5.2 build and a disk without version records are accepted. There is exactly
// one mount and one "umount -f" each time.
TEST(AnalyzePatch, NetworkInstallChecksTheDisk)
{
    REQUIRE_LOOP_BED();
    const DiskCase cases[] = {
        {"disk newer than the patch",
         [](bed::Device &d) {
             d.device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersionFile(6, 3, 7401));
         },
         10},
        {"disk of the same build",
         [](bed::Device &d) {
             d.device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersionFile(6, 3, 7400));
         },
         0},
        {"disk without version records", [](bed::Device &) {}, 0},
        // The disk's rules run without the minimum build.
        {"old disk system", [](bed::Device &d) {
             d.device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersionFile(5, 2, 5000));
         },
         0},
        {"disk major 1", [](bed::Device &d) {
             d.device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersionFile(1, 2, 5000));
         },
         13},
    };
    for (const DiskCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = AnalysisDevice();
        // An ext2 block device of 2048 KB with a matching yarvinfo.conf, so identity never
        // refuses.
        dev.block_device("/dev/sda1", "ext2", 2048)
            .device_file("/dev/sda1", "/etc.defaults/yarvinfo.conf", InfoFile(false));
        c.edit(dev);
        bed::Run r = Analyze(dev, 1);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(c.err, r.exit_code) << r.err;
        const auto mounts = r.calls_of("mount");
        ASSERT_EQ(1u, mounts.size());
        EXPECT_EQ((Strings{"/dev/sda1", "/tmpRoot"}), mounts[0].argv);
        const auto umounts = r.calls_of("umount");
        ASSERT_EQ(1u, umounts.size());
        EXPECT_EQ((Strings{"-f", "/tmpRoot"}), umounts[0].argv);
        if (c.err == 10) {
            EXPECT_TRUE(Logged(MessagesOf(r, kSource), "orgBuildNumber = 7401, newBuildNumber=7400"));
        }
    }
}

TEST(AnalyzePatch, NetworkInstallWithoutTheDisk)
{
    REQUIRE_LOOP_BED();
    // An unformatted partition and a mount killed with signal 9 both fail with 5. A missing patch
    // VERSION fails with 7 before any mount. In every case umount -f runs exactly once.
    const DiskCase cases[] = {
        {"unformatted partition", [](bed::Device &d) { d.block_device("/dev/sda1", "", 2048); }, 5},
        // As written, a killed mount counted as mounted and the patch was
        // accepted without looking at the disk.
        {"killed mount",
         [](bed::Device &d) {
             d.block_device("/dev/sda1", "ext2", 2048)
                 .device_file("/dev/sda1", "/etc.defaults/VERSION", SysVersionFile(6, 3, 7401))
                 .device_file("/dev/sda1", "/etc.defaults/yarvinfo.conf", InfoFile(false))
                 .standin_kill_shell("mount", 1, 9);
         },
         5},
        // Unmounted on every return, also before anything was mounted.
        {"unreadable patch VERSION",
         [](bed::Device &d) { d.remove(std::string(kPatchDir) + "/VERSION"); }, 7},
    };
    for (const DiskCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev = AnalysisDevice();
        c.edit(dev);
        bed::Run r = Analyze(dev, 1);
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(c.err, r.exit_code) << r.err;
        const auto umounts = r.calls_of("umount");
        ASSERT_EQ(1u, umounts.size());
        EXPECT_EQ((Strings{"-f", "/tmpRoot"}), umounts[0].argv);
        // When the mount fails, the mount routine's source also logs, besides the analysis line.
        if (c.err == 5) {
            EXPECT_TRUE(Logged(MessagesOf(r, kSource), "fail to mount root partition at /tmpRoot"));
            EXPECT_FALSE(MessagesOf(r, kMountSource).empty());
        }
    }
}

// ---------------------------------------------------------------- mount

TEST(MountRootPartition, AlreadyMountedFromTheSameDevice)
{
    // The first mount uses the real mount directly, so the bed records only the second mount in
    // calls_of.
    REQUIRE_LOOP_BED();
    bed::Device dev;
    dev.block_device("/dev/sda1", "ext2", 2048).block_device("/dev/sda2", "ext2", 2048);
    bed::Run r = bed::run(dev, [] {
        // Mounted by hand, without the stand-in.
        EXPECT_EQ(0, system("mkdir -p /tmpRoot && /.testbed/mount.real /dev/sda1 /tmpRoot"));
        // Mounting the device already on /tmpRoot returns 0 and logs "already mounted" without
        // calling mount.
        EXPECT_EQ(0, UPDTMountRootPartition("/dev/sda1"));
        // Another device goes on top.
        EXPECT_EQ(0, UPDTMountRootPartition("/dev/sda2"));
        FS_INFO *pInfo = nullptr;
        EXPECT_EQ(1, FSInfoGet("/tmpRoot", &pInfo));
        if (pInfo != nullptr) {
            EXPECT_STREQ("/dev/sda2", pInfo->szDevice);
        }
        FSInfoFree(pInfo);
        // With the network flag at 0, UPDTUmount passes -R; with 1, as in the next test, it passes
        // -f.
        gIsNetworkInstall = 0;
        EXPECT_EQ(0, UPDTUmount("/tmpRoot"));
        pInfo = nullptr;
        // The mount below stays: -R takes what lies under the top one.
        EXPECT_EQ(1, FSInfoGet("/tmpRoot", &pInfo));
        if (pInfo != nullptr) {
            EXPECT_STREQ("/dev/sda1", pInfo->szDevice);
        }
        FSInfoFree(pInfo);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const auto mounts = r.calls_of("mount");
    ASSERT_EQ(1u, mounts.size());
    EXPECT_EQ((Strings{"/dev/sda2", "/tmpRoot"}), mounts[0].argv);
    const auto umounts = r.calls_of("umount");
    ASSERT_EQ(1u, umounts.size());
    EXPECT_EQ((Strings{"-R", "/tmpRoot"}), umounts[0].argv);
    EXPECT_TRUE(Logged(MessagesOf(r, kMountSource), "already mounted. dev=/dev/sda1, path=/tmpRoot"));
}

// The results are the commands' exit statuses. mount and umount exit with 32 when they fail. The
// killed commands give 137 and 143, which are 128 plus signals 9 and 15. A file at /tmpRoot makes
// the directory step fail with 1 before any mount.
TEST(MountRootPartition, FailuresAreTheirStatus)
{
    REQUIRE_LOOP_BED();
    struct {
        const char *name;
        std::function<void(bed::Device &)> edit;
        int mount, umount; // results
        std::string logged;
    } const cases[] = {
        {"unformatted device", [](bed::Device &d) { d.block_device("/dev/sda1", "", 2048); }, 32, 32,
         "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"},
        {"mount and umount killed",
         [](bed::Device &d) {
             d.block_device("/dev/sda1", "ext2", 2048)
                 .standin_kill_shell("mount", 1, 9)
                 .standin_kill_shell("umount", 1, 15);
         },
         137, 143, "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"},
        {"/tmpRoot a file", [](bed::Device &d) { d.block_device("/dev/sda1", "ext2", 2048).remove("/tmpRoot").file("/tmpRoot", ""); },
         1, 32, "fail to make directory :/tmpRoot"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        c.edit(dev);
        bed::Run r = bed::run(dev, [&c] {
            EXPECT_EQ(c.mount, UPDTMountRootPartition("/dev/sda1"));
            // The flag is set so that UPDTUmount uses -f.
            gIsNetworkInstall = 1;
            EXPECT_EQ(c.umount, UPDTUmount("/tmpRoot"));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_TRUE(Logged(MessagesOf(r, kMountSource), c.logged)) << testing::PrintToString(MessagesOf(r, kMountSource));
    }
}

} // namespace
