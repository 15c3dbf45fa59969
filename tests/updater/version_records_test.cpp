// The version records of the running system, of a system under another
// root and of a patch directory, read inside the bed from the files that
// each case describes.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_version.h"

// Offsets that the other stages and the records on disk read the fields at.
static_assert(sizeof(UPDT_SYS_INFO) == 192, "system record");
static_assert(offsetof(UPDT_SYS_INFO, productversion) == 20, "system record");
static_assert(offsetof(UPDT_SYS_INFO, unique) == 53, "system record");
static_assert(offsetof(UPDT_SYS_INFO, os_name) == 182, "system record");
static_assert(offsetof(UPDT_PATCH_INFO, productversion) == 129, "patch record");
static_assert(offsetof(UPDT_PATCH_INFO, major) == 164, "patch record");
static_assert(offsetof(UPDT_PATCH_INFO, version) == 180, "patch record");
static_assert(offsetof(UPDT_PATCH_INFO, extractsize) == 184, "patch record");
static_assert(sizeof(UPDT_PATCH_INFO) == 216, "patch record");

namespace {

using updt_test::MessagesOf;
using updt_test::RanClean;

using bed::kPatchDir;
// Every error code a row expects is 6, 7, 8 or 9. Starting the variable at 77 lets a row tell
// "left as it was" apart from any code the reader sets.
constexpr int kUntouched = 77; // the caller's error variable before the call

// Reader picks which of the two calls a row makes. File picks which rendered file an Edit reaches.
// The patch reader renders only with File::Version, so Info edits matter only to the system's
// yarvinfo.conf.
enum class Reader { System, Patch };
enum class File { Info, Version };
// How the patch's VERSION stands on the disk.
enum class PatchFile { Keys, Absent, Empty, Directory, NoOwnerRead };

// One key of one file: its value as written after "key=", or nullptr to
// drop the line.
struct Edit {
    File file;
    const char *key;
    const char *value;
};

// The files of a case, line by line in a fixed order.
using Lines = std::vector<std::pair<std::string, std::string>>;

const Lines kSysInfo = {{"unique", "\"yox_arm_ds1\""}, {"os_name", "\"yoxos\""}};
const Lines kSysVersion = {{"majorversion", "\"6\""},      {"minorversion", "\"2\""}, {"buildphase", "\"3\""},
                           {"productversion", "\"6.2.1\""}, {"buildnumber", "\"7300\""}};
// Sizes above 2^32 KB, which a 32-bit conversion would wrap.
const Lines kPatchVersion = {{"unique", "\"yox_arm_ds1\""},
                             {"majorversion", "\"6\""},
                             {"minorversion", "\"3\""},
                             {"buildphase", "\"1\""},
                             {"productversion", "\"6.3\""},
                             {"buildnumber", "\"7400\""},
                             {"extractsize", "4294967296"},
                             {"packageextractsize", "4294967297"},
                             {"indexdbextractsize", "12884901888"},
                             {"yarvhdpackimgextractsize", "9000000000000"}};

// lines is taken by value, so a row's edits change its own copy and never the shared constants
// that later rows start from.
std::string Render(Lines lines, const std::vector<Edit> &edits, File file)
{
    for (const Edit &edit : edits) {
        // An edit aimed at the other file is skipped, so one edit list can serve both of the
        // system's files.
        if (edit.file != file)
            continue;
        bool found = false;
        // Only the first line with the key is changed. Erasing and then breaking at once means the
        // loop never steps past the erased element.
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (it->first == edit.key) {
                found = true;
                if (edit.value == nullptr)
                    lines.erase(it);
                else
                    it->second = edit.value;
                break;
            }
        }
        // An unmatched key with a value is appended at the end. An unmatched nullptr does nothing.
        // An empty value still writes "key=", which is how the Empty rows differ from the Absent
        // ones.
        if (!found && edit.value != nullptr)
            lines.emplace_back(edit.key, edit.value);
    }
    // Each line becomes "key=value" and a newline; an empty list yields an empty file.
    std::string text;
    for (const auto &line : lines)
        text += line.first + "=" + line.second + "\n";
    return text;
}

