#include "support/sem_faults.h"

#include <dlfcn.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdarg>

#include "yarv_boot.h"

namespace {

// Caller-defined fourth argument of semctl, passed on to the real call unchanged.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

using SemctlFn = int (*)(int, int, int, ...);
using SemopFn = int (*)(int, struct sembuf *, size_t);
using SemtimedopFn = int (*)(int, struct sembuf *, size_t, const struct timespec *);

// Plain globals with no locking; maxValue stays -1 until a value has been watched.
int setvalErr = 0;
int waitErr = 0;
int waitTimes = 0;
int maxValue = -1;
int signals = 0;

SemctlFn RealSemctl()
{
    // Resolved once, on first use, by the function-local static.
    static SemctlFn fn = reinterpret_cast<SemctlFn>(dlsym(RTLD_NEXT, "semctl"));
    return fn;
}

SemopFn RealSemop()
{
    static SemopFn fn = reinterpret_cast<SemopFn>(dlsym(RTLD_NEXT, "semop"));
    return fn;
}

SemtimedopFn RealSemtimedop()
{
    static SemtimedopFn fn = reinterpret_cast<SemtimedopFn>(dlsym(RTLD_NEXT, "semtimedop"));
    return fn;
}

int BootSemid()
{
    return semget(YARV_BOOT_SEM_KEY, 1, 0);
}

void Watch(int semid)
{
    if (semid < 0 || semid != BootSemid())
        return;
    int value = RealSemctl()(semid, 0, GETVAL);
    if (value > maxValue)
        maxValue = value;
}

} // namespace

namespace semfault {

void fail_setval(int err)
{
    setvalErr = err;
}

void fail_wait(int err, int times)
{
    waitErr = err;
    waitTimes = times;
}

int max_boot_value()
{
    return maxValue;
}

int boot_signals()
{
    return signals;
}

int boot_value()
{
    int semid = BootSemid();
    return semid < 0 ? -1 : RealSemctl()(semid, 0, GETVAL);
}

} // namespace semfault

extern "C" int semctl(int semid, int semnum, int cmd, ...) noexcept
{
    SemArg arg{};
    // Only these commands pass a fourth argument, so only for them is it read from the list.
    if (cmd == SETVAL || cmd == SETALL || cmd == GETALL || cmd == IPC_STAT || cmd == IPC_SET) {
        va_list ap;
        va_start(ap, cmd);
        arg = va_arg(ap, SemArg);
        va_end(ap);
    }
    if (cmd == SETVAL && setvalErr != 0) {
        errno = setvalErr;
        // Cleared here, so only the next SETVAL fails.
        setvalErr = 0;
        return -1;
    }
    int rc = RealSemctl()(semid, semnum, cmd, arg);
    if (rc == 0 && cmd == SETVAL)
        Watch(semid);
    return rc;
}

namespace {

int Op(int semid, struct sembuf *sops, size_t nsops, const struct timespec *timeout, bool fTimed)
{
    // A call counts as a wait by its first operation alone.
    bool waits = nsops > 0 && sops[0].sem_op < 0;
    // fail_wait(EINTR, 2) fails the next two waits with EINTR, then forwards again.
    if (waits && waitTimes > 0) {
        --waitTimes;
        errno = waitErr;
        return -1;
    }
    int rc = fTimed ? RealSemtimedop()(semid, sops, nsops, timeout) : RealSemop()(semid, sops, nsops);
    if (rc == 0) {
        // A raise is counted only when the first operation is positive on the boot set; the value
        // is watched after every successful call.
        if (nsops > 0 && sops[0].sem_op > 0 && semid == BootSemid())
            ++signals;
        Watch(semid);
    }
    return rc;
}

} // namespace

extern "C" int semop(int semid, struct sembuf *sops, size_t nsops) noexcept
{
    return Op(semid, sops, nsops, nullptr, false);
}

extern "C" int semtimedop(int semid, struct sembuf *sops, size_t nsops, const struct timespec *timeout) noexcept
{
    return Op(semid, sops, nsops, timeout, true);
}
