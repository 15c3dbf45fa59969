// The routines of other stages that the update run calls, declared as they
// are to be built, until their own headers come in with them.
#ifndef UPDT_RUN_PENDING_H
#define UPDT_RUN_PENDING_H

#include <stdint.h>

#include "ylibc_list.h"

extern "C" {

// Service configuration queries.
#ifndef SERVICE_CFG_INFO_CUSTOM
#define SERVICE_CFG_INFO_CUSTOM 0x80
#endif
int YARVServiceEnum(YLIBC_STRLIST **ppList);
int YARVServiceIsPackage(const char *szService);
int YARVServiceCfgConfigInfoGet(const char *szServ, int32_t bit, YLIBC_STRLIST **ppList);
int YARVServiceCfgConfigInfoSet(const char *szServ, int32_t bit, YLIBC_STRLIST *pList);
}

#endif
