#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdlib>

#include "internal/child_status.h"
#include "internal/holders.h"
#include "internal/proc_child.h"
#include "internal/ylog.h"
#include "ylibc_credentials.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

static_assert(sizeof(pid_t) == sizeof(int32_t), "a process id fits POPEN_ENTRY's pid");
static_assert(offsetof(POPEN_ENTRY, pid) == sizeof(void *), "POPEN_ENTRY.pid after the stream");
static_assert(offsetof(POPEN_ENTRY, next) == 2 * sizeof(void *), "POPEN_ENTRY.next last");
static_assert(sizeof(POPEN_ENTRY) == 3 * sizeof(void *), "POPEN_ENTRY is 12 bytes on armhf, 24 on 64-bit");

POPEN_ENTRY *gPopenList = nullptr;
int32_t gPopenLock = 0;

namespace {

struct PopenMode {
    bool fRead = false;
    bool fWrite = false;
    bool fErrToo = false;  // B
    bool fErrOnly = false; // E
    bool fKeepCloexec = false;
    bool fAsOwner = false;
};

bool ParseMode(const char *szMode, PopenMode *pMode)
{
    for (const char *pch = szMode; *pch != '\0'; ++pch) {
        switch (*pch) {
        case 'r':
            pMode->fRead = true;
            break;
        case 'w':
            pMode->fWrite = true;
            break;
        case 'B': // of B and E the later one wins
            pMode->fErrToo = true;
            pMode->fErrOnly = false;
            break;
        case 'E':
            pMode->fErrOnly = true;
            pMode->fErrToo = false;
            break;
        case 'e':
            pMode->fKeepCloexec = true;
            break;
        case 'p':
            pMode->fAsOwner = true;
            break;
        default:
            return false;
        }
    }
    return pMode->fRead != pMode->fWrite;
}

// The child's end onto a standard descriptor; when it already is that
// descriptor it only has to survive the exec.
void PutOn(int fd, int target)
{
    if (fd != target) {
        dup2(fd, target);
        return;
    }
    int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags & ~FD_CLOEXEC) < 0)
        YLOG("fcntl failed, %m");
}

[[noreturn]] void RunPipeChild(const char *szPath, const PopenMode &mode, int fdChild, char *const rgszArgv[])
{
    if (mode.fRead) {
        if (!mode.fErrOnly)
            PutOn(fdChild, 1);
        if (mode.fErrToo || mode.fErrOnly)
            PutOn(fdChild, 2);
    } else {
        PutOn(fdChild, 0);
    }
    int fdNull = open("/dev/null", O_RDWR);
    if (fdNull >= 0) {
        if (mode.fWrite) {
            dup2(fdNull, 1);
            dup2(fdNull, 2);
        } else {
            dup2(fdNull, 0);
            if (mode.fErrOnly)
                dup2(fdNull, 1);
            if (!mode.fErrToo && !mode.fErrOnly)
                dup2(fdNull, 2);
        }
        if (fdNull > 2)
            close(fdNull);
    }
    // The caller's other streams: their readers must see end of file when
    // the caller closes them, not when this program ends. The list was
    // copied while the lock was held, so it is whole.
    for (POPEN_ENTRY *pEntry = gPopenList; pEntry != nullptr; pEntry = pEntry->next) {
        int fd = fileno(pEntry->fp);
        if (fd > 2)
            close(fd);
    }
    if (mode.fAsOwner && !SwitchCredentialsByExecutable(szPath, 1))
        _exit(127);
    execv(szPath, rgszArgv);
    // _exit: the caller's buffered output and exit handlers are not ours.
    _exit(127);
}

// From the fork of the first open stream to the wait of the last one the
// children's status is kept; under gPopenLock.
ycore::SigchldFound gSigchldFound;
int gcStreamsWaiting = 0;

void StreamChildComing()
{
    if (gcStreamsWaiting++ == 0)
        gSigchldFound = ycore::KeepChildStatus();
}

void StreamChildGone()
{
    YLIBCProcPopenLock();
    if (--gcStreamsWaiting == 0)
        ycore::RestoreSigchld(gSigchldFound);
    YLIBCProcPopenUnlock();
}

} // namespace

// Before YLIBCFileLockTableInit (210). Child only: YLIBCProcPopenV holds
// the lock across its own fork, so a prepare handler would deadlock.
__attribute__((constructor(200))) void YLIBCProcPopenInit(void)
{
    pthread_atfork(nullptr, nullptr, YLIBCProcPopenUnlock);
}

