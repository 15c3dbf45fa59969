#include <unistd.h>

#include "internal/holders.h"
#include "ylibc_error.h"

int YLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (szPath == nullptr || szText == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ycore::FilePtr file(fopen(szPath, "a+"));
    if (!file) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(file.get(), "%s", szText) < 0 || fputs("\n", file.get()) == EOF) {
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The line is buffered until here: a full disk shows only at the flush,
    // and a log line that never reached the file must not count as written.
    if (!ycore::FlushSyncClose(file)) {
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
