#include <cstdio>
#include <memory>
#include <syslog.h>

#include "yarv_boot.h"

int YARVManutilIsUSBBoot(void)
{
    std::unique_ptr<FILE, int (*)(FILE *)> pFile(fopen(SZF_SYS_HAS_DYN_MODULE, "r"), fclose);
    if (!pFile) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, __LINE__, SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    int value = 0;
    if (fscanf(pFile.get(), "%d", &value) == EOF) {
        syslog(LOG_ERR, "%s:%d fgets failed for SZF_SYS_HAS_DYN_MODULE", __FILE__, __LINE__);
        return 0;
    }
    return value != 0 ? 1 : 0;
}
