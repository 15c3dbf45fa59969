/*
 * Reads the key into a 512-byte buffer and compares it with szText, ignoring case.
 */
#include <strings.h>

#include "internal/ylog.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

int YLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szText, int defaultValue)
{
    if (szPath == nullptr || szKey == nullptr || szText == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[512] = {};
    const int result = YLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof(szValue), 0);
    // A value of 512 bytes or more fails the read, so it gives 0, not defaultValue.
    if (result < 0) {
        YLOG_PRI_ERRSTATE(LOG_DEBUG, "YLIBCFileGetKeyValue(%s) failed", szKey);
        return 0;
    }
    // Zero covers both an absent key and a key line without a value.
    if (result == 0)
        return defaultValue;
    return strcasecmp(szValue, szText) == 0 ? 1 : 0;
}
