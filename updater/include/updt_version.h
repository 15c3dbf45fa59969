/* Version records of an installed system and of a patch directory, read
 * from their key=value files; every decision whether a patch may be
 * installed starts from them. */
#ifndef UPDT_VERSION_H
#define UPDT_VERSION_H

#include <stdint.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Error numbers that the readers pass out (the updater's exit status). */
#define UPDT_ERR_SYS_VERSION 6    /* the system's VERSION unreadable or invalid */
#define UPDT_ERR_PATCH_VERSION 7  /* the patch's VERSION missing, incomplete or invalid */
#define UPDT_ERR_SYS_UNIQUE 8     /* the system's platform identity unreadable */
#define UPDT_ERR_PATCH_UNIQUE 9   /* the patch's platform identity unreadable */

#define UPDT_SYS_INFO_PATH "/etc.defaults/yarvinfo.conf"
#define UPDT_SYS_VERSION_PATH "/etc.defaults/VERSION"
#define UPDT_PATCH_VERSION_FILE "VERSION"
#define UPDT_DEFAULT_OS_NAME "YOX"

typedef struct {
    int32_t major;
    int32_t minor;
    int32_t version; /* major * 100 + minor % 100 */
    int32_t build;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
} UPDT_SYS_INFO;

typedef struct {
    char unique[129];
    char productversion[33];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t build;
    int32_t version;
    /* Extracted sizes in KB. */
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t yarvhdpackimgextractsize;
} UPDT_PATCH_INFO;

/* The system installed under szRoot ("/", or "/tmpRoot" on a network
 * install) into a zeroed record. 0 when filled and valid; -1 with *pErr
 * set to 6 or 8; the record stays filled when only its version is
 * invalid. NULL arguments: -1, *pErr untouched. */
int UPDTGetSystemVersion(const char *szRoot, UPDT_SYS_INFO *pInfo, int *pErr);

/* The patch in szDir into a zeroed record; as above with 7 or 9. */
int UPDTGetPatchVersion(const char *szDir, UPDT_PATCH_INFO *pInfo, int *pErr);

/* Dotted versions: 1 when a is the newer, -1 when b is, 0 when equal.
 * "alpha" < "beta" < "rc" < any number; more components is newer. */
int UPDTVersionCompare(const char *szA, const char *szB);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
