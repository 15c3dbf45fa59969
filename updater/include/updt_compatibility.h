/* The pre-check that the user interface runs before it offers an update:
 * whether the patch beside the updater suits the running system, and what
 * the user must be told first, written to /tmp/customized_reason. */
#ifndef UPDT_COMPATIBILITY_H
#define UPDT_COMPATIBILITY_H

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_REASON_PATH "/tmp/customized_reason"
#define UPDT_REASON_KEY_CONTINUE "can_continue"
#define UPDT_REASON_KEY_TEXT "reason"

/* The pre-check's answer when there is something to tell, or the check
 * could not be made. */
#define UPDT_ERR_INFORM_USER 62

/* Packages that the new system refuses or will never support: rows of
 * (directory under /var/packages, display name) in the order the user is
 * shown them, then a row of two NULLs. */
#define UPDT_INCOMPATIBLE_PACKAGE_ROWS 10
#define UPDT_NEVER_SUPPORT_PACKAGE_ROWS 2
extern const char *const IncompatiblePackageTable[UPDT_INCOMPATIBLE_PACKAGE_ROWS + 1][2];
extern const char *const NeverSupportPackageTable[UPDT_NEVER_SUPPORT_PACKAGE_ROWS + 1][2];

/* Checks the patch in the directory of gszUpdaterPath against this system,
 * with the texts of gszLanguage: 0 when there is nothing to tell, else 62. */
int UPDTCheckCompatibility(void);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
