#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/holders.h"
#include "internal/key_value.h"
#include "internal/shared_name.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

constexpr char kDefaultFormat[] = "%s=%s\n";

// Removes the temporary file on every path that does not rename it.
class TempFileGuard {
public:
    explicit TempFileGuard(const char *szPath) : szPath_(szPath) {}
    ~TempFileGuard()
    {
        if (szPath_ != nullptr)
            unlink(szPath_);
    }
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    void Keep() { szPath_ = nullptr; }

private:
    const char *szPath_;
};

constexpr int kCreatedMeanwhile = 0;

// Creates the missing file, never through a link: a dangling one at the
// path would make us create its target (a file in /etc, say). A file that
// appeared since the read gives kCreatedMeanwhile, to be read and rewritten.
int CreateWithKey(const char *szPath, const char *szKey, const char *szValue, const char *szFormat)
{
    ycore::FdHolder fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return kCreatedMeanwhile;
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    ycore::FilePtr file(fdopen(fd.get(), "w"));
    if (!file) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    const bool fPrinted = fprintf(file.get(), szFormat, szKey, szValue) >= 0;
    if (!ycore::FlushSyncClose(file) || !fPrinted) {
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// The key field as the line writes it: untrimmed, without the line's end.
char *KeyFieldAsWritten(char *szLine)
{
    char *pos = szLine;
    char *szField = YLIBCStrSep(&pos, "=");
    if (szField == nullptr)
        return szLine;
    const size_t cch = strlen(szField);
    if (cch > 0 && szField[cch - 1] == '\n')
        szField[cch - 1] = '\0';
    return szField;
}

} // namespace

int YLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat)
{
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (szFormat == nullptr)
        szFormat = kDefaultFormat;

    ycore::FilePtr in;
    // In a directory that others may write (/tmp), only a regular file of
    // root's with one name is rewritten: anything else there (a link, a
    // FIFO, a second name of another file, a file of theirs) goes, and the
    // file is created as if it were missing, so that neither its content
    // nor its owner reaches the new file.
    const bool fShared = ycore::InSharedDir(szPath);
    // Three times at most: a path that is missing for reading but exists
    // for creating is a dangling link after the second try, one more for
    // a name that had to be cleared first.
    for (int tries = 0; !in && tries < 3; ++tries) {
        // Without waiting: a FIFO planted at a path in /tmp must not hold
        // the writer until someone writes into it (it is refused below).
        // Nor through a link planted there: its target's content would be
        // copied into the new file, where its own directory may have kept
        // it from other users.
        ycore::FdHolder fdIn(open(szPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat stIn;
        const bool fTaken = fdIn.get() >= 0 && (!fShared || (fstat(fdIn.get(), &stIn) == 0 &&
                                                             ycore::SharedFileTrusted(stIn)));
        if (fTaken) {
            in.reset(fdopen(fdIn.get(), "r"));
            if (in)
                fdIn.release();
            break;
        }
        if (fShared && (fdIn.get() >= 0 || errno == ELOOP)) {
            fdIn.reset(-1);
            if (!ycore::SharedPathRemove(szPath))
                break;
        } else if (errno != ENOENT) {
            // Only a missing file is created; a file that exists but cannot
            // be read must not be replaced by one that holds just this key.
            break;
        }
        const int created = CreateWithKey(szPath, szKey, szValue, szFormat);
        if (created != kCreatedMeanwhile)
            return created;
    }
    if (!in) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        YLIBC_ERROR_SET(ERR_STAT_FAILED);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }

    char szTemp[4096];
    if (!ycore::BoundedFormat(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath)) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    ycore::FdHolder fdTemp(mkstemp(szTemp));
    if (fdTemp.get() < 0) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    TempFileGuard tempGuard(szTemp);
    ycore::FilePtr out(fdopen(fdTemp.get(), "w"));
    if (!out) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    fdTemp.release();

    ycore::LineReader reader;
    bool fReplaced = false;
    bool fEndsWithNewline = true; // an empty file needs no newline first
    ssize_t cbLine;
    while ((cbLine = reader.Next(in.get())) != -1) {
        char *szLine = reader.Line();
        const size_t cb = static_cast<size_t>(cbLine);
        fEndsWithNewline = cb > 0 && szLine[cb - 1] == '\n';
        const int match = ycore::LineKeyMatchCopy(szLine, cb, szKey);
        if (match < 0) {
            // Taking this for "no match" would append a second line of the key.
            YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        bool fWritten = true;
        if (match == 0)
            fWritten = fwrite(szLine, 1, cb, out.get()) == cb;
        else if (!fReplaced)
            fWritten = fprintf(out.get(), szFormat, KeyFieldAsWritten(szLine), szValue) >= 0;
        if (match != 0)
            fReplaced = true;
        if (!fWritten) {
            YLIBC_ERROR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (const int code = ycore::ReadFailureCode(in.get(), ERR_WRITE_FAILED)) {
        YLIBC_ERROR_SET(code);
        return -1;
    }
    if (!fReplaced) {
        if ((!fEndsWithNewline && fputc('\n', out.get()) == EOF) || fprintf(out.get(), szFormat, szKey, szValue) < 0) {
            YLIBC_ERROR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }

    const int fd = fileno(out.get());
    // Owner before mode: a change of owner may clear set-user/group-id.
    if (fflush(out.get()) != 0 || fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
        fchmod(fd, st.st_mode & 07777) != 0) {
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (fclose(out.release()) != 0) {
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(szTemp, szPath) != 0) {
        YLIBC_ERROR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    tempGuard.Keep();
    return 1;
}
