/* What every updater run does before it chooses its task: the boot layout
 * and the eMMC flag, the start lines, the defaults, the command line into
 * the run state, and the network-install test. */
#ifndef UPDT_CMDLINE_H
#define UPDT_CMDLINE_H

#include "updt_state.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_OPTIONS "hgxspv:r:d:a:f:b:k:l:"

/* Absent on a network install. */
#define UPDT_INITRD_PATH "/initrd"
/* Run on a network install when present. */
#define UPDT_NCQ_SCRIPT "/usr/yarv/etc/rc.d/J30DisableNCQ.sh"

/* The volume path of a group update on eMMC models. */
#define UPDT_GROUP_VOLUME_PATH_EMMC "/tmp"

/* The progress value of a rejected command line (stage A). */
#define UPDT_ERR_BAD_OPTION 21

/* UPDTStartUp's result when the run goes on to its task. */
#define UPDT_START_RUN 1

/* Start-up and command line of main. UPDT_START_RUN: the run state and
 * *pFlags are set. 0: -h printed the usage, the run ends with 0. -1: the
 * command line was rejected (logged, progress A:-21), the run ends with
 * 255. pFlags is zeroed first. */
int UPDTStartUp(int argc, char *argv[], UPDT_RUN_FLAGS *pFlags);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
