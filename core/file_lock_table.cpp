/*
 * Gives each thread its own lock table, created on the first YLIBCFileLockTableGet. The table is a
 * calloc'd array with one row per lock file path plus a zeroed final row, stored under a pthread
 * key whose destructor frees it. A constructor creates the key and registers a fork handler, which
 * closes the forking thread's open streams in the child and clears hold and state. Release closes
 * the streams but keeps the table.
 */
#include <pthread.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal/ylog.h"
#include "ylibc_error.h"
#include "ylibc_lock_table.h"

#ifdef __LP64__
// On 64-bit, lockId sits at 16 and state at 24 in a 32-byte row; on 32-bit, they sit at 8 and 16
// in 20 bytes.
static_assert(sizeof(LOCK_TABLE_ENTRY) == 32, "LOCK_TABLE_ENTRY is 32 bytes on 64-bit");
#else
static_assert(sizeof(LOCK_TABLE_ENTRY) == 20, "LOCK_TABLE_ENTRY is 20 bytes on armhf");
#endif
static_assert(offsetof(LOCK_TABLE_ENTRY, fp) == 0, "fp first");
static_assert(offsetof(LOCK_TABLE_ENTRY, lockId) == 2 * sizeof(void *), "lockId after the two pointers");
static_assert(offsetof(LOCK_TABLE_ENTRY, state) == 2 * sizeof(void *) + 8, "state last");

// Meaningful only once gfLockTableKeyCreated is true.
pthread_key_t gLockTableKey;

namespace {

// Without a key, gLockTableKey's zero may be another library's live key.
bool gfLockTableKeyCreated = false;

struct LockRow {
    uint32_t lockId;
    const char *szPath;
};

// Release walks rows until a zero lockId, so each id here must be nonzero for its row to be
// visited.
constexpr LockRow kLockRows[LOCK_TABLE_ROWS] = {
    {LOCK_YARVINFO, "/run/yarvsdk/lock/lock_yarvinfo"},
    {LOCK_PW, "/run/yarvsdk/lock/lock_pw"},
    {LOCK_GR, "/run/yarvsdk/lock/lock_gr"},
    {LOCK_RC, "/run/yarvsdk/lock/lock_rc"},
    {LOCK_HOST, "/run/yarvsdk/lock/lock_host"},
    {LOCK_SMB, "/run/yarvsdk/lock/lock_smb"},
    {LOCK_EXPORTS, "/run/yarvsdk/lock/lock_exports"},
    {LOCK_NW, "/run/yarvsdk/lock/lock_nw"},
    {LOCK_APPLE, "/run/yarvsdk/lock/lock_apple"},
    {LOCK_SNMP, "/run/yarvsdk/lock/lock_snmp"},
    {LOCK_WIN, "/run/yarvsdk/lock/lock_win"},
    {LOCK_TAPEBKP, "/run/yarvsdk/lock/lock_tapebkp"},
    {LOCK_CONNECT, "/run/yarvsdk/lock/lock_connect"},
    {LOCK_USBIDMAP, "/run/yarvsdk/lock/lock_usbidmap"},
    {LOCK_DUSERUID, "/run/yarvsdk/lock/lock_duseruid"},
    {LOCK_DUSERGID, "/run/yarvsdk/lock/lock_dusergid"},
    {LOCK_FSTAB, "/run/yarvsdk/lock/lock_fstab"},
    {LOCK_HOTSWAP, "/run/yarvsdk/lock/lock_hotswap"},
    {LOCK_SPACE, "/run/yarvsdk/lock/lock_space"},
    {LOCK_TTYS1, "/run/yarvsdk/lock/lock_ttys1"},
    {LOCK_SRVMGR, "/run/yarvsdk/lock/lock_srvmgr"},
    {LOCK_YARVMOUNT, "/run/yarvsdk/lock/lock_yarvmount"},
    {LOCK_LUNBKPTASK, "/run/yarvsdk/lock/lock_lunbkptask"},
    {LOCK_LUNBKP_ENV, "/run/yarvsdk/lock/lock_lunbkp_env"},
    {LOCK_PKG, "/run/yarvsdk/lock/lock_pkg"},
    {LOCK_FTP_CURRLOG, "/run/yarvsdk/lock/lock_ftp_currlog"},
    {LOCK_SSHD_REFERNCE, "/run/yarvsdk/lock/lock_sshd_refernce"},
    {LOCK_SFTP_CURRLOG, "/run/yarvsdk/lock/lock_sftp_currlog"},
};

// Runs at thread exit for a thread whose table pointer is not NULL.
void FreeThreadTable(void *pTable)
{
    YLIBCFileLockTableFree(static_cast<LOCK_TABLE_ENTRY *>(pTable));
}

} // namespace

