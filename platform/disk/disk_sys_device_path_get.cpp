#include <cstdio>

#include "internal/ylog.h"
#include "yarv_disk.h"
#include "ylibc_model.h"

int YARVDiskSysDevicePathGet(char *szDevPath, int cbDevPath)
{
    // Asked first, so the model's answer is fixed even by a bad call.
    bool fRaid = YLIBCConfSupportRaid() != 0;
    if (szDevPath == nullptr || cbDevPath <= 0) {
        YLOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (fRaid)
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s", "/dev/md0");
    else
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s/%sa1", "/dev", "sd");
    return 0;
}
