/*
 * Locks or unlocks a whole MTD device. MEMGETINFO gives its size, then MEMLOCK or MEMUNLOCK covers
 * [0, size).
 */
#include <sys/ioctl.h>

#include <cerrno>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "mtd_device.h"

int YARVMTDILock(const char *szDev, int fLock)
{
    if (szDev == nullptr) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    unsigned long request = fLock == 1 ? MEMLOCK : MEMUNLOCK;
    mtd_info_user info;
    ycore::FdHolder fd(YARV_MTD_OPEN_WITH_INFO(szDev, &info));
    if (fd.get() < 0)
        return -1;
    if (yplatform::MtdRegionRequest(fd.get(), request, 0, info.size) == -1) {
        YLOG_TEXT("Could not lock/unlock MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

int YARVMTDUnlock(const char *szDev)
{
    // Unlocking is the same routine's other case, so a failure logs the shared lock/unlock
    // message.
    return YARVMTDILock(szDev, 0);
}
