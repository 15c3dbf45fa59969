// Entry point of the updater. The start-up and the task choice land with
// their own changes; until then no task is available in this build.
#include <syslog.h>

int main(int, char **)
{
    syslog(LOG_ERR, "%s:%d no task is available in this build", __FILE__, __LINE__);
    return 255;
}
