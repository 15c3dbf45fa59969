#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "core/internal/holders.h"
#include "yarv_mtd.h"

int YARVMTDGetDeviceInfo(const char *szDev, void *pInfo, uint32_t cbInfo)
{
    if (szDev == nullptr || pInfo == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    if (cbInfo < sizeof(mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    memset(pInfo, 0, cbInfo);
    ycore::FdHolder fd(open64(szDev, O_RDONLY));
    if (fd.get() < 0) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) == -1) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
