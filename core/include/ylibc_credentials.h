/* Switching the process's user, groups and supplementary groups. Every
 * routine gives 1 on success and 0 on failure and logs at LOG_AUTH. */
#ifndef YLIBC_CREDENTIALS_H
#define YLIBC_CREDENTIALS_H

#include <pwd.h>
#include <sys/types.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* The effective group id, then the effective user id, each when it differs. */
int SetEffectiveIds(uid_t uid, gid_t gid);
int InitSupplementaryGroups(const char *szName, gid_t gid);
/* 1 for group id 1; the user id is not used. */
int IsEffectiveOnlyGroup(uid_t uid, gid_t gid);

/* Supplementary groups, then the entry's ids: effective only, or real,
 * effective and saved (no way back to root). */
int SwitchCredentials(struct passwd pw, int fEffectiveOnly);
int SwitchCredentialsByName(const char *szName, int fEffectiveOnly);
/* The file's owner (a link's target with fFollow); its group id 1 switches
 * the effective ids only. The group taken is the owner's primary group. */
int SwitchCredentialsByExecutable(const char *szPath, int fFollow);

/* Take back root as the effective user and group first, then switch. */
int ResetCredentials(struct passwd pw, int fEffectiveOnly);
int ResetCredentialsByName(const char *szName, int fEffectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, int fFollow);

YLIBC_API_END
#ifdef __cplusplus
}

#include <string>

/* The C++ forms are part of the interface too. */
YLIBC_API_BEGIN
int SwitchCredentialsByNameStr(const std::string &name, int fEffectiveOnly);
int SwitchCredentialsByExecutableStr(const std::string &path, int fFollow);
int ResetCredentialsByNameStr(const std::string &name, int fEffectiveOnly);
int ResetCredentialsByExecutableStr(const std::string &path, int fFollow);
YLIBC_API_END
#endif

#endif
