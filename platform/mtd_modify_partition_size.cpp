#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

#include "core/internal/holders.h"
#include "mtd_device.h"

int YARVMTDModifyPartitionSize(const char *szDev, uint32_t offset, uint32_t size)
{
    if (szDev == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    ycore::FdHolder fd(YARV_MTD_OPEN_RW(szDev));
    if (fd.get() < 0)
        return -1;
    MTD_PARTITION_MOD mod = {offset, size};
    if (ioctl(fd.get(), YARV_MTD_IOC_PARTITION_MOD, &mod) == -1) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
