// The one rule for names in a directory that other users may write (/tmp),
// where a local user can put anything at a name before root comes:
//  - a file taken as it is (read as a fact, written in place, copied from)
//    must be a regular file of root's with one link, reached without
//    following a link: opened with O_NOFOLLOW, then judged on the open
//    descriptor (SharedFileTrusted);
//  - a file the run makes or rewrites loses whatever stands at its name,
//    removed without following links, and is made afresh with O_CREAT |
//    O_EXCL | O_NOFOLLOW, root's, with the caller's mode (CreateFresh,
//    OpenSharedRecord);
//  - a directory taken as the patch or mounted onto is used only when
//    neither it nor its parent can be changed by another user
//    (SharedDirRefusal, SharedParentSafe);
//  - a wait on something any user can hold is bounded (kSharedWaitSeconds).
#ifndef YCORE_INTERNAL_SHARED_NAME_H
#define YCORE_INTERNAL_SHARED_NAME_H

#include <sys/stat.h>
#include <sys/types.h>

namespace ycore {

// The longest wait on a lock or name that any user may hold.
constexpr int kSharedWaitSeconds = 60;

// Root's, or this process's own user's.
bool OwnedByRun(const struct stat &st);

// A regular file of ours with a single name: nobody else can change it,
// nor reach it through a second name.
bool SharedFileTrusted(const struct stat &st);

// Opens szPath (flags as for open, O_CREAT never) only when it is a trusted
// file, never through a link nor waiting on a FIFO: the descriptor, or -1
// with errno (ENOENT: nothing there; EPERM: something not trusted).
int OpenTrusted(const char *szPath, int flags);

// Whether the directory holding szPath may be written by other users than
// its owner: names in it fall under the rule.
bool InSharedDir(const char *szPath);

// Removes what stands at szName in the directory open at fdDir, never
// through a link, never into another file system, and a directory only
// when its whole tree is the planter's (what they could remove themselves);
// another user's tree that cannot be cleared is moved aside under a hidden
// name. True when the name is free (also when it was missing).
bool SharedNameRemove(int fdDir, const char *szName);

// SharedNameRemove of the path's last name in its directory.
bool SharedPathRemove(const char *szPath);

// Whatever stands at szPath goes, and the file is made anew for writing
// (close-on-exec): the descriptor, or -1 with errno, also when something
// took the name again in between (EEXIST).
int CreateFresh(const char *szPath, mode_t mode);

// A file written in place that others read (progress records): the trusted
// file at szPath, open for reading and writing, or else one made afresh;
// -1 with errno when neither can be had.
int OpenSharedRecord(const char *szPath, mode_t mode);

// A directory that only root can change, whose parent only root can
// change or rename entries in (ours and sticky, or writable by us alone).
bool SharedParentSafe(const struct stat &st);

// Why the directory at szPath cannot be taken (the patch, a mount point):
// nullptr when it and its parent are ours and writable by nobody else (a
// sticky parent of ours is enough), else the reason as log text.
const char *SharedDirRefusal(const char *szPath);

} // namespace ycore

#endif
