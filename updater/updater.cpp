// Entry point of the updater: one task per run, and its result is the exit
// status that the web interface and the installer read.
#include <csignal>

#include "internal/bounded_format.h"
#include "internal/patch_rules.h"
#include "internal/ylog.h"
#include "updt_analysis.h"
#include "updt_cksum.h"
#include "updt_cmdline.h"
#include "updt_compatibility.h"
#include "updt_hook.h"
#include "updt_run.h"
#include "updt_state.h"
#include "updt_version.h"
#include "yox_release.h"

// Which release a patch's updater is: the patch maker and strings(1) read
// it from the file, so it must stay in the binary though nothing uses it.
extern "C" __attribute__((used)) const char gszUpdaterRelease[] = YOX_UPDATER_RELEASE;

namespace {

constexpr const char kRecoveryPatchDir[] = "/.yarv/patch";

// -d: the system on the disk against the patch in gszVolumePath, only
// while a network install has that disk free.
int DiskVersionCheck()
{
    if (!gIsNetworkInstall) {
        YLOG("Bad parameters: is network install: %d", gIsNetworkInstall);
        return -1;
    }
    const int ret = updt::CheckAgainstDisk(nullptr, gszVolumePath);
    // Whatever the answer, the installer finds /tmpRoot free, also after
    // a mount that failed half-way or one that was there before.
    UPDTUmount(UPDT_ROOT_MOUNT_PATH);
    return ret;
}

// -a: the copy of the patch files that System Migration left under a root.
int RecoveryCheck(const char *szRoot)
{
    char szPath[1024] = {};
    // The root holds at most 31 characters: the path always fits.
    ycore::BoundedFormat(szPath, sizeof(szPath), "%s%s", szRoot, kRecoveryPatchDir);
    if (YARVBootVerifyPatch(szPath) != 0) {
        YLOG("fail to verify recover patch at %s", szPath);
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // A starter that ignores SIGCHLD passes that on through exec, and
    // system() then cannot wait for its child (ECHILD). The default action
    // is no handler.
    signal(SIGCHLD, SIG_DFL);
    UPDT_RUN_FLAGS flags = {};
    int result = UPDTStartUp(argc, argv, &flags);
    if (result != UPDT_START_RUN)
        return result;

    if (flags.fDiskCheck)
        return DiskVersionCheck();
    if (flags.fRecoveryCheck)
        return RecoveryCheck(flags.szRecoveryRoot);
    // A network install has no running system to check or hook: it updates.
    if (!gIsNetworkInstall && flags.fPreCheck)
        return UPDTCheckCompatibility();
    if (!gIsNetworkInstall && flags.fPreHook)
        return UPDTHookRun(1);
    if (!gIsNetworkInstall && flags.fPostHook)
        return UPDTHookRun(0);
    return UPDTRunUpdate(argv[0], &flags);
}
