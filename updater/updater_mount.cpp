// The system partition on /tmpRoot: mounted for the disk check and the
// System Migration copy, unmounted after them.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/shell_line.h"
#include "internal/shell_status.h"
#include "internal/ylog.h"
#include "updt_analysis.h"
#include "updt_state.h"
#include "yarv_fs.h"

namespace {

constexpr size_t kCommandSize = 1024;
// What a command line that cannot be run at all gives.
constexpr int kNotRun = 255;

struct FSInfoDeleter {
    void operator()(FS_INFO *pInfo) const { FSInfoFree(pInfo); }
};

// A command line's status as the runner of the update judges it (a shell
// ended by a signal is no success); one that could not be run at all gives
// 255.
int CommandStatus(const char *szCmd)
{
    const int status = updt::ShellStatus(system(szCmd));
    return status < 0 ? kNotRun : status;
}

} // namespace

int UPDTMountRootPartition(const char *szDevPath)
{
    char szCmd[kCommandSize];
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT_PATH)) {
        YLOG("fail to make directory :%s", UPDT_ROOT_MOUNT_PATH);
        return kNotRun;
    }
    int ret = CommandStatus(szCmd);
    if (ret != 0) {
        YLOG("fail to make directory :%s", UPDT_ROOT_MOUNT_PATH);
        return ret;
    }
    FS_INFO *pRaw = nullptr;
    // A mount table that cannot be read is no proof of a mount: mount.
    if (FSInfoGet(UPDT_ROOT_MOUNT_PATH, &pRaw) < 0)
        pRaw = nullptr;
    const std::unique_ptr<FS_INFO, FSInfoDeleter> pInfo(pRaw);
    if (szDevPath == nullptr) {
        YLOG("mount root partition failed. devPath=%s, path=%s", "", UPDT_ROOT_MOUNT_PATH);
        return kNotRun;
    }
    if (pInfo && strcmp(pInfo->szDevice, szDevPath) == 0) {
        YLOG("already mounted. dev=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT_PATH);
        return 0;
    }
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), "/bin/mount %s %s", szDevPath, UPDT_ROOT_MOUNT_PATH))
        ret = kNotRun;
    else
        ret = CommandStatus(szCmd);
    if (ret != 0)
        YLOG("mount root partition failed. devPath=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT_PATH);
    return ret;
}

int UPDTUmount(const char *szPath)
{
    char szCmd[kCommandSize];
    if (!ycore::ShellLine(szCmd, sizeof(szCmd), gIsNetworkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s",
                          szPath))
        return kNotRun;
    return CommandStatus(szCmd);
}
