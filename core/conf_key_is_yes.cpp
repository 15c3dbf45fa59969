#include <strings.h>

#include "ylibc_file.h"
#include "ylibc_model.h"

int YLIBCConfKeyIsYes(const char *szKey)
{
    if (szKey == nullptr)
        return 0;
    // Room for "yes" and a little: a longer value does not fit and is "no".
    char szValue[5] = {};
    if (YLIBCFileGetKeyValue(YLIBC_MODEL_CONF_PATH, szKey, szValue, sizeof(szValue), 0) < 0)
        return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
