// Pre- and post-upgrade hooks. Each action runs in a child, so a hook can
// neither change the updater's state nor take it down.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/int32_text.h"
#include "internal/ylog.h"
#include "updt_hook.h"
#include "ylibc_file.h"
#include "ylibc_proc.h"

// The size check fixes the hook row at 24 bytes with 8-byte pointers and 12 otherwise, so a member
// added to UPDT_HOOK breaks the build instead of silently changing the tables' layout.
static_assert(sizeof(UPDT_HOOK) == (sizeof(void *) == 8 ? 24 : 12), "UPDT_HOOK: version, action, type");

extern "C" {

// A table ends at its first row with a null action. Version 0 runs the hook whatever build is
// installed.
const UPDT_HOOK gPreHooks[] = {
    {0, UPDTHookNop, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

// Only the terminator is here, so a post-upgrade run executes no hook and returns 0.
const UPDT_HOOK gPostHooks[] = {
    {0, nullptr, 0},
};

} // extern "C"

namespace {

constexpr const char kVersionPath[] = "/etc.defaults/VERSION";

// A missing or unreadable build number is build 0: every hook runs.
uint32_t InstalledBuild()
{
    // The buffer is zero-filled so it stays terminated even when the read fails and leaves it
    // untouched.
    char szBuild[16] = {};
    if (YLIBCFileGetKeyValue(kVersionPath, "buildnumber", szBuild, sizeof(szBuild), 0) < 0)
        YLOG("Failed to get buildnum from %s", kVersionPath);
    return static_cast<uint32_t>(ycore::TextToInt32(szBuild));
}

} // namespace

int UPDTHookNop(void)
{
    return 0;
}

int UPDTHookRunAction(const UPDT_HOOK *pHook)
{
    pid_t pid = YLIBCProcForkCloseIO();
    if (pid < 0) {
        YLOG("fork failed");
        return -1;
    }
    // The child's exit status carries the action's return, of which only the low 8 bits reach the
    // parent: a return of 256 reads as 0. _exit skips the exit handlers the child inherited from
    // the updater.
    if (pid == 0)
        _exit(pHook->action());

    int status = 0;
    pid_t waited;
    // A signal delivered to the updater interrupts waitpid with EINTR; retrying keeps the child
    // from being abandoned while it still runs.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        YLOG("failed to wait for hook action, err=%m");
        return -1;
    }
    // A crashed action has done only part of its work: never a success.
    if (!WIFEXITED(status)) {
        YLOG("hook action killed by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

int UPDTHookExecute(const UPDT_HOOK *pHook, uint32_t build)
{
    if (pHook == nullptr) {
        YLOG("bad parameter");
        return -1;
    }
    // A versioned hook runs only while the installed build is at most its version: version 42000
    // with build 42100 is skipped and counts as success, while build 0 runs every hook.
    if (pHook->version != 0 && pHook->version < build)
        return 0;
    if (pHook->version != 0)
        YLOG("execute hook action for version: %d", static_cast<int>(pHook->version));
    int result = UPDTHookRunAction(pHook);
    if (result != 0) {
        YLOG("failed to execute action: %d", static_cast<int>(pHook->version));
        return result;
    }
    return 0;
}

int UPDTHookRunTable(int isPre, const UPDT_HOOK *pTable)
{
    // The build is read once per table and shared by every row.
    const uint32_t build = InstalledBuild();
    if (pTable == nullptr)
        return 0;
    for (const UPDT_HOOK *pHook = pTable; pHook->action != nullptr; ++pHook) {
        int result = UPDTHookExecute(pHook, build);
        if (result == 0)
            continue;
        // Only isPre equal to 1 is treated as pre-upgrade. A failed soft pre-hook is passed over
        // without a log, and a failed post-hook is logged; both let the loop go on, so only a hard
        // pre-hook can make the run fail.
        if (isPre == 1) {
            if (pHook->type == UPDT_HOOK_TYPE_HARD) {
                YLOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        } else {
            YLOG("post-hook of version %d failed, err=%d", static_cast<int>(pHook->version), result);
        }
    }
    return 0;
}

int UPDTHookRun(int isPre)
{
    // Any isPre other than 1 selects the post-upgrade table.
    return UPDTHookRunTable(isPre, isPre == 1 ? gPreHooks : gPostHooks);
}
