/*
 * Gives the bytes that unprivileged users may still use, as available blocks times block size from
 * statfs64; 0 also means failure.
 */
#include <sys/vfs.h>

#include "internal/ylog.h"
#include "yarv_fs.h"

uint64_t FSGetFSAvailSize(const char *szPath)
{
    if (szPath == nullptr) {
        YLOG_FILE_BARE("bad parameter");
        return 0;
    }
    struct statfs64 st;
    if (statfs64(szPath, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
