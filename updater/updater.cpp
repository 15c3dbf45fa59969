// Entry point of the updater.

#include "internal/ylog.h"
#include "updt_cmdline.h"

int main(int argc, char *argv[])
{
    UPDT_RUN_FLAGS flags = {};
    int result = UPDTStartUp(argc, argv, &flags);
    if (result != UPDT_START_RUN)
        return result;
    // The task choice lands with its own change.
    YLOG("the task is not available in this build");
    return 255;
}
