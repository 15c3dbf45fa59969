// Progress, message and log writers of the update, and the command runner.
// Other programs read these files while the update runs; none of these
// routines stops the update when it fails.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/shared_name.h"
#include "internal/shell_line.h"
#include "internal/shell_status.h"
#include "internal/ylog.h"
#include "updt_status.h"
#include "ylibc_error.h"

namespace {

// One blank-separated word of cksum's output into a 16-byte buffer. A
// longer word is no CRC or size that cksum prints: it is consumed whole and
// refused, so that its tail is not taken for the next word.
bool ReadWord(FILE *pFile, char *szWord)
{
    int ch;
    do {
        ch = getc(pFile);
    } while (ch != EOF && isspace(ch));
    char szRead[UPDT_CKSUM_WORD_SIZE];
    size_t cch = 0;
    bool fFits = true;
    for (; ch != EOF && !isspace(ch); ch = getc(pFile)) {
        if (cch + 1 < sizeof(szRead))
            szRead[cch++] = static_cast<char>(ch);
        else
            fFits = false;
    }
    if (cch == 0 || !fFits)
        return false;
    szRead[cch] = '\0';
    memcpy(szWord, szRead, cch + 1);
    return true;
}

} // namespace

int UPDTExecute(const char *szCmd)
{
    if (szCmd == nullptr)
        return -1;
    int ret = updt::ShellStatus(system(szCmd));
    if (ret == 0)
        return 0;
    YLOG_CALL("failed to execute cmd=[%s], ret = %d", szCmd, ret);
    return -1;
}

int UPDTGetFileCksum(const char *szFile, char *szCksum, char *szSize)
{
    if (szFile == nullptr || szCksum == nullptr || szSize == nullptr)
        return -1;
    char szCmd[256];
    // A cut command line would checksum some other file.
    ycore::PopenPtr pipe(
        ycore::ShellLine(szCmd, sizeof(szCmd), "/usr/bin/cksum %s", szFile) ? popen(szCmd, "r") : nullptr);
    if (!pipe) {
        YLOG_TEXT("Fail to get checksum of %s\n", szFile);
        return -1;
    }
    if (!ReadWord(pipe.get(), szCksum))
        YLOG("Fail to get checksum, err=%m");
    if (!ReadWord(pipe.get(), szSize))
        YLOG("Fail to get file size, err=%m");
    return 0;
}

void UPDTLogWrite(const char *szText)
{
    if (szText == nullptr)
        return;
    size_t cbLine = strlen(szText) + 24;
    std::unique_ptr<char, decltype(&free)> szLine(static_cast<char *>(malloc(cbLine)), &free);
    if (!szLine)
        return;
    char szTime[64] = {};
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) != nullptr)
        strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &tmNow);
    snprintf(szLine.get(), cbLine, "%s\t%s", szTime, szText);
    // Its failures stay in the library's error state; the update goes on.
    YLIBCErrorLogSet(UPDT_LOG_PATH, szLine.get());
}

int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait)
{
    if (szPath == nullptr || szText == nullptr)
        return UPDT_WRITE_OPEN_FAILED;
    // These files live in /tmp, where anyone may plant a link, a FIFO, a
    // second name of another file or a file of their own (locked, say) at
    // the name: only a regular file of root's with one link takes the
    // record in place; anything else goes and the file is made afresh.
    ycore::FdHolder fd(ycore::OpenSharedRecord(szPath, 0666));
    if (fd.get() < 0)
        return UPDT_WRITE_OPEN_FAILED;
    int tries = fWait ? 1 + UPDT_LOCK_RETRIES : 1;
    bool fLocked = false;
    for (int i = 0; i < tries && !fLocked; ++i) {
        if (i > 0)
            usleep(UPDT_LOCK_RETRY_USEC);
        fLocked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    }
    // Any user who can read the file can hold its lock: past the retries a
    // file in /tmp is made afresh, and the holder keeps a lock on a file
    // that no longer has the name.
    if (!fLocked && fWait && ycore::InSharedDir(szPath)) {
        fd.reset(ycore::CreateFresh(szPath, 0666));
        fLocked = fd.get() >= 0 && flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (fd.get() < 0)
            return UPDT_WRITE_OPEN_FAILED;
    }
    if (!fLocked)
        return UPDT_WRITE_LOCK_BUSY;
    // write() puts the text into the file itself: it is there for any
    // reader before the lock goes. A write that would block fails.
    int result = ycore::WriteAll(fd.get(), szText, strlen(szText)) ? UPDT_WRITE_OK : UPDT_WRITE_FAILED;
    flock(fd.get(), LOCK_UN);
    return result;
}

int UPDTSetProgress(char stage, int value)
{
    char szRecord[32];
    snprintf(szRecord, sizeof(szRecord), UPDT_PROGRESS_FORMAT, stage, value >= 100 ? 100 : value);
    return UPDTWriteFileLocked(UPDT_PROGRESS_PATH, szRecord, 1);
}

int UPDTSetMessage(const char *szKey, const char *szText)
{
    char szMessage[1024];
    snprintf(szMessage, sizeof(szMessage), "%s=\"%s\"", szKey ? szKey : "", szText ? szText : "");
    return UPDTWriteFileLocked(UPDT_MESSAGE_PATH, szMessage, 1);
}
