/* Actions run before and after an upgrade, each in a child process of its
 * own, bound to the builds of the installed system they apply to. */
#ifndef UPDT_HOOK_H
#define UPDT_HOOK_H

#include <stdint.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* A failing hard pre-hook stops the upgrade flow; any other type is soft. */
#define UPDT_HOOK_TYPE_HARD 2u

typedef struct _UPDT_HOOK {
    uint32_t version;     /* highest system build it applies to; 0: every build */
    int (*action)(void);  /* 0 is success; NULL ends a table */
    uint32_t type;
} UPDT_HOOK;

extern const UPDT_HOOK gPreHooks[];
extern const UPDT_HOOK gPostHooks[];

/* 1 runs gPreHooks, any other value gPostHooks: for the pre-hooks 0 or the
 * result of the first hard hook that failed; for the post-hooks 0. */
int UPDTHookRun(int isPre);
/* The same walk over a table of the caller's. */
int UPDTHookRunTable(int isPre, const UPDT_HOOK *pTable);
/* 0 when skipped for this build or done well, else the action's result;
 * -1 for a NULL entry. */
int UPDTHookExecute(const UPDT_HOOK *pHook, uint32_t build);
/* The exit code (0 to 255) of the child that ran the action; -1 when no
 * child could be made or waited for, or it was killed by a signal. */
int UPDTHookRunAction(const UPDT_HOOK *pHook);
int UPDTHookNop(void);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
