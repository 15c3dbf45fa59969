// The reentrant password look-ups of the credential routines, with a buffer
// that grows while the entry (or a longer line before it) does not fit.
#ifndef YCORE_INTERNAL_PASSWD_LOOKUP_H
#define YCORE_INTERNAL_PASSWD_LOOKUP_H

#include <pwd.h>
#include <sys/types.h>

#include <cstring>

#include "holders.h"

namespace ycore {

// The system's error text, as the credential messages quote it.
struct ErrorText {
    char sz[8192] = {};
    const char *operator()(int err) { return strerror_r(err, sz, sizeof(sz)); }
};

// Looks the entry up into *pPw, its strings in *pBuf (freed by the holder).
// false when no buffer could be had (logged here); otherwise true, with
// *ppResult null when no entry came back and *pErr the look-up's result.
bool LookUpPasswdByName(const char *szName, struct passwd *pPw, MallocPtr<char> *pBuf,
                        struct passwd **ppResult, int *pErr);
bool LookUpPasswdByUid(uid_t uid, struct passwd *pPw, MallocPtr<char> *pBuf, struct passwd **ppResult,
                       int *pErr);

} // namespace ycore

#endif
