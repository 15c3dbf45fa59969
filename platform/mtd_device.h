// What the MTD routines share: the read-write open and the size query
// before a whole-device or range request. Each logs its failure in the
// name of the public routine that called it.
#ifndef YPLATFORM_MTD_DEVICE_H
#define YPLATFORM_MTD_DEVICE_H

#include <stdint.h>

#include "yarv_mtd.h"

namespace yplatform {

// The descriptor, or -1 after logging the failed open.
int MtdOpenReadWrite(const char *szDev, const char *szFunc, int line);

// MEMGETINFO into a zeroed record; any non-zero answer is a failure.
bool MtdGetInfo(int fd, const char *szDev, mtd_info_user *pInfo, const char *szFunc, int line);

// A request on the region record (MEMERASE, MEMLOCK, MEMUNLOCK): ioctl's
// result, with errno as the call left it.
int MtdRegionRequest(int fd, unsigned long request, uint32_t start, uint32_t length);

} // namespace yplatform

#define YARV_MTD_OPEN_RW(szDev) yplatform::MtdOpenReadWrite((szDev), __func__, __LINE__)
#define YARV_MTD_GET_INFO(fd, szDev, pInfo) yplatform::MtdGetInfo((fd), (szDev), (pInfo), __func__, __LINE__)

#endif
