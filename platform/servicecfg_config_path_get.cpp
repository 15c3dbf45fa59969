/*
 * Builds the file path of one configuration layer of a service as "<layer folder>/<service>.cfg",
 * choosing the folder by the layer type. A null name or buffer, a size that is not positive, a
 * name holding '/' or an unknown type is refused with ERR_BAD_PARAMETER and -1.
 */
#include <cstdio>
#include <cstring>

#include "internal/ylog.h"
#include "yarv_service.h"

int YARVServiceCfgConfigPathGet(int32_t type, const char *szServ, char *szPath, int32_t cbPath)
{
    if (szServ == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (szPath == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (cbPath <= 0) {
        YLOG("Invaild Argument (%s)=[%d]\n", "0 < cbPath", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Names come from file names; "../x" would reach outside the layer
    // folders, as root.
    if (strchr(szServ, '/') != nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const char *szDir = nullptr;
    switch (type) {
    case SERVICE_CFG_BASE:
        szDir = SERVICE_CFG_BASE_DIR;
        break;
    case SERVICE_CFG_OVERRIDE:
        szDir = SERVICE_CFG_OVERRIDE_DIR;
        break;
    case SERVICE_CFG_RUNTIME:
        szDir = SERVICE_CFG_RUNTIME_DIR;
        break;
    default:
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // For example, the service "smb" with type SERVICE_CFG_RUNTIME gives SERVICE_CFG_RUNTIME_DIR
    // followed by "/smb.cfg"; snprintf always ends the buffer with a NUL.
    snprintf(szPath, static_cast<size_t>(cbPath), "%s/%s.cfg", szDir, szServ);
    return 0;
}
