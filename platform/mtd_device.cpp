/*
 * Each helper either gives its caller an open descriptor that the caller must close, or works on a
 * descriptor the caller owns. Failures are only logged.
 */
#include "internal/ylog.h"
#include "mtd_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "internal/holders.h"

namespace yplatform {

int MtdOpenReadWrite(const char *szDev, YLogSite site)
{
    int fd = open64(szDev, O_RDWR);
    if (fd < 0)
        YLOG_FUNC_AT(site, "fail to open mtd device %s, errno = %d", szDev, errno);
    return fd;
}

int MtdOpenWithInfo(const char *szDev, mtd_info_user *pInfo, YLogSite site)
{
    ycore::FdHolder fd(MtdOpenReadWrite(szDev, site));
    if (fd.get() < 0)
        return -1;
    memset(pInfo, 0, sizeof(*pInfo));
    if (ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
        YLOG_FUNC_AT(site, "Could not get MTD device info for %s, errno = %d", szDev, errno);
        return -1;
    }
    // release hands the open descriptor to the caller. On the failure paths above, the holder
    // closes it.
    return fd.release();
}

int MtdRegionRequest(int fd, unsigned long request, uint32_t start, uint32_t length)
{
    erase_info_user region;
    memset(&region, 0, sizeof(region));
    region.start = start;
    region.length = length;
    return ioctl(fd, request, &region);
}

} // namespace yplatform
