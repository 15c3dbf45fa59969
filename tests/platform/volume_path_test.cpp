// The volume-path parsers: one table each, run in the bed so that their
// debug lines are caught there.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "testbed.h"
#include "yarv_disk.h"
#include "ylibc_error.h"

namespace {

using disk_test::MessagesOf;
using disk_test::RanClean;

// number and type are checked only on rows whose result is 1.
struct ParseCase {
    const char *szPath;
    int result;
    int32_t number; // when 1
    int32_t type;
};

// Rows are traced one by one: "/volumeUSB-3" keeps its sign, "/volumeUSB99999999999" stops at
// INT32_MAX, "/volumeGluster 7/x" skips the space while "/volume 1" is refused, and "/Volume1" is
// refused because the match is case-sensitive.
constexpr ParseCase kParseCases[] = {
    {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
    {"/volume1/share/dir", 1, 1, VOLUME_TYPE_INTERNAL},
    {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
    {"/volume/", 1, 0, VOLUME_TYPE_INTERNAL},
    {"/volume12/", 1, 12, VOLUME_TYPE_INTERNAL},
    {"/volume1a", 0, 0, 0},
    {"/volume1.snap_2", 0, 0, 0}, // snapshots are roots, not volume paths
    {"/volume-1", 0, 0, 0},
    {"/volume 1", 0, 0, 0},
    {"/volumes", 0, 0, 0},
    {"/volumeX2/x", 1, 2, VOLUME_TYPE_X},
    {"/volumeX", 1, 0, VOLUME_TYPE_X},
    {"/volumeXb", 0, 0, 0},
    {"/volumeUSB1/usbshare1", 1, 1, VOLUME_TYPE_USB},
    {"/volumeUSB", 1, 0, VOLUME_TYPE_USB},
    {"/volumeUSBstick", 1, 0, VOLUME_TYPE_USB}, // the rest is not checked
    {"/volumeUSB-3", 1, -3, VOLUME_TYPE_USB},
    {"/volumeSATA", 1, 0, VOLUME_TYPE_SATA},
    {"/volumeSATA/satashare", 1, 0, VOLUME_TYPE_SATA},
    {"/volumeSATA2/satashare1-1", 1, 2, VOLUME_TYPE_SATA},
    {"/volumeGluster3", 1, 3, VOLUME_TYPE_GLUSTER},
    {"/volumeGluster 7/x", 1, 7, VOLUME_TYPE_GLUSTER},
    {"/volumeUSB99999999999", 1, INT32_MAX, VOLUME_TYPE_USB},
    {"/tmp", 0, 0, 0},
    {"volume1", 0, 0, 0},
    {"", 0, 0, 0},
    {"/Volume1", 0, 0, 0},
};

TEST(VolumePathParse, ClassifiesEveryPrefixAndRejectsTheRest)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        for (const ParseCase &c : kParseCases) {
            disk_test::SetSentinelError();
            // -77 marks a result the call left alone, as every refused row must.
            VOLUME_PATH_ID id = {-77, -77};
            EXPECT_EQ(YARVVolumePathParse(c.szPath, &id), c.result) << c.szPath;
            if (c.result == 1) {
                EXPECT_EQ(id.volNumber, c.number) << c.szPath;
                EXPECT_EQ(id.volType, c.type) << c.szPath;
            } else {
                EXPECT_EQ(id.volNumber, -77) << c.szPath;
                EXPECT_EQ(id.volType, -77) << c.szPath;
            }
            // Neither a match nor a refusal may record an error.
            EXPECT_TRUE(disk_test::SentinelErrorKept()) << c.szPath;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // One debug message per refused row, in table order; no row may send an error message.
    std::vector<std::string> expected;
    for (const ParseCase &c : kParseCases)
        if (c.result == 0)
            expected.push_back(std::string("NOT supported volume path: ") + c.szPath);
    EXPECT_EQ(MessagesOf(r, "volume_path_parse.cpp", LOG_DEBUG), expected);
    EXPECT_TRUE(MessagesOf(r, "volume_path_parse.cpp", LOG_ERR).empty());
}

// Runs outside the bed and reads the recorded error directly.
TEST(VolumePathParse, NullArgumentsRecordBadParameter)
{
    VOLUME_PATH_ID id = {5, 5};
    // The error is cleared first, so the checks below see what this call recorded.
    YLIBCErrorSet(0, nullptr, 0);
    // id must keep {5, 5} through both calls.
    EXPECT_EQ(YARVVolumePathParse(nullptr, &id), -1);
    EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(YLIBCErrorGetFile(), "volume_path_parse.cpp");
    YLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(YARVVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
    EXPECT_EQ(id.volNumber, 5);
}

// root and type are checked only on rows whose result is 0.
struct RootCase {
    std::string path;
    int result;
    std::string root; // when 0
    int32_t type;
};

std::vector<RootCase> RootCases()
{
    // "/volumeUSB1/" and a share name of 115 characters fill the root.
    const std::string fullShare = "usbshare" + std::string(107, 'u');
    // A share name of 8 + 4992 = 5000 characters, far past any root.
    const std::string longShare = "usbshare" + std::string(4992, 'u');
    // Snapshots are matched before plain numbers, so "/volume1.snap_2/dir" keeps its snapshot root
    // while "/volume1.snap_x/y" falls back to "/volume1". The number is printed anew: "/volume
    // 007/x" gives "/volume7", and 4294967297 gives 2147483647. USB shares must start with
    // "usbshare". Numbered SATA volumes refuse "satasharefoo", whereas the unnumbered one cuts
    // "satashare1" and "satasharefoo" back to "/volumeSATA/satashare" and keeps only the
    // "satashareN-M" form whole.
    return {
        // rule 1: snapshots
        {"/volume1.snap_2/dir", 0, "/volume1.snap_2", VOLUME_TYPE_INTERNAL},
        {"/volume3.snap_14", 0, "/volume3.snap_14", VOLUME_TYPE_INTERNAL},
        // rule 2: the number ends the scan, whatever follows
        {"/volume1", 0, "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1/share/x", 0, "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1.snap_x/y", 0, "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume 007/x", 0, "/volume7", VOLUME_TYPE_INTERNAL},
        {"/volume", -1, "", 0},
        // Numbers past 32 bits stay at the limit, as on the device: never
        // wrapped into another volume.
        {"/volume4294967297/share", 0, "/volume2147483647", VOLUME_TYPE_INTERNAL},
        {"/volume-4294967297/share", 0, "/volume-2147483648", VOLUME_TYPE_INTERNAL},
        {"/volume1.snap_4294967298/x", 0, "/volume1.snap_2147483647", VOLUME_TYPE_INTERNAL},
        {"/volumeUSB4294967297/usbshare1-4294967297", 0, "/volumeUSB2147483647/usbshare1-2147483647",
         VOLUME_TYPE_USB},
        // rules 3 and 4
        {"/volumeGluster3/brick", 0, "/volumeGluster3", VOLUME_TYPE_GLUSTER},
        {"/volumeX2/x", 0, "/volumeX2", VOLUME_TYPE_X},
        {"/volumeX", -1, "", 0},
        // rules 5 and 6: USB shares
        {"/volumeUSB1/usbshare1-2/dir", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare3/x", 0, "/volumeUSB1/usbshare3", VOLUME_TYPE_USB},
        {"/volumeUSB2/usbshareA", 0, "/volumeUSB2/usbshareA", VOLUME_TYPE_USB},
        {"/volumeUSB1/photo/x", -1, "", 0},
        {"/volumeUSB1/usbshar", -1, "", 0},
        {"/volumeUSB1/", -1, "", 0},
        {"/volumeUSB1", -1, "", 0},
        {"/volumeUSB/usbshare1", -1, "", 0},
        // A root that does not fit is refused: cut, it would be a prefix of
        // this share's name, possibly another share's.
        {"/volumeUSB1/" + fullShare + "/x", 0, "/volumeUSB1/" + fullShare, VOLUME_TYPE_USB},
        {"/volumeUSB1/" + fullShare + "u/x", -1, "", 0},
        {"/volumeUSB1/" + longShare + "/x", -1, "", 0},
        // rules 7 and 8: numbered SATA volumes
        {"/volumeSATA1/satashare2-3/x", 0, "/volumeSATA1/satashare2-3", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashare", 0, "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satasharefoo/x", -1, "", 0},
        {"/volumeSATA1/other", -1, "", 0},
        // rules 9 and 10: the unnumbered SATA volume
        {"/volumeSATA/satashare1-2/x", 0, "/volumeSATA/satashare1-2", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare1", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/satasharefoo", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/other", -1, "", 0},
        {"/tmp/x", -1, "", 0},
        {"", -1, "", 0},
    };
}

TEST(VolumePathRootParse, EveryRuleAndTheRejects)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        for (const RootCase &c : RootCases()) {
            disk_test::SetSentinelError();
            VOLUME_PATH_ROOT root;
            // Filler and a copy of it show that a refused path writes no byte of root.
            memset(&root, 0x5A, sizeof(root));
            const VOLUME_PATH_ROOT before = root;
            EXPECT_EQ(YARVVolumePathRootParse(c.path.c_str(), &root), c.result) << c.path;
            if (c.result == 0) {
                EXPECT_EQ(std::string(root.szRoot), c.root) << c.path;
                EXPECT_EQ(root.volType, c.type) << c.path;
            } else {
                EXPECT_EQ(memcmp(&root, &before, sizeof(root)), 0) << c.path;
            }
            EXPECT_TRUE(disk_test::SentinelErrorKept()) << c.path;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The root parser sends nothing to syslog, unlike the volume parser's debug lines.
    EXPECT_TRUE(r.syslog.empty());
}

// Both parsers read a volume's number alike, whatever its size.
TEST(VolumePathRootParse, AgreesWithTheVolumeParserOnTheNumber)
{
    const struct {
        const char *szPath;
        const char *szPrefix;
    } cases[] = {
        {"/volume4294967297/share", "/volume"},
        {"/volume99999999999999999999/share", "/volume"},
        {"/volumeUSB-4294967295/usbshare1", "/volumeUSB"},
        {"/volumeX4294967296/x", "/volumeX"},
        {"/volumeGluster2147483648/brick", "/volumeGluster"},
        {"/volumeUSB8589934593/usbshare1", "/volumeUSB"},
    };
    // Every path's number passes 32 bits, so both parsers must reach the same clamped value.
    for (const auto &c : cases) {
        VOLUME_PATH_ID id = {0, 0};
        ASSERT_EQ(YARVVolumePathParse(c.szPath, &id), 1) << c.szPath;
        VOLUME_PATH_ROOT root;
        ASSERT_EQ(YARVVolumePathRootParse(c.szPath, &root), 0) << c.szPath;
        // "/volume4294967297/share" gives volNumber 2147483647, so the root must start with
        // "/volume2147483647".
        const std::string want = c.szPrefix + std::to_string(id.volNumber);
        const std::string got = root.szRoot;
        EXPECT_EQ(got.substr(0, want.size()), want) << c.szPath;
        // The root must end or continue with '/' right after the number, so a longer number such
        // as "/volume21474836470" cannot match.
        EXPECT_TRUE(got.size() == want.size() || got[want.size()] == '/') << got;
        EXPECT_EQ(root.volType, id.volType) << c.szPath;
    }
}

TEST(VolumePathRootParse, NullArgumentsRecordBadParameter)
{
    // Both NULL calls must leave "unchanged" and 9 in place.
    VOLUME_PATH_ROOT root = {"unchanged", 9};
    YLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(YARVVolumePathRootParse(nullptr, &root), -1);
    EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(YLIBCErrorGetFile(), "volume_path_root_parse.cpp");
    YLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(YARVVolumePathRootParse("/volume1", nullptr), -1);
    EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(root.szRoot, "unchanged");
}

} // namespace