// The fields of a record in one line, so that a row states all of them.
std::string Summary(const UPDT_SYS_INFO &r)
{
    // Each numeric field is cast to int, so %d prints it whatever its declared type. An all-zero
    // record prints as kSysZero.
    char sz[400];
    snprintf(sz, sizeof(sz), "%d.%d v%d b%d ph%d pv[%s] u[%s] os[%s]", static_cast<int>(r.major),
             static_cast<int>(r.minor), static_cast<int>(r.version), static_cast<int>(r.build),
             static_cast<int>(r.buildphase), r.productversion, r.unique, r.os_name);
    return sz;
}

std::string Summary(const UPDT_PATCH_INFO &r)
{
    char sz[400];
    // The four sizes print with PRId64 as 64-bit values. A 32-bit read of 4294967296 would show
    // here as 0 instead of matching kPatchBase.
    snprintf(sz, sizeof(sz), "%d.%d v%d b%d ph%d pv[%s] u[%s] kb[%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "]",
             static_cast<int>(r.major), static_cast<int>(r.minor), static_cast<int>(r.version),
             static_cast<int>(r.build), static_cast<int>(r.buildphase), r.productversion, r.unique, r.extractsize,
             r.packageextractsize, r.indexdbextractsize, r.yarvhdpackimgextractsize);
    return sz;
}

// kSysBase and kPatchBase are what the unedited files read to: 6.2 gives v602, 6.3 gives v603, and
// the quotes are gone.
const std::string kSysZero = "0.0 v0 b0 ph0 pv[] u[] os[]";
const std::string kSysBase = "6.2 v602 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]";
const std::string kPatchZero = "0.0 v0 b0 ph0 pv[] u[] kb[0 0 0 0]";
const std::string kPatchBase =
    "6.3 v603 b7400 ph1 pv[6.3] u[yox_arm_ds1] kb[4294967296 4294967297 12884901888 9000000000000]";

// root is passed to UPDTGetSystemVersion, and the test writes the system's files under it. The
// patch reader always reads kPatchDir and ignores root. decoy stays empty except in
// SystemRootTooLong.
struct VersionCase {
    const char *name;
    Reader reader;
    std::vector<Edit> edits;
    int ret;
    int err;             // kUntouched: the error variable keeps its value
    std::string record;  // Summary() of the record after the call
    std::string message; // the reader's one log line, "" for none
    const char *root = "/";
    PatchFile patchFile = PatchFile::Keys;
    std::string decoy = ""; // a file that holds all the system's keys
};

// 129 characters are too long for unique and productversion alike. A too-long unique fails the
// call; a too-long productversion is only logged and read as empty.
const std::string k129(129, 'u');
// The rows read numbers from their leading digits: "7300rc" gives 7300, "b7300" gives 0 and "12KB"
// gives 12. A 128-digit size is too long and fails with err 7.
const std::string k127Digits = "1" + std::string(126, '0');
const std::string k128Digits = "1" + std::string(127, '0');
// The reader's path is root plus "//etc.defaults/yarvinfo.conf", as the "///etc.defaults" messages
// show for root "/". Here that is 111 + 28 = 139 characters. Cut to 127, it ends in
// "//etc.defaults/y", the path this row gives the decoy.
const std::string kLongRoot = "/" + std::string(110, 'r');
const std::string kLongRootInfo = (kLongRoot + "//etc.defaults/yarvinfo.conf").substr(0, 127);

