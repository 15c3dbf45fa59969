/* The model's fixed properties, as yes/no answers from
 * /etc.defaults/yarvinfo.conf, and the set-up of the serial line that
 * carries hardware commands. No routine here reports a failure: whatever
 * cannot be read or compared counts as "no". */
#ifndef YLIBC_MODEL_H
#define YLIBC_MODEL_H

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define YLIBC_MODEL_CONF_PATH "/etc.defaults/yarvinfo.conf"

/* The dual-head answer, kept across runs: the existence of one of these
 * empty files is the answer. */
#define YLIBC_DUAL_HEAD_MARKER "/tmp/.dualhead"
#define YLIBC_NOT_DUAL_HEAD_MARKER "/tmp/.not.dualhead"

/* -1 until the dual-head question has been answered in this run. */
extern int gDualHeadCache;

/* 1 when the key's value is "yes" ignoring case, else 0. Not cached. */
int YLIBCConfKeyIsYes(const char *szKey);

/* Fixed at the first question of the run, then never read again. */
int YLIBCConfIsPortbay(void);
int YLIBCConfSupportRaid(void);
/* "yes" exactly, case-sensitive. */
int YLIBCConfSupportUart2(void);
/* The marker files first; the one that matches is made after the key has
 * been read. */
int YLIBCConfSupportDualHead(void);

/* 9600 baud, 8N1, receiver on, no modem lines or flow control, raw local
 * mode; applied at once. 0, or -1 for a negative descriptor. */
int YLIBCSerialLineSetup(int fd);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
