/*
 * Reads one top-level string member of a service's merged configuration into szBuf. It returns 1
 * when the value is copied and 0 when the key is absent or JSON null. It returns -1 with
 * ERR_JSON_VALUE when the member is no string, and -1 when the configuration cannot be read.
 */
#include <cstdio>

#include "servicecfg_json.h"
#include "yarv_service.h"
#include "ylibc_error.h"

int YARVServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int32_t cbBuf)
{
    if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    yplatform::JsonPtr root(YARVServiceCfgRootObjectGet(szServ));
    if (!root)
        return -1;
    json_object *pVal = yplatform::JsonMember(root.get(), szKey);
    if (pVal == nullptr)
        return 0;
    if (!json_object_is_type(pVal, json_type_string)) {
        YLIBC_ERROR_SET(ERR_JSON_VALUE);
        return -1;
    }
    // A longer value is cut to cbBuf - 1 characters: with cbBuf 4, "abcdef" reads back as "abc".
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(pVal));
    return 1;
}
