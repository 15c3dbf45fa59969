/* The layered JSON configuration of the system's services (base file,
 * persistent override, runtime layer), its schema, and the queries the rest
 * of the system makes of it. JSON values are json-c objects; an object a
 * routine hands out is the caller's, who releases it with json_object_put. */
#ifndef YARV_SERVICE_H
#define YARV_SERVICE_H

#include <stdint.h>

#include "ylibc_list.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

struct json_object;

/* Layer types. */
#define SERVICE_CFG_BASE     0 /* "/usr/yarv/etc/yarvservice.d/%s.cfg" */
#define SERVICE_CFG_OVERRIDE 1 /* "/usr/yarv/etc/yarvservice.override/%s.cfg" */
#define SERVICE_CFG_RUNTIME  2 /* "/run/yarvservice/service/%s.cfg" */

#define SERVICE_CFG_BASE_DIR     "/usr/yarv/etc/yarvservice.d"
#define SERVICE_CFG_ERROR_DIR    "/usr/yarv/etc/yarvservice.d/error"
#define SERVICE_CFG_OVERRIDE_DIR "/usr/yarv/etc/yarvservice.override"
#define SERVICE_CFG_RUNTIME_DIR  "/run/yarvservice/service"

/* One row of the base files' schema; the table ends with a row whose szKey
 * is NULL. szParent NULL: a top-level member. jsonType: json-c's type code
 * (json_type_object 4, json_type_array 5, json_type_string 6). */
typedef struct {
    const char *szKey;
    const char *szParent;
    int32_t jsonType;
    int32_t blOptional;
} SERVICE_CFG_SCHEMA;

extern const SERVICE_CFG_SCHEMA ServiceCfgSchemaTable[];

/* Bits of the configured lists. */
#define SERVICE_CFG_INFO_VOLUME           0x1
#define SERVICE_CFG_INFO_SHARE            0x2
#define SERVICE_CFG_INFO_UPSTART          0x4
#define SERVICE_CFG_INFO_SYSV             0x8
#define SERVICE_CFG_INFO_REQUIRED_SERVICE 0x10
#define SERVICE_CFG_INFO_CONFLICT_SERVICE 0x20
#define SERVICE_CFG_INFO_FIREWALL_SECTION 0x40
#define SERVICE_CFG_INFO_CUSTOM           0x80
#define SERVICE_CFG_INFO_REQUEST_SERVICE  0x100

/* One row of the config-info table; the table ends with bit 0 and szKey
 * NULL. szParent NULL: a top-level array. cfgType: the layer written. */
typedef struct {
    int32_t bit;
    const char *szKey;
    const char *szParent;
    int32_t cfgType;
} SERVICE_CFG_INFO;

extern const SERVICE_CFG_INFO ServiceCfgInfoTable[];

/* The layer's path for the service, cut to cbPath. 0; -1 for a bad
 * argument (a name holding '/' included) or an unknown type. */
int YARVServiceCfgConfigPathGet(int32_t type, const char *szServ, char *szPath, int32_t cbPath);

/* One layer as its file holds it (override and runtime: an empty object
 * when missing or unparsable), or NULL. */
struct json_object *YARVServiceCfgRootObjectGetByType(const char *szServ, int32_t type);
/* Base, then override, then runtime merged at the top level; NULL when the
 * service has no valid base file. */
struct json_object *YARVServiceCfgRootObjectGet(const char *szServ);
/* Puts pOverlay's top-level members into pRoot, each replacing the member
 * of that name whole. */
void YARVServiceCfgObjectMerge(struct json_object *pOverlay, struct json_object *pRoot);

/* Replaces szPath with the object (mode 0644) through a synced temporary
 * file and a rename; on failure the old file stays as it was. 0 or -1. */
int YARVServiceCfgRootObjectWrite(const char *szPath, struct json_object *pObj);
int YARVServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int32_t type);

/* 0 when the file satisfies ServiceCfgSchemaTable, else -1 (0x0700 missing,
 * 0x8100 unreadable, 0x4000 unparsable or against the schema). */
int YARVServiceCfgValidate(const char *szPath);

/* Appends the full paths of the valid base files to *ppList; base files
 * against the schema are moved into the error folder. 0 or -1. */
int YARVServiceCfgEnum(YLIBC_STRLIST **ppList);

/* Appends the names of the services (valid base files). 0 or -1. */
int YARVServiceEnum(YLIBC_STRLIST **ppList);

/* 1 when the merged "is_package" is exactly the string "yes", else 0. */
int YARVServiceIsPackage(const char *szService);

/* A top-level string of the merged configuration, cut to cbBuf - 1: 1;
 * 0 when absent (buffer untouched); -1 on failure. */
int YARVServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int32_t cbBuf);

const SERVICE_CFG_INFO *YARVServiceCfgInfoTableGet(void);

/* Appends the strings of the array member szKey that *ppList lacks. The
 * item count afterwards; 0 when the member is absent or not an array; -1
 * for a bad argument. */
int YARVServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, YLIBC_STRLIST **ppList);

/* Appends the bit's list from the merged configuration. 0 or -1. */
int YARVServiceCfgConfigInfoGet(const char *szServ, int32_t bit, YLIBC_STRLIST **ppList);
/* Replaces the bit's list in the layer its row names: pList's strings in
 * order; NULL removes the member from that layer; an empty list leaves the
 * merged list empty. 0 or -1. */
int YARVServiceCfgConfigInfoSet(const char *szServ, int32_t bit, YLIBC_STRLIST *pList);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
