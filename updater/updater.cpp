// Entry point of the updater.
#include <syslog.h>

#include "updt_cmdline.h"

int main(int argc, char *argv[])
{
    UPDT_RUN_FLAGS flags = {};
    int result = UPDTStartUp(argc, argv, &flags);
    if (result != UPDT_START_RUN)
        return result;
    // The task choice lands with its own change.
    syslog(LOG_ERR, "%s:%d the task is not available in this build", __FILE__, __LINE__);
    return 255;
}
