/*
 * Reads the first integer of SZF_SYS_HAS_DYN_MODULE and answers 1 when it is non-zero, else 0.
 */
#include <cstdio>
#include <memory>

#include "internal/ylog.h"
#include "yarv_boot.h"

int YARVManutilIsUSBBoot(void)
{
    std::unique_ptr<FILE, int (*)(FILE *)> pFile(fopen(SZF_SYS_HAS_DYN_MODULE, "r"), fclose);
    if (!pFile) {
        YLOG_FILE("failed to open %s", SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    int value = 0;
    // A file that starts with something other than a number leaves value at 0, which also answers
    // 0.
    if (fscanf(pFile.get(), "%d", &value) == EOF) {
        YLOG("fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    return value != 0 ? 1 : 0;
}
