#include <fcntl.h>
#include <unistd.h>

#include "internal/holders.h"
#include "internal/shared_name.h"
#include "internal/ylog.h"
#include "ylibc_file.h"
#include "ylibc_model.h"

int gDualHeadCache = -1;

namespace {

// A marker is the answer only when it is root's own (a regular file with
// one name): anyone may put a file at these names in /tmp.
bool MarkerStands(const char *szPath)
{
    const ycore::FdHolder fd(ycore::OpenTrusted(szPath, O_RDONLY));
    return fd.get() >= 0;
}

// Never through a link, and never over what another user put at the name:
// their file is left as it is, and the answer stands without a marker.
bool CreateMarker(const char *szPath)
{
    ycore::FdHolder fd(
        open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    return fd.get() >= 0;
}

} // namespace

int YLIBCConfSupportDualHead(void)
{
    if (gDualHeadCache != -1)
        return gDualHeadCache;
    int answer;
    if (MarkerStands(YLIBC_DUAL_HEAD_MARKER)) {
        answer = 1;
    } else if (MarkerStands(YLIBC_NOT_DUAL_HEAD_MARKER)) {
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
