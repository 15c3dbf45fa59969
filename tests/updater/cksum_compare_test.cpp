// The tool's words in /tmp/cksum.tmp against a line's CRC and size.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_cksum.h"

namespace {

using updt_test::RanClean;

// One case: tmp is what the file holds, crc and size are the line's words as text, and want is the
// expected return code.
struct CompareCase {
    const char *name;
    const char *tmp; // what /tmp/cksum.tmp holds; nullptr: absent
    const char *crc, *size;
    int want;
};

TEST(CksumTmpCompare, WordsComparedAsText)
{
    REQUIRE_BED();
    // The words are compared as strings: "045" does not match "45", and a prefix of the CRC does
    // not match. Only the first line counts, so a blank first line fails.
    const CompareCase cases[] = {
        {"tool line", "3915528286 45 /b/zImage\n", "3915528286", "45", 0},
        {"blanks and tabs", " \t3915528286\t 45\n", "3915528286", "45", 0},
        {"no newline, two words only", "0 12", "0", "12", 0},
        {"size with a leading zero", "3915528286 45 f\n", "3915528286", "045", CKSUM_ERR_MISMATCH},
        {"shorter CRC in the line", "3915528286 45 f\n", "391552828", "45", CKSUM_ERR_MISMATCH},
        {"longer CRC in the line", "391552828 45 f\n", "3915528286", "45", CKSUM_ERR_MISMATCH},
        {"other size", "3915528286 45 f\n", "3915528286", "46", CKSUM_ERR_MISMATCH},
        {"one word", "3915528286\n", "3915528286", "45", CKSUM_ERR_MISMATCH},
        {"empty line first", "\n3915528286 45 f\n", "3915528286", "45", CKSUM_ERR_MISMATCH},
        {"empty file", "", "3915528286", "45", CKSUM_ERR_MISMATCH},
        {"missing file", nullptr, "3915528286", "45", ERR_OPEN_FAILED},
        // Only 15 characters of a word count: the rest is the next word.
        {"word of 16 characters", "1234567890123456 45\n", "123456789012345", "6", 0},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        // A null tmp leaves the file absent, which gives ERR_OPEN_FAILED.
        if (c.tmp != nullptr)
            dev.file(CKSUM_TMP_FILE, c.tmp);
        bed::Run r = bed::run(dev, [&c] {
            EXPECT_EQ(c.want, CksumTmpCompare(c.crc, c.size));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        // No case, not even a mismatch or a missing file, writes to syslog.
        EXPECT_TRUE(r.syslog.empty());
    }
}

TEST(CksumTmpCompare, PlantedLinkOrFifoIsNotFollowedOrWaitedOn)
{
    REQUIRE_BED();
    bed::Device dev;
    // Both targets hold matching words, so a success would show that the link was followed or the
    // second name accepted.
    dev.file("/etc/elsewhere", "3915528286 45 f\n")
        .file("/tmp/words", "3915528286 45 f\n")
        .symlink(CKSUM_TMP_FILE, "/etc/elsewhere")
        .timeout(10);
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(ERR_OPEN_FAILED, CksumTmpCompare("3915528286", "45"));
        if (unlink(CKSUM_TMP_FILE) != 0 || mkfifo(CKSUM_TMP_FILE, 0666) != 0)
            return 2;
        EXPECT_EQ(ERR_OPEN_FAILED, CksumTmpCompare("3915528286", "45"));
        // Nor is a second name of another file taken for the tool's words.
        if (unlink(CKSUM_TMP_FILE) != 0 || link("/tmp/words", CKSUM_TMP_FILE) != 0)
            return 2;
        EXPECT_EQ(ERR_OPEN_FAILED, CksumTmpCompare("3915528286", "45"));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Not timing out shows the FIFO was never waited on.
    EXPECT_FALSE(r.timed_out);
}

} // namespace
