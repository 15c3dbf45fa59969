// The four-byte sample of a checksum.yarv line. Positions, sizes and the
// line's numbers are signed 32-bit on the device, which decides the
// refusal of large files and the range of the random position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/cksum_sample.h"
#include "updt_cksum.h"

namespace {

constexpr int64_t kLimit = int64_t{1} << 31;

// Gives a position it produced back unchanged, so the verifier reads the
// writer's four bytes.
int32_t PositionRule(int64_t q, int32_t s)
{
    if (q + 3 < s)
        return static_cast<int32_t>(q);
    if (q > 3)
        return static_cast<int32_t>(q - 4);
    return s > 3 ? s - 4 : 0;
}

bool FixedSample(mode_t mode, off_t size, int32_t *pPos, int32_t *pSum)
{
    if (S_ISBLK(mode)) {
        *pPos = CKSUM_BLOCK_DEVICE_POS;
        *pSum = CKSUM_BLOCK_DEVICE_SUM;
    } else if (S_ISCHR(mode)) {
        *pPos = CKSUM_CHAR_DEVICE_POS;
        *pSum = CKSUM_CHAR_DEVICE_SUM;
    } else if (S_ISFIFO(mode)) {
        *pPos = CKSUM_FIFO_POS;
        *pSum = CKSUM_FIFO_SUM;
    } else if (size == 0) {
        *pPos = CKSUM_EMPTY_POS;
        *pSum = CKSUM_EMPTY_SUM;
    } else {
        return false;
    }
    return true;
}

} // namespace

namespace updt {

int CksumSample(const char *szPath, int32_t *pOffset, int32_t *pSum, int32_t *pSize, SampleOffset mode)
{
    struct stat st;
    if (szPath == nullptr || lstat(szPath, &st) != 0)
        return ERR_STAT_FAILED;
    int32_t pos = 0, sum = 0;
    if (FixedSample(st.st_mode, st.st_size, &pos, &sum)) {
        *pSize = 0;
        *pOffset = pos;
        *pSum = sum;
        return 0;
    }
    // Below 2^31 the size is the line's number; at a multiple of 4 GiB its
    // low 32 bits would be 0 and divide the random draw by zero.
    if (st.st_size < 0 || st.st_size >= kLimit)
        return CKSUM_ERR_PARAMETER;
    const int32_t s = static_cast<int32_t>(st.st_size);

    int64_t q;
    if (*pOffset < 0) {
        if (mode == SampleOffset::Recorded)
            return CKSUM_ERR_OFFSET;
        // Keeps position plus size within 31 bits; up to 1 GiB this is the
        // plain random() modulo the size.
        const int32_t range = s < kLimit - s ? s : static_cast<int32_t>(kLimit - s);
        q = static_cast<int32_t>(random()) % range;
    } else {
        q = int64_t{*pOffset} - s;
        if (q < 0)
            return CKSUM_ERR_OFFSET;
    }

    if (S_ISLNK(st.st_mode)) {
        pos = static_cast<int32_t>(q);
        sum = pos;
    } else {
        ycore::FdHolder fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0)
            return ERR_OPEN_FAILED;
        pos = PositionRule(q, s);
        if (lseek(fd.get(), pos, SEEK_SET) != pos)
            return CKSUM_ERR_SEEK;
        unsigned char rgb[4] = {0, 0, 0, 0};
        const size_t cbWant = s < 4 ? static_cast<size_t>(s) : 4;
        if (ycore::ReadFull(fd.get(), rgb, cbWant) != static_cast<ssize_t>(cbWant))
            return CKSUM_ERR_SHORT_READ;
        sum = rgb[0] + rgb[1] + rgb[2] + rgb[3];
    }
    *pSize = s;
    *pOffset = pos;
    *pSum = sum;
    return 0;
}

} // namespace updt

extern "C" int CksumSampleGet(const char *szPath, int32_t *pOffset, int32_t *pSum, int32_t *pSize)
{
    if (pOffset == nullptr || pSum == nullptr || pSize == nullptr)
        return CKSUM_ERR_PARAMETER;
    return updt::CksumSample(szPath, pOffset, pSum, pSize, updt::SampleOffset::RandomWhenNegative);
}
