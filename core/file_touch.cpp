#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/ylog.h"
#include "internal/holders.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

int YLIBCFileIsRegular(const char *szPath)
{
    struct stat st;
    if (szPath == nullptr || stat(szPath, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int YLIBCFileTouch(const char *szPath)
{
    if (szPath == nullptr) {
        YLOG("Bad parameters");
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (YLIBCFileIsRegular(szPath))
        return 0;
    // No O_TRUNC: a file that appeared since the test keeps its content.
    // O_NONBLOCK: a FIFO without a reader fails instead of hanging.
    ycore::FdHolder fd(open(szPath, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        YLOG("file exist: %s, errno=%m", szPath);
        return -1;
    }
    return 0;
}
