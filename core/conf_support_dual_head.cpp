#include <fcntl.h>
#include <unistd.h>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "ylibc_file.h"
#include "ylibc_model.h"

int gDualHeadCache = -1;

namespace {

// The markers live in /tmp, where anyone may plant a link: we are root and
// must not create a file wherever it points. An existing marker keeps its
// content; a FIFO fails instead of hanging.
bool CreateMarker(const char *szPath)
{
    ycore::FdHolder fd(open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    return fd.get() >= 0;
}

} // namespace

int YLIBCConfSupportDualHead(void)
{
    if (gDualHeadCache != -1)
        return gDualHeadCache;
    int answer;
    if (access(YLIBC_DUAL_HEAD_MARKER, F_OK) == 0) {
        answer = 1;
    } else if (access(YLIBC_NOT_DUAL_HEAD_MARKER, F_OK) == 0) {
        answer = 0;
    } else {
        answer = YLIBCFileCheckKeyValue(YLIBC_MODEL_CONF_PATH, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *szMarker = answer ? YLIBC_DUAL_HEAD_MARKER : YLIBC_NOT_DUAL_HEAD_MARKER;
        if (!CreateMarker(szMarker))
            YLOG("Failed to touch '%s'", szMarker);
    }
    gDualHeadCache = answer;
    return answer;
}
