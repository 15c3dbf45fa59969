#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <ctime>

#include "internal/shared_name.h"
#include "internal/ylog.h"
#include "yarv_boot.h"
#include "ylibc_error.h"

namespace {

// What this process's unlock took and has not given back. The lock and the
// install count are shared with every other process of the device, so a
// release must return exactly these: a signal for a wait that never
// succeeded would let two holders in, a "0" for a "1" never written would
// lower another installer's count. Kept as the taker's pid: a forked child
// inherits these variables but not the taking (nor its SEM_UNDO share).
pid_t sLockHolder = 0;
pid_t sInstallFlagRaiser = 0;

bool TakenHere(pid_t taker)
{
    return taker != 0 && taker == getpid();
}

constexpr unsigned short kBootSemNum = 0;
constexpr int kBootDevPathSize = 4096;
constexpr unsigned long kBootMountFlags = MS_SILENT;

union BootSemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// A creator that died between creating the set and setting its value left
// it at 0, and every wait would block until the next reboot. Such a set has
// never seen an operation (sem_otime 0) and still holds 0, which no user
// can bring about: a set that was given its 1 gets back to 0 only through a
// wait, which sets sem_otime.
void RepairHalfMade(int semId)
{
    if (semId < 0)
        return;
    struct semid_ds ds = {};
    BootSemArg arg;
    arg.buf = &ds;
    if (semctl(semId, 0, IPC_STAT, arg) != 0 || ds.sem_otime != 0 || semctl(semId, kBootSemNum, GETVAL) != 0)
        return;
    arg.val = 1;
    semctl(semId, kBootSemNum, SETVAL, arg);
}

int BootSemOp(int32_t semId, short delta)
{
    struct sembuf op = {kBootSemNum, delta, SEM_UNDO};
    return semop(semId, &op, 1);
}

// Every user of the device may open the lock (mode 0666, shared with the
// device's other programs), so anyone can hold it or get it first: the wait
// is bounded, and past the bound the unlock goes on without the lock, as
// after any failed wait.
constexpr int kBootLockWaitSeconds = ycore::kSharedWaitSeconds;

long SecondsSince(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds gone, not the seconds' boundaries crossed.
    return static_cast<long>(now.tv_sec - start.tv_sec) - (now.tv_nsec < start.tv_nsec ? 1 : 0);
}

bool BootSemWait()
{
    int32_t semId = -1;
    if (!YARVBootSemGet(&semId)) {
        YLOG_TEXT("YARVBootSemGet fail\n");
        return false;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc;
    // Stopping and continuing the process breaks the wait with EINTR even
    // without a signal handler; that is no reason to go on without the lock,
    // and the time waited before it counts against the bound.
    do {
        const long left = kBootLockWaitSeconds - SecondsSince(start);
        const struct timespec timeout = {left > 0 ? static_cast<time_t>(left) : 0, 0};
        struct sembuf op = {kBootSemNum, -1, SEM_UNDO};
        rc = semtimedop(semId, &op, 1, &timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int errSaved = errno;
        YLOG_TEXT("semop fail semid %d errno %d\n", static_cast<int>(semId), errSaved);
        if (errSaved == EAGAIN)
            YLOG_FILE("gave up waiting for the boot lock after %ld s", SecondsSince(start));
        return false;
    }
    return true;
}

enum class FlagWrite { kDone, kOpenFailed, kWriteFailed };

// One byte per open: the kernel counts each write as one step.
FlagWrite WriteInstallFlag(const char *szValue)
{
    int fd = open(SZF_SYS_INSTALL_FLAG, O_RDWR);
    if (fd < 0)
        return FlagWrite::kOpenFailed;
    ssize_t cbWritten = YLIBCProcWrite(fd, szValue, 1);
    close(fd);
    return cbWritten == 1 ? FlagWrite::kDone : FlagWrite::kWriteFailed;
}

void RaiseInstallFlag()
{
    FlagWrite result = WriteInstallFlag("1");
    if (result == FlagWrite::kDone) {
        sInstallFlagRaiser = getpid();
        return;
    }
    if (result == FlagWrite::kOpenFailed)
        YLOG_FILE("failed to open %s", SZF_SYS_INSTALL_FLAG);
    else
        YLOG_FILE("failed to inc refcnt on %s", SZF_SYS_INSTALL_FLAG);
    // Without the count raised the partition must not be held: give the
    // lock back now and mount unguarded, as after a failed wait. A signal
    // that fails leaves the lock taken, for the release to try again.
    if (YARVBootSemSignal())
        sLockHolder = 0;
}

int BootMount(const char *szDevPath, const char *szFsType)
{
    return mount(szDevPath, SZ_BOOT_MOUNT_POINT, szFsType, kBootMountFlags, nullptr);
}

int BootUnlock(const char *szDevPath)
{
    char szDev[kBootDevPathSize] = {};
    snprintf(szDev, sizeof(szDev), "%s", szDevPath != nullptr ? szDevPath : SZ_BOOT_DEVICE);

    if (BootSemWait()) {
        sLockHolder = getpid();
        if (YARVManutilIsUSBBoot())
            RaiseInstallFlag();
    } else {
        YLOG_TEXT("Wait fail");
    }

    if (YARVBootMountPointMake() != 0) {
        YLOG_FILE("failed to mkdir.");
        YARVBootLockRelease();
        return -1;
    }
    if (BootMount(szDev, "ext2") == 0)
        return 0;
    // EBUSY: the device or the mount point is in use, whatever its type.
    if (errno != EBUSY) {
        if (BootMount(szDev, "vfat") == 0)
            return 0;
        if (errno != EBUSY)
            YLOG_FILE("failed to mount boot device %s %s (errno:%d)", szDev, SZ_BOOT_MOUNT_POINT, errno);
    }
    YARVBootLockRelease();
    return -1;
}

int BootLock()
{
    if (umount(SZ_BOOT_MOUNT_POINT) < 0)
        YLOG_FILE("failed to umount %s (errno:%d)", SZ_BOOT_MOUNT_POINT, errno);
    YARVBootLockRelease();
    return 0;
}

} // namespace

int YARVBootSemGet(int32_t *pSemId)
{
    if (pSemId == nullptr)
        return 0;
    int semId = semget(YARV_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        BootSemArg arg;
        arg.val = 1;
        if (semctl(semId, kBootSemNum, SETVAL, arg) < 0) {
            // Left at 0, the new set would block every later wait for ever.
            semctl(semId, 0, IPC_RMID);
            return 0;
        }
    } else if (errno == EEXIST) {
        // A failure here is stored as -1 and shows in the wait or signal.
        semId = semget(YARV_BOOT_SEM_KEY, 1, 0666);
        RepairHalfMade(semId);
    } else {
        return 0;
    }
    *pSemId = semId;
    return 1;
}

int YARVBootSemSignal(void)
{
    int32_t semId = -1;
    if (!YARVBootSemGet(&semId)) {
        YLOG_TEXT("YARVBootSemGet fail\n");
        return 0;
    }
    if (BootSemOp(semId, +1) < 0) {
        YLOG_TEXT("semop fail semid %d errno %d\n", static_cast<int>(semId), errno);
        return 0;
    }
    return 1;
}

int YARVBootLockRelease(void)
{
    int result = 1;
    if (TakenHere(sInstallFlagRaiser)) {
        sInstallFlagRaiser = 0;
        FlagWrite written = WriteInstallFlag("0");
        if (written == FlagWrite::kOpenFailed) {
            YLOG_FILE("failed to open %s", SZF_SYS_INSTALL_FLAG);
            result = 0;
        } else if (written == FlagWrite::kWriteFailed) {
            YLOG_FILE("failed to dec refcnt on %s", SZF_SYS_INSTALL_FLAG);
            result = 0;
        }
    }
    if (TakenHere(sLockHolder)) {
        sLockHolder = 0;
        if (!YARVBootSemSignal())
            YLOG_TEXT("Signal fail");
    }
    return result;
}

int YARVBootPartitionLockSet(const char *szDevPath, int32_t fUnlock)
{
    return fUnlock == 1 ? BootUnlock(szDevPath) : BootLock();
}

int YARVBootPartitionUnlock(void)
{
    return YARVBootPartitionLockSet(SZ_BOOT_DEVICE, 1);
}

int YARVBootPartitionLock(void)
{
    return YARVBootPartitionLockSet(SZ_BOOT_DEVICE, 0);
}
