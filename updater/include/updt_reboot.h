/* The updater standing in for the system's reboot command: the swap of
 * /sbin/reboot (poweroff and halt made copies of the real command, the
 * updater installed in its place) and its undoing, and what the updater
 * does when started as reboot: wait for the hardware daemon, have the
 * controller power the device on again a few minutes ahead, power off. */
#ifndef UPDT_REBOOT_H
#define UPDT_REBOOT_H

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_REBOOT_PATH "/sbin/reboot"
#define UPDT_POWEROFF_PATH "/sbin/poweroff"
#define UPDT_HALT_PATH "/sbin/halt"
#define UPDT_HWMGD_PID_FILE "/var/run/hwmgd.pid"

/* 1 when /initrd cannot be reached (a network install), else 0. */
int UPDTIsInitrdAbsent(void);
/* Sets the controller's power-on one and a half to two and a half minutes
 * ahead (half a minute to one and a half during a network install), every
 * weekday. 0, or -1 when it could not be set. */
int UPDTSetNextPowerOn(void);
/* /sbin/reboot aside as /sbin/reboot.bak, poweroff and halt copies of it
 * (not during a network install), ./updater as /sbin/reboot. 0; -1 when a
 * rename or removal failed; the exit status of a failed copy. A failure
 * puts back everything as it was. */
int UPDTReplaceRebootBinary(void);
/* The swap undone, poweroff and halt symbolic links to /sbin/reboot again
 * (not during a network install). 0; -1 when reboot.bak is missing or a
 * removal or rename failed; the exit status of a failed link. */
int UPDTRestoreRebootBinary(void);
/* szArgv0: the name the program was started by. 1 when its last component
 * is not "reboot" (nothing done); 0 when it is, whether the device was
 * powered off or not; -1 for NULL. */
int UPDTRunAsReboot(const char *szArgv0);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