// Expected err values are 8 for a failed key of yarvinfo.conf and 6 for one of the system's
// VERSION. They are 7 for the patch's VERSION and 9 for the patch's unique, which logs nothing.
// Version is major times 100 plus minor % 100 with C's truncating remainder: 6.123 gives 623, and
// 6.-105 gives 600 - 5 = 595. A version below 100 or a build of 0 fails after the record is
// filled, so those rows keep its fields. Every other failing row leaves the record all zero.
const std::vector<VersionCase> kCases = {
    // The system under "/" and under another root.
    {"SystemRead", Reader::System, {}, 0, kUntouched, kSysBase, ""},
    {"SystemUnderTmpRoot", Reader::System, {{File::Version, "buildnumber", "7135"}}, 0, kUntouched,
     "6.2 v602 b7135 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]", "", "/tmpRoot"},
    {"SystemOsNameAbsent", Reader::System, {{File::Info, "os_name", nullptr}}, 0, kUntouched,
     "6.2 v602 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[YOX]", ""},
    {"SystemOsNameTooLong", Reader::System, {{File::Info, "os_name", "yoxos1234"}}, 0, kUntouched,
     "6.2 v602 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[YOX]", ""},
    {"SystemUniqueAbsent", Reader::System, {{File::Info, "unique", nullptr}}, -1, 8, kSysZero,
     "fail to read company in ///etc.defaults/yarvinfo.conf"},
    {"SystemUniqueEmpty", Reader::System, {{File::Info, "unique", ""}}, -1, 8, kSysZero,
     "fail to read company in ///etc.defaults/yarvinfo.conf"},
    {"SystemUniqueTooLong", Reader::System, {{File::Info, "unique", k129.c_str()}}, -1, 8, kSysZero,
     "fail to read company in ///etc.defaults/yarvinfo.conf"},
    {"SystemMajorAbsent", Reader::System, {{File::Version, "majorversion", nullptr}}, -1, 6, kSysZero,
     "fail to read major version in ///etc.defaults/VERSION"},
    {"SystemMajorTooLong", Reader::System, {{File::Version, "majorversion", "10000"}}, -1, 6, kSysZero,
     "fail to read major version in ///etc.defaults/VERSION"},
    {"SystemMinorEmpty", Reader::System, {{File::Version, "minorversion", ""}}, -1, 6, kSysZero,
     "fail to read minor version in ///etc.defaults/VERSION"},
    {"SystemBuildphaseAbsent", Reader::System, {{File::Version, "buildphase", nullptr}}, -1, 6, kSysZero,
     "fail to read buildphase in ///etc.defaults/VERSION"},
    {"SystemProductAbsent", Reader::System, {{File::Version, "productversion", nullptr}}, 0, kUntouched,
     "6.2 v602 b7300 ph3 pv[] u[yox_arm_ds1] os[yoxos]", ""},
    {"SystemProductTooLong", Reader::System, {{File::Version, "productversion", k129.c_str()}}, 0, kUntouched,
     "6.2 v602 b7300 ph3 pv[] u[yox_arm_ds1] os[yoxos]", "fail to read porduct version in ///etc.defaults/VERSION"},
    {"SystemBuildAbsent", Reader::System, {{File::Version, "buildnumber", nullptr}}, -1, 6, kSysZero,
     "fail to read buildnumber in ///etc.defaults/VERSION"},
    {"SystemBuildTooLong", Reader::System, {{File::Version, "buildnumber", "123456789"}}, -1, 6, kSysZero,
     "fail to read buildnumber in ///etc.defaults/VERSION"},
    {"SystemBuildZero", Reader::System, {{File::Version, "buildnumber", "0"}}, -1, 6,
     "6.2 v602 b0 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]",
     "bad buildnumber or version of system in [/]: 0, 6, 2"},
    {"SystemBuildNotANumber", Reader::System, {{File::Version, "buildnumber", "\"b7300\""}}, -1, 6,
     "6.2 v602 b0 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]",
     "bad buildnumber or version of system in [/]: b7300, 6, 2"},
    {"SystemBuildTrailingText", Reader::System, {{File::Version, "buildnumber", "7300rc"}}, 0, kUntouched,
     kSysBase, ""},
    {"SystemVersion99", Reader::System,
     {{File::Version, "majorversion", "0"}, {File::Version, "minorversion", "99"}}, -1, 6,
     "0.99 v99 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]",
     "bad buildnumber or version of system in [/tmpRoot]: 7300, 0, 99", "/tmpRoot"},
    {"SystemVersion100", Reader::System,
     {{File::Version, "majorversion", "1"}, {File::Version, "minorversion", "0"}}, 0, kUntouched,
     "1.0 v100 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]", ""},
    {"SystemMinorAbove99", Reader::System, {{File::Version, "minorversion", "123"}}, 0, kUntouched,
     "6.123 v623 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]", ""},
    {"SystemMinorNegative", Reader::System, {{File::Version, "minorversion", "-105"}}, 0, kUntouched,
     "6.-105 v595 b7300 ph3 pv[6.2.1] u[yox_arm_ds1] os[yoxos]", ""},
    // The path cut at its 127 characters names another file, which is not read.
    {"SystemRootTooLong", Reader::System, {}, -1, 8, kSysZero, "fail to read company in " + kLongRootInfo,
     kLongRoot.c_str(), PatchFile::Keys, kLongRootInfo},

    // The patch directory's VERSION.
    {"PatchRead", Reader::Patch, {}, 0, kUntouched, kPatchBase, ""},
    {"PatchFileAbsent", Reader::Patch, {}, -1, 7, kPatchZero, "the file [/volume1/upd@te/VERSION]", "/",
     PatchFile::Absent},
    {"PatchFileEmpty", Reader::Patch, {}, -1, 7, kPatchZero, "the file [/volume1/upd@te/VERSION]", "/",
     PatchFile::Empty},
    {"PatchFileDirectory", Reader::Patch, {}, -1, 7, kPatchZero, "the file [/volume1/upd@te/VERSION]", "/",
     PatchFile::Directory},
    {"PatchFileNoOwnerRead", Reader::Patch, {}, -1, 7, kPatchZero, "the file [/volume1/upd@te/VERSION]", "/",
     PatchFile::NoOwnerRead},
    {"PatchUniqueAbsent", Reader::Patch, {{File::Version, "unique", nullptr}}, -1, 9, kPatchZero, ""},
    {"PatchUniqueTooLong", Reader::Patch, {{File::Version, "unique", k129.c_str()}}, -1, 9, kPatchZero, ""},
    {"PatchMajorAbsent", Reader::Patch, {{File::Version, "majorversion", nullptr}}, -1, 7, kPatchZero,
     "Fail to read new major version"},
    {"PatchMinorTooLong", Reader::Patch, {{File::Version, "minorversion", "\"10000\""}}, -1, 7, kPatchZero,
     "Fail to read new minor version"},
    {"PatchBuildphaseEmpty", Reader::Patch, {{File::Version, "buildphase", ""}}, -1, 7, kPatchZero,
     "Fail to read new build phase"},
    {"PatchProductAbsent", Reader::Patch, {{File::Version, "productversion", nullptr}}, 0, kUntouched,
     "6.3 v603 b7400 ph1 pv[] u[yox_arm_ds1] kb[4294967296 4294967297 12884901888 9000000000000]", ""},
    {"PatchProductTooLong", Reader::Patch, {{File::Version, "productversion", k129.c_str()}}, 0, kUntouched,
     "6.3 v603 b7400 ph1 pv[] u[yox_arm_ds1] kb[4294967296 4294967297 12884901888 9000000000000]",
     "Fail to read new product version"},
    {"PatchBuildAbsent", Reader::Patch, {{File::Version, "buildnumber", nullptr}}, -1, 7, kPatchZero,
     "Fail to read new build number"},
    {"PatchExtractSizeAbsent", Reader::Patch, {{File::Version, "extractsize", nullptr}}, -1, 7, kPatchZero,
     "Fail to get patch size"},
    {"PatchPackageSizeTooLong", Reader::Patch, {{File::Version, "packageextractsize", k128Digits.c_str()}}, -1, 7,
     kPatchZero, "Fail to get package size"},
    {"PatchIndexdbSizeEmpty", Reader::Patch, {{File::Version, "indexdbextractsize", ""}}, -1, 7, kPatchZero,
     "Fail to get indexdb size"},
    {"PatchHdpackSizeAbsent", Reader::Patch, {{File::Version, "yarvhdpackimgextractsize", nullptr}}, -1, 7,
     kPatchZero, "Fail to get yarvhdpack size"},
    // 127 digits fit the field; the number itself saturates.
    {"PatchSizeLongestAndText", Reader::Patch,
     {{File::Version, "extractsize", k127Digits.c_str()}, {File::Version, "packageextractsize", "\"12KB\""}}, 0,
     kUntouched,
     "6.3 v603 b7400 ph1 pv[6.3] u[yox_arm_ds1] kb[9223372036854775807 12 12884901888 9000000000000]", ""},
    {"PatchBuildZero", Reader::Patch, {{File::Version, "buildnumber", "0"}}, -1, 7,
     "6.3 v603 b0 ph1 pv[6.3] u[yox_arm_ds1] kb[4294967296 4294967297 12884901888 9000000000000]",
     "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 6, 3"},
    {"PatchVersion99", Reader::Patch, {{File::Version, "majorversion", "0"}, {File::Version, "minorversion", "99"}},
     -1, 7, "0.99 v99 b7400 ph1 pv[6.3] u[yox_arm_ds1] kb[4294967296 4294967297 12884901888 9000000000000]",
     "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 7400, 0, 99"},
};

