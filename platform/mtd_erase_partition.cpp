/*
 * Erases a whole MTD device, or a byte range of it, with MEMERASE. MEMGETINFO first gives the
 * device size, which bounds the range. Both public routines open the device through the shared
 * helper and use one erase-and-log step.
 */
#include <sys/ioctl.h>

#include <cerrno>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "mtd_device.h"

namespace {

int Erase(int fd, const char *szDev, uint32_t start, uint32_t length)
{
    if (yplatform::MtdRegionRequest(fd, MEMERASE, start, length) == -1) {
        YLOG_TEXT("Could not erase MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

} // namespace

int YARVMTDErasePartition(const char *szDev)
{
    if (szDev == nullptr) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    mtd_info_user info;
    ycore::FdHolder fd(YARV_MTD_OPEN_WITH_INFO(szDev, &info));
    if (fd.get() < 0)
        return -1;
    return Erase(fd.get(), szDev, 0, info.size);
}

int YARVMTDErasePartitionRange(const char *szDev, uint32_t start, uint32_t length)
{
    if (szDev == nullptr || length == 0) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    mtd_info_user info;
    ycore::FdHolder fd(YARV_MTD_OPEN_WITH_INFO(szDev, &info));
    if (fd.get() < 0)
        return -1;
    // start + length may pass 2^32: compare against what is left instead.
    if (start >= info.size || length > info.size - start) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    // Reached only when the range fits: with a size of 0x40000 and a start of 0x30000, length may
    // be at most 0x10000.
    return Erase(fd.get(), szDev, start, length);
}
