/*
 * Each Reset function first sets the effective user and group back to 0 and only then calls the
 * matching Switch function, so the switch starts from root ids whatever an earlier effective-only
 * switch left. If that step fails, it logs to the authentication facility and returns 0 without
 * switching. The string forms pass c_str() on unchanged.
 */
#include <syslog.h>

#include "internal/ylog.h"
#include "ylibc_credentials.h"

int ResetCredentials(struct passwd pw, int fEffectiveOnly)
{
    // This only works while the saved user id is 0: after an earlier full switch, no id is left to
    // return to, and the log line is written instead.
    if (!SetEffectiveIds(0, 0)) {
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    return SwitchCredentials(pw, fEffectiveOnly);
}

int ResetCredentialsByName(const char *szName, int fEffectiveOnly)
{
    if (!SetEffectiveIds(0, 0)) {
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    return SwitchCredentialsByName(szName, fEffectiveOnly);
}

int ResetCredentialsByExecutable(const char *szPath, int fFollow)
{
    if (!SetEffectiveIds(0, 0)) {
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return 0;
    }
    return SwitchCredentialsByExecutable(szPath, fFollow);
}

int ResetCredentialsByNameStr(const std::string &name, int fEffectiveOnly)
{
    return ResetCredentialsByName(name.c_str(), fEffectiveOnly);
}

int ResetCredentialsByExecutableStr(const std::string &path, int fFollow)
{
    return ResetCredentialsByExecutable(path.c_str(), fFollow);
}
