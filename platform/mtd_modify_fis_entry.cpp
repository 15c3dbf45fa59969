/*
 * Asks the platform MTD driver to rewrite the FIS entry named in the caller's record, through a
 * write request on a read-write descriptor of the directory's device.
 */
#include <sys/ioctl.h>

#include <cerrno>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "mtd_device.h"

int YARVMTDModifyFISEntry(const char *szDev, const FIS_ENTRY_MOD *pMod)
{
    if (szDev == nullptr || pMod == nullptr) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    ycore::FdHolder fd(YARV_MTD_OPEN_RW(szDev));
    if (fd.get() < 0)
        return -1;
    // A write request: the driver only reads the record.
    if (ioctl(fd.get(), YARV_MTD_IOC_FIS_ENTRY_MOD, const_cast<FIS_ENTRY_MOD *>(pMod)) == -1) {
        YLOG_ROUTINE("Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
