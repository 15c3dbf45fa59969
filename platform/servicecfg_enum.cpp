/*
 * Lists the service files of the base layer folder. Each name ending in ".cfg" is joined to that
 * folder and validated against the schema, and its full path is appended to *ppList when it
 * passes. A file that fails the schema is moved into SERVICE_CFG_ERROR_DIR, which is created on
 * demand. A failed mkdir or rename is only logged, and the call still returns 0 once the folder
 * could be listed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/holders.h"
#include "internal/ylog.h"
#include "servicecfg_json.h"
#include "yarv_service.h"
#include "ylibc_file.h"

namespace {

constexpr int kPathSize = 255;
constexpr int kTempListSize = 1024;

bool EndsWithCfg(const char *szName)
{
    const size_t cb = strlen(szName);
    // The name ".cfg" alone, four characters, also matches; for "a.cfg" the comparison starts at
    // its second character.
    return cb >= 4 && strcmp(szName + cb - 4, ".cfg") == 0;
}

} // namespace

int YARVServiceCfgEnum(YLIBC_STRLIST **ppList)
{
    if (ppList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // The folder's names are gathered in a temporary list of 1024 entries that is released on
    // return; only validated paths reach the caller's list.
    ycore::ListHolder names(kTempListSize);
    if (names.pList == nullptr)
        return -1;
    if (YLIBCFileEnumDir(SERVICE_CFG_BASE_DIR, nullptr, &names.pList, ENUM_FILES) < 0)
        return -1;

    for (int i = 0; i < names.pList->nItem; ++i) {
        const char *szName = names.pList->rgszItem[i];
        if (!EndsWithCfg(szName))
            continue;
        char szPath[kPathSize];
        if (snprintf(szPath, sizeof(szPath), "%s/%s", SERVICE_CFG_BASE_DIR, szName) >=
            static_cast<int>(sizeof(szPath)))
            continue;  // a cut path would name another file
        if (YARVServiceCfgValidate(szPath) == 0) {
            YLIBCListAppend(ppList, szPath);
            continue;
        }
        // Only a definite schema failure moves the file aside: a file that
        // could not be read now may be a valid service.
        if (YLIBCErrorGet() != ERR_JSON_VALUE)
            continue;
        if (mkdir(SERVICE_CFG_ERROR_DIR, 0755) != 0)
            YLOG("Failed to mkdir [%s] errno=%d/%m", SERVICE_CFG_ERROR_DIR, errno);
        char szTarget[kPathSize];
        if (snprintf(szTarget, sizeof(szTarget), "%s/%s", SERVICE_CFG_ERROR_DIR, szName) >=
            static_cast<int>(sizeof(szTarget)))
            continue;
        if (rename(szPath, szTarget) != 0)
            YLOG("Failed to move file [%s] to [%s] errno=%d/%m", szPath, szTarget, errno);
    }
    return 0;
}
