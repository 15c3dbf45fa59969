/*
 * Sends a partition's new offset and size to the platform MTD driver in one write request. No
 * range check is made here.
 */
#include <sys/ioctl.h>

#include <cerrno>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "mtd_device.h"

int YARVMTDModifyPartitionSize(const char *szDev, uint32_t offset, uint32_t size)
{
    if (szDev == nullptr) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    ycore::FdHolder fd(YARV_MTD_OPEN_RW(szDev));
    if (fd.get() < 0)
        return -1;
    // The field order follows MTD_PARTITION_MOD: offset, then size.
    MTD_PARTITION_MOD mod = {offset, size};
    if (ioctl(fd.get(), YARV_MTD_IOC_PARTITION_MOD, &mod) == -1) {
        YLOG_TEXT("Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