void PrintTo(const VersionCase &c, std::ostream *os)
{
    *os << c.name;
}

class VersionRecords : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionRecords, ReadsTheKeysOfBothFiles)
{
    REQUIRE_BED();
    const VersionCase &c = GetParam();
    bed::Device dev;
    if (c.reader == Reader::System) {
        // The test maps root "/" to "" so that it writes "/etc.defaults/". The reader's doubled
        // slashes name the same files.
        const std::string etc = std::string(strcmp(c.root, "/") == 0 ? "" : c.root) + "/etc.defaults/";
        dev.file(etc + "yarvinfo.conf", Render(kSysInfo, c.edits, File::Info));
        dev.file(etc + "VERSION", Render(kSysVersion, c.edits, File::Version));
        if (!c.decoy.empty())
            dev.file(c.decoy, Render(kSysInfo, {}, File::Info) + Render(kSysVersion, {}, File::Version));
    } else {
        const std::string path = std::string(kPatchDir) + "/VERSION";
        const std::string text = Render(kPatchVersion, c.edits, File::Version);
        // Absent makes only the directory. Directory puts a directory where VERSION should be.
        // NoOwnerRead mode 0044 lets group and others read, but not the owner. All four give err
        // 7, the same one message and a zero record.
        switch (c.patchFile) {
        case PatchFile::Keys: dev.file(path, text); break;
        case PatchFile::Absent: dev.dir(kPatchDir); break;
        case PatchFile::Empty: dev.file(path, ""); break;
        case PatchFile::Directory: dev.dir(path); break;
        case PatchFile::NoOwnerRead: dev.file(path, text, 0044); break;
        }
    }
    const bed::Run r = bed::run(dev, [&] {
        // err starts at 77 so the rows whose err is kUntouched can check that the call did not
        // write it.
        int err = kUntouched;
        int ret;
        std::string record;
        if (c.reader == Reader::System) {
            UPDT_SYS_INFO info;
            // Zeroing first makes an unwritten field print as 0 or empty, so kSysZero and
            // kPatchZero mean that nothing was stored. It also gives the %s fields a terminating
            // NUL.
            memset(&info, 0, sizeof(info));
            ret = UPDTGetSystemVersion(c.root, &info, &err);
            record = Summary(info);
        } else {
            UPDT_PATCH_INFO info;
            memset(&info, 0, sizeof(info));
            ret = UPDTGetPatchVersion(kPatchDir, &info, &err);
            record = Summary(info);
        }
        EXPECT_EQ(c.ret, ret);
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(c.record, record);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // An empty message means no line from that source is expected; otherwise exactly one.
    const std::vector<std::string> expected =
        c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
    // The whole list is compared, so an extra or repeated log line fails the row too.
    EXPECT_EQ(expected, MessagesOf(r, "updater_util.cpp"));
}

INSTANTIATE_TEST_SUITE_P(Keys, VersionRecords, testing::ValuesIn(kCases), updt_test::CaseName<VersionCase>);

TEST(VersionRecords, MissingArgumentsLeaveTheErrorAlone)
{
    REQUIRE_BED();
    // sys and patch are never read: each call has one argument missing and returns -1 before using
    // the others.
    const bed::Run r = bed::run(bed::Device(), [] {
        int err = kUntouched;
        UPDT_SYS_INFO sys;
        UPDT_PATCH_INFO patch;
        // Every missing argument gives -1 and one "bad parameters" line, and err is not written,
        // even when it is the one pointer present.
        EXPECT_EQ(-1, UPDTGetSystemVersion(nullptr, &sys, &err));
        EXPECT_EQ(-1, UPDTGetSystemVersion("/", nullptr, &err));
        EXPECT_EQ(-1, UPDTGetSystemVersion("/", &sys, nullptr));
        EXPECT_EQ(-1, UPDTGetPatchVersion(nullptr, &patch, &err));
        EXPECT_EQ(-1, UPDTGetPatchVersion(kPatchDir, nullptr, &err));
        EXPECT_EQ(-1, UPDTGetPatchVersion(kPatchDir, &patch, nullptr));
        EXPECT_EQ(kUntouched, err);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Six calls, six lines: one per rejected call.
    EXPECT_EQ(std::vector<std::string>(6, "bad parameters"), MessagesOf(r, "updater_util.cpp"));
}

// The comparison runs on texts alone: no device needed.
struct CompareCase {
    const char *a;
    const char *b;
    // The expected result is exactly -1, 0 or 1, not just its sign.
    int result;
};

TEST(VersionCompare, OrdersDottedVersions)
{
    // The rows compare numeric fields as numbers, so 10.0 is above 9.9. A missing field is lower
    // than 0, so "6" is below "6.0", but "6." equals both. Text fields sort below any number and
    // compare by letter, ignoring case.
    const CompareCase cases[] = {
        {"6.0", "6.0", 0},
        {"6.1", "6.0.2", 1},
        {"6", "6.0", -1},
        {"1.0", "1", 1},
        {"6.0.rc", "6.0.1", -1},
        {"6.0.rc", "6.0.beta", 1},
        {"6.0.beta", "6.0.alpha", 1},
        {"beta", "ALPHA", 1},
        {"RC", "rc", 0},
        {"", "", 0},
        {"", "1", -1},
        {"1", "", 1},
        {"6.", "6", 0},
        {"6.", "6.1", -1},
        {"6.", "6.0", 0},
        {"6.1", "6.", 1},
        {"10.0", "9.9", 1},
        // Read as the device's 32-bit strtol: both stop at 2^31 - 1.
        {"6.2147483648", "6.2147483649", 0},
        {"6.99999999999", "6.2147483647", 0},
        // Cut at 31 characters: the difference in the 32nd is not seen.
        {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.12", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.13", 0},
    };
    for (const CompareCase &c : cases) {
        EXPECT_EQ(c.result, UPDTVersionCompare(c.a, c.b)) << c.a << " against " << c.b;
        // Swapping the arguments must negate the result, so each row checks both orders, and the
        // zero rows check symmetry.
        EXPECT_EQ(-c.result, UPDTVersionCompare(c.b, c.a)) << c.b << " against " << c.a;
    }
    // A null on either side compares equal to anything.
    EXPECT_EQ(0, UPDTVersionCompare(nullptr, "1"));
    EXPECT_EQ(0, UPDTVersionCompare("1", nullptr));
}

} // namespace
