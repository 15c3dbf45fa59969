/*
 * Copies an MTD device's MEMGETINFO record into a caller buffer at least as large as
 * mtd_info_user. It opens the device read-only, not through the shared read-write helper.
 */
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "yarv_mtd.h"

int YARVMTDGetDeviceInfo(const char *szDev, void *pInfo, uint32_t cbInfo)
{
    if (szDev == nullptr || pInfo == nullptr) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    if (cbInfo < sizeof(mtd_info_user)) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    // The whole buffer is cleared, so bytes past the 32-byte record stay zero, and a failed
    // request leaves only zeros.
    memset(pInfo, 0, cbInfo);
    ycore::FdHolder fd(open64(szDev, O_RDONLY));
    if (fd.get() < 0) {
        YLOG_FUNC("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) == -1) {
        YLOG_FUNC("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}
