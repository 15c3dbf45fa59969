/*
 * Answers whether the merged service configuration marks the service as a package. A failure, an
 * absent key or any other value answers 0, never -1.
 */
#include <cstring>

#include "internal/ylog.h"
#include "yarv_service.h"

int YARVServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[32] = {};
    if (YARVServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) != 1)
        return 0;
    return strcmp(szValue, "yes") == 0 ? 1 : 0;
}
