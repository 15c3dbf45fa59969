// The updater's verdict on a directory's checksum.yarv; the verifier itself
// logs nothing, so the one line here is all a failure leaves in syslog.
#include "internal/ylog.h"
#include "updt_cksum.h"

extern "C" int YARVBootVerifyPatch(const char *szDir)
{
    if (YARVCksumVerify(szDir) != 0) {
        YLOG_FUNC("fail to copy checksum file.");
        return -1;
    }
    return 0;
}
