/*
 * Creates a directory path one component at a time on a writable copy. The copy is cut after each
 * component, what is missing is made, and files in the way may be replaced. A UmaskScope keeps an
 * explicit mode exact for the whole walk.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/holders.h"
#include "internal/ylog.h"
#include "yarv_fs.h"

namespace {

// The process's umask, set to 0 while an explicit mode is used and put
// back on every return.
class UmaskScope {
public:
    explicit UmaskScope(bool fActive) : fActive_(fActive), old_(fActive ? umask(0) : 0) {}
    ~UmaskScope()
    {
        if (fActive_)
            umask(old_);
    }
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    bool fActive_;
    mode_t old_;
};

// stat follows links, so a link to a directory counts as one.
bool IsDirectory(const char *szPath)
{
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int YARVFSMkdirP(const char *szPath, const char **pszStop, int blReplace, int32_t uid, int32_t gid, int32_t mode)
{
    if (szPath == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (*szPath == '\0') {
        YLOG("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ycore::MallocPtr<char> copy(strdup(szPath));
    if (!copy) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // chown always gets both ids, so when only one is given, the other becomes the effective id.
    const bool fOwner = uid != -1 || gid != -1;
    const uid_t owner = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
    const gid_t group = gid == -1 ? getegid() : static_cast<gid_t>(gid);
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    UmaskScope umaskScope(mode != -1);

    char *szWork = copy.get();
    // Starting past a leading '/' keeps the root from being an empty first component; for "/a/b"
    // the prefixes tried are "/a" then "/a/b".
    size_t end = szWork[0] == '/' ? 1 : 0;
    int result = 0;
    for (;;) {
        while (szWork[end] != '\0' && szWork[end] != '/')
            ++end;
        const char chEnd = szWork[end];
        // A trailing slash also ends the walk: for "a/b/" the component "a/b" is last.
        const bool fLast = chEnd == '\0' || szWork[end + 1] == '\0';
        // *pszStop moves before the prefix is checked, so on failure it marks the end of the
        // component that failed.
        if (pszStop != nullptr)
            *pszStop = szPath + end;
        szWork[end] = '\0';

        struct stat st;
        bool fMake = stat(szWork, &st) != 0;
        if (!fMake && !S_ISDIR(st.st_mode)) {
            if (!blReplace) {
                errno = fLast ? EEXIST : ENOTDIR;
                YLIBC_ERROR_SET(fLast ? ERR_ALREADY_EXISTS : ERR_NOT_DIRECTORY);
                result = -1;
                break;
            }
            // The result of unlink is ignored; a failure shows up as the mkdir failure below.
            unlink(szWork);
            fMake = true;
        }
        if (fMake) {
            if (mkdir(szWork, dirMode) == 0) {
                if (fOwner)
                    (void)!chown(szWork, owner, group);
            } else if (errno != EEXIST || !IsDirectory(szWork)) {
                // EEXIST with a directory now in place counts as success, as when another process
                // made it in between.
                YLIBC_ERROR_SET(ERR_MKDIR_FAILED);
                result = -1;
                break;
            }
        }
        if (fLast)
            break;
        szWork[end] = chEnd;
        ++end;
    }
    // errno is kept across freeing the copy, so the caller sees the errno of the call that failed.
    const int savedErrno = errno;
    copy.reset();
    errno = savedErrno;
    return result;
}
