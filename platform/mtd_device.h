// What the MTD routines share: the read-write open and the size query
// before a whole-device or range request. Each logs its failure in the
// name of the public routine that called it.
#ifndef YPLATFORM_MTD_DEVICE_H
#define YPLATFORM_MTD_DEVICE_H

#include <stdint.h>

#include "internal/ylog.h"
#include "yarv_mtd.h"

namespace yplatform {

// The descriptor, or -1 after logging the failed open.
int MtdOpenReadWrite(const char *szDev, YLogSite site);

// Read-write, then MEMGETINFO into a zeroed record (any non-zero answer
// fails): the descriptor, or -1 after logging and closing.
int MtdOpenWithInfo(const char *szDev, mtd_info_user *pInfo, YLogSite site);

// A request on the region record (MEMERASE, MEMLOCK, MEMUNLOCK): ioctl's
// result, with errno as the call left it.
int MtdRegionRequest(int fd, unsigned long request, uint32_t start, uint32_t length);

} // namespace yplatform

#define YARV_MTD_OPEN_RW(szDev) yplatform::MtdOpenReadWrite((szDev), YLOG_SITE)
#define YARV_MTD_OPEN_WITH_INFO(szDev, pInfo) yplatform::MtdOpenWithInfo((szDev), (pInfo), YLOG_SITE)

#endif