void YLIBCProcPopenLock(void)
{
    unsigned int cTries = 0;
    while (__atomic_exchange_n(&gPopenLock, 1, __ATOMIC_ACQUIRE) != 0) {
        if (++cTries == 65536) {
            sched_yield();
            cTries = 0;
        }
    }
}

void YLIBCProcPopenUnlock(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&gPopenLock, 0, __ATOMIC_RELEASE);
}

FILE *YLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[])
{
    PopenMode mode;
    if (szPath == nullptr || szMode == nullptr || rgszArgv == nullptr || !ParseMode(szMode, &mode)) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    int rgFd[2];
    if (pipe2(rgFd, O_CLOEXEC) != 0) {
        YLIBC_ERROR_SET(ERR_SYSCALL);
        return nullptr;
    }
    ycore::FdHolder fdMine(mode.fRead ? rgFd[0] : rgFd[1]);
    ycore::FdHolder fdChild(mode.fRead ? rgFd[1] : rgFd[0]);
    ycore::MallocPtr<POPEN_ENTRY> entry(static_cast<POPEN_ENTRY *>(malloc(sizeof(POPEN_ENTRY))));
    if (!entry) {
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    entry->fp = nullptr;
    entry->next = nullptr;

    YLIBCProcPopenLock();
    StreamChildComing();
    pid_t pid = fork();
    entry->pid = pid;
    YLIBCProcPopenUnlock();
    if (pid == 0)
        RunPipeChild(szPath, mode, fdChild.get(), rgszArgv);
    close(fdChild.release());
    if (pid < 0) {
        StreamChildGone();
        YLIBC_ERROR_SET(ERR_FORK_FAILED);
        return nullptr;
    }

    // Still close-on-exec: a child forked meanwhile by another thread does
    // not inherit an end that is not listed yet.
    FILE *pFile = fdopen(fdMine.get(), mode.fRead ? "r" : "w");
    if (pFile == nullptr) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        close(fdMine.release()); // the child sees end of file or a broken pipe and ends
        int status;
        ycore::WaitForChild(pid, &status);
        StreamChildGone();
        return nullptr;
    }
    fdMine.release();
    entry->fp = pFile;

    bool fCloexecFailed = false;
    YLIBCProcPopenLock();
    if (!mode.fKeepCloexec) {
        int fd = fileno(pFile);
        int fdFlags = fcntl(fd, F_GETFD);
        fCloexecFailed = fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags & ~FD_CLOEXEC) < 0;
    }
    entry->next = gPopenList;
    gPopenList = entry.release();
    YLIBCProcPopenUnlock();
    if (fCloexecFailed)
        YLOG("fcntl failed, %m");
    return pFile;
}

FILE *YLIBCProcPopen(const char *szPath, const char *szMode, ...)
{
    if (szPath == nullptr || szMode == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, szMode);
    ycore::MallocPtr<char *> argv(ycore::ArgvFromList(szPath, args));
    if (!argv) {
        va_end(args);
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    va_end(args);
    return YLIBCProcPopenV(szPath, szMode, argv.get());
}

int YLIBCProcPclose(FILE *pFile)
{
    if (pFile == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    bool fFound = false;
    YLIBCProcPopenLock();
    for (POPEN_ENTRY **ppEntry = &gPopenList; *ppEntry != nullptr; ppEntry = &(*ppEntry)->next) {
        POPEN_ENTRY *pEntry = *ppEntry;
        if (pEntry->fp == pFile) {
            // Closed and unlinked together: no pipe child forked meanwhile
            // sees a listed stream whose descriptor number is reused.
            fclose(pEntry->fp);
            *ppEntry = pEntry->next;
            pid = pEntry->pid;
            free(pEntry);
            fFound = true;
            break;
        }
    }
    YLIBCProcPopenUnlock();
    if (!fFound) {
        YLIBC_ERROR_SET(ERR_NO_SUCH_STREAM);
        return -1;
    }
    int status = 0;
    const bool fWaited = ycore::WaitForChild(pid, &status);
    const int errWait = errno;
    StreamChildGone();
    if (!fWaited) {
        if (errWait == ECHILD)
            return 0;
        YLIBC_ERROR_SET(ERR_NO_SUCH_STREAM);
        return -1;
    }
    return status;
}
