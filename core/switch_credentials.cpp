/*
 * Switches the process to the user of a passwd entry, found by name or by the owner of a file,
 * together with that user's supplementary groups. Look-ups grow their buffer from the system's
 * suggested size, doubling on ERANGE up to a 1 MiB cap. The caller keeps that buffer, because the
 * passwd fields point into it. A switch either changes only the effective ids, leaving real and
 * saved ids in place, or sets all three.
 */
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/passwd_lookup.h"
#include "internal/ylog.h"
#include "ylibc_credentials.h"
#include "ylibc_format.h"

namespace ycore {
namespace {

// Debian gives 1024 as the look-up size: only a first guess, since one
// long line in /etc/passwd makes every later name fail with ERANGE.
constexpr long kLookUpDefault = 16384;
constexpr long kLookUpMax = 1024 * 1024;

template <typename Lookup>
bool LookUp(Lookup lookup, struct passwd *pPw, MallocPtr<char> *pBuf, struct passwd **ppResult, int *pErr)
{
    // sysconf gives -1 when the system names no bound; the default is used then.
    long cb = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (cb <= 0)
        cb = kLookUpDefault;
    for (;;) {
        pBuf->reset(static_cast<char *>(malloc(static_cast<size_t>(cb))));
        // A failed allocation is the only case that returns false.
        if (!*pBuf) {
            ErrorText text;
            YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: malloc(%ld) [%s]", YLIBC_FMT_LONG(cb), text(errno));
            return false;
        }
        *ppResult = nullptr;
        *pErr = lookup(pPw, pBuf->get(), static_cast<size_t>(cb), ppResult);
        // Stops on a found entry, on any error other than ERANGE, or once the cap has been tried.
        // A true return with *ppResult null and *pErr 0 means there is no such entry.
        if (*ppResult != nullptr || *pErr != ERANGE || cb >= kLookUpMax)
            return true;
        // Doubling is clamped to the cap: from 16384 the tries go 32768, 65536 and so on up to
        // 1048576, which is the last.
        cb = cb * 2 > kLookUpMax ? kLookUpMax : cb * 2;
    }
}

} // namespace

bool LookUpPasswdByName(const char *szName, struct passwd *pPw, MallocPtr<char> *pBuf,
                        struct passwd **ppResult, int *pErr)
{
    // The buffer handed out through pBuf must outlive *pPw, since getpwnam_r stores the entry's
    // strings in it.
    return LookUp([szName](struct passwd *pw, char *buf, size_t cb,
                           struct passwd **pp) { return getpwnam_r(szName, pw, buf, cb, pp); },
                  pPw, pBuf, ppResult, pErr);
}

bool LookUpPasswdByUid(uid_t uid, struct passwd *pPw, MallocPtr<char> *pBuf, struct passwd **ppResult,
                       int *pErr)
{
    return LookUp([uid](struct passwd *pw, char *buf, size_t cb,
                        struct passwd **pp) { return getpwuid_r(uid, pw, buf, cb, pp); },
                  pPw, pBuf, ppResult, pErr);
}

} // namespace ycore

int SetEffectiveIds(uid_t uid, gid_t gid)
{
    // The group goes first, while the effective uid may still be 0; once it is not, setting the
    // group could be refused. A value of -1 keeps the real and saved ids.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
        return 0;
    // An unchanged uid is not set again; with the group already done, that counts as success.
    if (geteuid() == uid)
        return 1;
    return setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0 ? 1 : 0;
}

int InitSupplementaryGroups(const char *szName, gid_t gid)
{
    if (initgroups(szName, gid) != 0) {
        ycore::ErrorText text;
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid),
               text(errno));
        return 0;
    }
    return 1;
}

// Only group 1 asks for an effective-only switch; the uid is not looked at.
int IsEffectiveOnlyGroup(uid_t, gid_t gid)
{
    return gid == 1 ? 1 : 0;
}

int SwitchCredentials(struct passwd pw, int fEffectiveOnly)
{
    // Groups are set while the process still holds its current ids; a failure stops the switch
    // before any id changes.
    if (!InitSupplementaryGroups(pw.pw_name, pw.pw_gid))
        return 0;
    if (fEffectiveOnly)
        return SetEffectiveIds(pw.pw_uid, pw.pw_gid);
    // Group before user for the same reason: after setresuid leaves root, setresgid would be
    // refused.
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0)
        return 0;
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0 ? 1 : 0;
}

int SwitchCredentialsByName(const char *szName, int fEffectiveOnly)
{
    struct passwd pw;
    struct passwd *pResult = nullptr;
    ycore::MallocPtr<char> buf;
    int err = 0;
    if (!ycore::LookUpPasswdByName(szName, &pw, &buf, &pResult, &err))
        return 0;
    // A null result with err 0 means no such user; the log then shows "Name not found".
    if (pResult == nullptr) {
        ycore::ErrorText text;
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: getpwnam(%s) [%s]", szName, err != 0 ? text(err) : "Name not found");
        return 0;
    }
    return SwitchCredentials(pw, fEffectiveOnly);
}

int SwitchCredentialsByExecutable(const char *szPath, int fFollow)
{
    if (szPath == nullptr) {
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st;
    // fFollow decides whose owner counts: stat follows a symlink to its target, while lstat takes
    // the link itself.
    if ((fFollow ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        ycore::ErrorText text;
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: stat(%s) [%s]", szPath, text(errno));
        return 0;
    }
    struct passwd pw;
    struct passwd *pResult = nullptr;
    ycore::MallocPtr<char> buf;
    int err = 0;
    if (!ycore::LookUpPasswdByUid(st.st_uid, &pw, &buf, &pResult, &err))
        return 0;
    if (pResult == nullptr) {
        ycore::ErrorText text;
        YLOG_TEXT_PRI(LOG_AUTH | LOG_ERR, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               err != 0 ? text(err) : "UID not found");
        return 0;
    }
    // The file's group picks the mode: group 1 gives an effective-only switch, and any other group
    // a full one.
    return SwitchCredentials(pw, IsEffectiveOnlyGroup(st.st_uid, st.st_gid));
}

int SwitchCredentialsByNameStr(const std::string &name, int fEffectiveOnly)
{
    return SwitchCredentialsByName(name.c_str(), fEffectiveOnly);
}

int SwitchCredentialsByExecutableStr(const std::string &path, int fFollow)
{
    return SwitchCredentialsByExecutable(path.c_str(), fFollow);
}
