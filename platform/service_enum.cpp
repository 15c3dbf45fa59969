/*
 * Lists service names. It takes the full paths of the valid base files from YARVServiceCfgEnum
 * into a temporary list, then strips each path's directory and last four characters.
 */
#include <cstdio>
#include <cstring>

#include "internal/holders.h"
#include "servicecfg_json.h"
#include "yarv_service.h"
#include "ylibc_error.h"

namespace {
constexpr int kTempListSize = 512;
constexpr size_t kNameSize = 255;
} // namespace

int YARVServiceEnum(YLIBC_STRLIST **ppList)
{
    if (ppList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ycore::ListHolder paths(kTempListSize);
    if (paths.pList == nullptr || YARVServiceCfgEnum(&paths.pList) != 0)
        return -1;
    for (int i = 0; i < paths.pList->nItem; ++i) {
        const char *szPath = paths.pList->rgszItem[i];
        const char *pSlash = strrchr(szPath, '/');
        const char *szFile = pSlash != nullptr ? pSlash + 1 : szPath;
        char szName[kNameSize];
        snprintf(szName, sizeof(szName), "%s", szFile);
        const size_t cb = strlen(szName);
        // The last four characters are dropped without being checked: "/x/ftp.cfg" gives "ftp",
        // and a file name shorter than four characters becomes empty.
        szName[cb >= 4 ? cb - 4 : 0] = '\0';
        YLIBCListAppend(ppList, szName);
    }
    return 0;
}