// After YLIBCProcPopenInit (200); in this object file so that a program
// that only calls the table routines still gets the key and the handler.
__attribute__((constructor(210))) void YLIBCFileLockTableInit(void)
{
    // Both return the error number; errno may be anything.
    int err = pthread_key_create(&gLockTableKey, FreeThreadTable);
    if (err != 0) {
        // The pthread calls return their error rather than setting errno; it is copied so that %m
        // prints it.
        errno = err;
        YLOG("Failed to create key (%m)");
    } else {
        // Get and the fork handler touch the key only after this succeeds.
        gfLockTableKeyCreated = true;
    }
    // Only the child handler is registered; the parent is left as it is.
    err = pthread_atfork(nullptr, nullptr, YLIBCFileLockTableAtforkChild);
    if (err != 0) {
        errno = err;
        YLOG("Failed to register fork handler (%m)");
    }
}

LOCK_TABLE_ENTRY *YLIBCFileLockTableGet(void)
{
    if (!gfLockTableKeyCreated) {
        YLIBC_ERROR_SET(ERR_FAILED);
        return nullptr;
    }
    if (void *pTable = pthread_getspecific(gLockTableKey))
        return static_cast<LOCK_TABLE_ENTRY *>(pTable);

    // calloc zeroes fp, hold and state in every row, including the extra row's lockId, which ends
    // Release's walk.
    auto *pTable = static_cast<LOCK_TABLE_ENTRY *>(calloc(LOCK_TABLE_ROWS + 1, sizeof(LOCK_TABLE_ENTRY)));
    if (pTable == nullptr) {
        YLOG("Failed to create lock table (%m)");
        YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        pTable[i].szPath = kLockRows[i].szPath;
        pTable[i].lockId = kLockRows[i].lockId;
    }
    // The extra row keeps a NULL fp, so Free and the fork handler never see a stream there.
    pTable[LOCK_TABLE_ROWS].szPath = "";

    int err = pthread_setspecific(gLockTableKey, pTable);
    if (err != 0) {
        errno = err;
        YLOG("Failed to set thread specific data (%m)");
        // The new table is freed here, not left behind; all its streams are still NULL.
        YLIBC_ERROR_SET(err == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_FAILED);
        YLIBCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}

int YLIBCFileLockTableRelease(void)
{
    LOCK_TABLE_ENTRY *pTable = YLIBCFileLockTableGet();
    if (pTable == nullptr)
        return -1;
    int ret = 0;
    // Stops at the zeroed final row, which Get always adds.
    for (LOCK_TABLE_ENTRY *pRow = pTable; pRow->lockId != 0; ++pRow) {
        // hold is cleared for every row, whether or not it has a stream.
        pRow->hold = 0;
        if (pRow->fp != nullptr) {
            // The stream is gone whatever fclose says; later rows still close.
            if (fclose(pRow->fp) != 0)
                ret = -1;
            pRow->fp = nullptr;
        }
    }
    return ret;
}

// Runs in the child after fork. Its table is the forking thread's, and other threads' tables are
// not reached. fclose results are ignored, and each row is reset whatever happens.
void YLIBCFileLockTableAtforkChild(void)
{
    if (!gfLockTableKeyCreated)
        return;
    auto *pTable = static_cast<LOCK_TABLE_ENTRY *>(pthread_getspecific(gLockTableKey));
    if (pTable == nullptr)
        return;
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        if (pTable[i].fp != nullptr) {
            fclose(pTable[i].fp);
            pTable[i].fp = nullptr;
        }
        pTable[i].hold = 0;
        // Only this handler clears state; Release leaves it in place.
        pTable[i].state = 0;
    }
}

// Closes any open stream before freeing, since the rows go with the memory; fclose results are
// ignored.
void YLIBCFileLockTableFree(LOCK_TABLE_ENTRY *pTable)
{
    if (pTable == nullptr)
        return;
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        if (pTable[i].fp != nullptr)
            fclose(pTable[i].fp);
    }
    free(pTable);
}
