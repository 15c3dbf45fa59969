#include <cstring>

#include "internal/model_cache.h"
#include "ylibc_file.h"
#include "ylibc_model.h"

namespace {
ycore::ModelAnswer uart2;
}

int YLIBCConfSupportUart2(void)
{
    return ycore::CachedAnswer(uart2, [] {
        char szValue[512] = {};
        // Case matters here, unlike the other questions: "YES" is no.
        int result = YLIBCFileGetKeyValue(YLIBC_MODEL_CONF_PATH, "supportuart2", szValue, sizeof(szValue), 0);
        return result > 0 && strcmp(szValue, "yes") == 0 ? 1 : 0;
    });
}
