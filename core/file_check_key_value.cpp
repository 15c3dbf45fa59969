#include <strings.h>
#include <syslog.h>

#include "ylibc_error.h"
#include "ylibc_file.h"

int YLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szText,
                           int defaultValue)
{
    if (szPath == nullptr || szKey == nullptr || szText == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[512] = {};
    const int result = YLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof(szValue), 0);
    if (result < 0) {
        const char *szErrFile = YLIBCErrorGetFile();
        syslog(LOG_DEBUG, "%s:%d YLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", __FILE__,
               __LINE__, szKey, static_cast<unsigned>(YLIBCErrorGet()),
               szErrFile != nullptr ? szErrFile : "", YLIBCErrorGetLine());
        return 0;
    }
    if (result == 0)
        return defaultValue;
    return strcasecmp(szValue, szText) == 0 ? 1 : 0;
}
