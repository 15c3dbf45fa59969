// The four-byte sample of a checksum.yarv line, on files of every kind in
// the bed (devices, FIFOs and sparse files of several GiB made in the
// case's root).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_cksum.h"

namespace {

using updt_test::RanClean;

constexpr int32_t kUntouched = -77777;

struct Sample {
    int code;
    int32_t offset, sum, size;
};

// One call with outputs that show whether they were touched.
Sample SampleOf(const char *szPath, int32_t offsetIn)
{
    Sample s{0, offsetIn, kUntouched, kUntouched};
    s.code = CksumSampleGet(szPath, &s.offset, &s.sum, &s.size);
    return s;
}

bool MakeSparse(const char *szPath, int64_t size)
{
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool fOk = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0)
        close(fd);
    return fOk;
}

// Bytes whose sums tell every position apart.
const std::string kFive("\x01\x02\x04\x08\x10", 5);
const std::string kTen("\x01\x02\x04\x08\x10\x20\x40\x80\x03\x05", 10);

struct SampleCase {
    const char *name;
    const char *path;
    int32_t offset; // in: a line's sample
    Sample want;    // offset as the position read
};

TEST(CksumSample, RecordedPositionsAndFixedSamples)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/s/three", "\x10\x20\x30")
        .file("/s/five", kFive)
        .file("/s/ten", kTen)
        .file("/s/empty", "")
        .symlink("/s/link", "/some/where/else"); // 16 bytes
    bed::Run r = bed::run(dev, [] {
        if (mknod("/s/blk", S_IFBLK | 0600, makedev(7, 200)) != 0 || mknod("/s/chr", S_IFCHR | 0600, makedev(1, 3)) != 0 ||
            mkfifo("/s/fifo", 0600) != 0)
            return 2;
        const int U = kUntouched;
        const SampleCase cases[] = {
            // The position rule; sample = q + size.
            {"3 bytes read at 0", "/s/three", 3 + 0, {0, 0, 0x60, 3}},
            {"3 bytes, q past the end", "/s/three", 3 + 3, {0, 0, 0x60, 3}},
            {"5 bytes q=0", "/s/five", 5 + 0, {0, 0, 0x0F, 5}},
            {"5 bytes q=1 inside", "/s/five", 5 + 1, {0, 1, 0x1E, 5}},
            {"5 bytes q=2 goes to 1", "/s/five", 5 + 2, {0, 1, 0x1E, 5}},
            {"5 bytes q=3 goes to 1", "/s/five", 5 + 3, {0, 1, 0x1E, 5}},
            {"5 bytes q=4 goes to 0", "/s/five", 5 + 4, {0, 0, 0x0F, 5}},
            {"5 bytes q=5 goes to 1", "/s/five", 5 + 5, {0, 1, 0x1E, 5}},
            {"10 bytes q=6 last four", "/s/ten", 10 + 6, {0, 6, 0x40 + 0x80 + 0x03 + 0x05, 10}},
            {"10 bytes q=10 goes to 6", "/s/ten", 10 + 10, {0, 6, 0x40 + 0x80 + 0x03 + 0x05, 10}},
            // A link is not read: its sum is its position.
            {"link", "/s/link", 16 + 7, {0, 7, 7, 16}},
            {"link beyond its size", "/s/link", 16 + 1000, {0, 1000, 1000, 16}},
            // Fixed answers whatever the offset.
            {"block device", "/s/blk", 5000, {0, 117, 2552, 0}},
            {"block device random", "/s/blk", -1, {0, 117, 2552, 0}},
            {"character device", "/s/chr", 0, {0, 130, 1814, 0}},
            {"FIFO", "/s/fifo", -1, {0, 51, 1824, 0}},
            {"FIFO below its size", "/s/fifo", 12, {0, 51, 1824, 0}},
            {"empty file", "/s/empty", 99, {0, 0, 2767, 0}},
            // Failures leave the outputs alone.
            {"missing", "/s/none", 10, {ERR_STAT_FAILED, 10, U, U}},
            {"sample below the size", "/s/ten", 9, {CKSUM_ERR_OFFSET, 9, U, U}},
            {"link sample below its size", "/s/link", 15, {CKSUM_ERR_OFFSET, 15, U, U}},
            {"10 bytes q=11 reads three", "/s/ten", 10 + 11, {CKSUM_ERR_SHORT_READ, 21, U, U}},
            {"5 bytes q=6 reads three", "/s/five", 5 + 6, {CKSUM_ERR_SHORT_READ, 11, U, U}},
            {"3 bytes q=5 reads two", "/s/three", 3 + 5, {CKSUM_ERR_SHORT_READ, 8, U, U}},
            {"sample at the 32-bit edge", "/s/ten", INT32_MAX, {CKSUM_ERR_SHORT_READ, INT32_MAX, U, U}},
        };
        for (const SampleCase &c : cases) {
            SCOPED_TRACE(c.name);
            const Sample got = SampleOf(c.path, c.offset);
            EXPECT_EQ(c.want.code, got.code);
            EXPECT_EQ(c.want.offset, got.offset);
            EXPECT_EQ(c.want.sum, got.sum);
            EXPECT_EQ(c.want.size, got.size);
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.syslog.empty());
}

TEST(CksumSample, RandomDrawIsTheUnseededSequenceAndReadsBack)
{
    REQUIRE_BED();
    bed::Device dev;
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>((i * 37) & 0xFF);
    dev.file("/s/file", content).symlink("/s/link", std::string(300, 'l'));
    bed::Run r = bed::run(dev, [&content] {
        // The first draw of this process: nothing has drawn before.
        Sample first = SampleOf("/s/file", -1);
        Sample link = SampleOf("/s/link", -1);
        srandom(1); // the sequence a process starts with
        const long r1 = random(), r2 = random();
        EXPECT_EQ(0, first.code);
        EXPECT_EQ(1000, first.size);
        int32_t q = static_cast<int32_t>(r1 % 1000);
        const int32_t p = q + 3 < 1000 ? q : q - 4;
        EXPECT_EQ(p, first.offset);
        int32_t sum = 0;
        for (int i = 0; i < 4; ++i)
            sum += static_cast<unsigned char>(content[static_cast<size_t>(p + i)]);
        EXPECT_EQ(sum, first.sum);
        EXPECT_EQ(0, link.code);
        EXPECT_EQ(static_cast<int32_t>(r2 % 300), link.offset);
        EXPECT_EQ(link.offset, link.sum);

        // The line's sample reads the same bytes back.
        const std::pair<const char *, Sample> drawn[] = {{"/s/file", first}, {"/s/link", link}};
        for (const auto &d : drawn) {
            const char *szPath = d.first;
            const Sample &s = d.second;
            const Sample back = SampleOf(szPath, s.offset + s.size);
            EXPECT_EQ(0, back.code);
            EXPECT_EQ(s.offset, back.offset);
            EXPECT_EQ(s.sum, back.sum);
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

TEST(CksumSample, LargeFilesStayWithinThirtyTwoBits)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        const int64_t kGiB = int64_t{1} << 30;
        const int64_t big = kGiB * 19 / 10;
        if (!MakeSparse("/tmp/big", big) || !MakeSparse("/tmp/3g", 3 * kGiB) || !MakeSparse("/tmp/4g", 4 * kGiB) ||
            !MakeSparse("/tmp/4g100", 4 * kGiB + 100) || !MakeSparse("/tmp/2g", 2 * kGiB) ||
            !MakeSparse("/tmp/2g-1", 2 * kGiB - 1))
            return 2;
        // Twenty draws: the sample (position plus size) fits a line's
        // number and reads the same position back.
        for (int i = 0; i < 20; ++i) {
            const Sample s = SampleOf("/tmp/big", -1);
            EXPECT_EQ(0, s.code);
            EXPECT_EQ(static_cast<int32_t>(big), s.size);
            EXPECT_GE(s.offset, 0);
            EXPECT_LE(int64_t{s.offset} + s.size, int64_t{INT32_MAX});
            if (s.code != 0 || int64_t{s.offset} + s.size > INT32_MAX)
                return 3;
            const Sample back = SampleOf("/tmp/big", s.offset + s.size);
            EXPECT_EQ(0, back.code);
            EXPECT_EQ(s.offset, back.offset);
        }
        // The largest size that is sampled: its only sample is at 0.
        const Sample edge = SampleOf("/tmp/2g-1", -1);
        EXPECT_EQ(0, edge.code);
        EXPECT_EQ(0, edge.offset);
        EXPECT_EQ(INT32_MAX, edge.size);
        // 2 GiB and more: refused, nothing divided by a 32-bit size of 0,
        // nothing read with a negative count.
        for (const char *szPath : {"/tmp/2g", "/tmp/3g", "/tmp/4g", "/tmp/4g100"}) {
            SCOPED_TRACE(szPath);
            for (int32_t offset : {-1, 0, 100, INT32_MAX}) {
                const Sample s = SampleOf(szPath, offset);
                EXPECT_EQ(CKSUM_ERR_PARAMETER, s.code);
                EXPECT_EQ(offset, s.offset);
                EXPECT_EQ(kUntouched, s.sum);
                EXPECT_EQ(kUntouched, s.size);
            }
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

} // namespace
