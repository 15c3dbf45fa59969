// Start-up and command line: everything a run does before its task.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/shell_status.h"
#include "internal/ylog.h"
#include "updt_cmdline.h"
#include "updt_state.h"
#include "updt_status.h"
#include "yarv_boot.h"
#include "ylibc_model.h"

namespace {

constexpr const char *kBanner = "YOX updater: installs a system update";

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to YarvUpgrade.tar, default to mv hda1.tgz to YarvUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

enum class Parse { Done, Usage, Rejected };

int Rejected()
{
    UPDTSetProgress(UPDT_STAGE_ANALYSIS, -UPDT_ERR_BAD_OPTION);
    return -1;
}

// A path that does not fit is refused: a cut path would stage files onto,
// or check, another directory.
bool CopyPath(char *szDst, size_t cbDst, const char *szSrc, int option)
{
    if (strlen(szSrc) >= cbDst) {
        YLOG("updater: invalid option [%c]: path longer than %d characters", option, static_cast<int>(cbDst - 1));
        return false;
    }
    snprintf(szDst, cbDst, "%s", szSrc);
    return true;
}

// The options in command-line order; -h and a rejection end the parse at
// once.
//
// The platform's getopt goes on past operands, unless POSIXLY_CORRECT is
// set: then it stops at the first. "+" makes it always stop there, and the
// loop steps over the operand, so every environment parses the way the
// default one does: options after operands count, "--" ends them.
Parse ReadOptions(int argc, char *argv[], UPDT_RUN_FLAGS *pFlags)
{
    optind = 0; // a full restart of getopt, which then starts at 1
    int before = 1;
    for (;;) {
        int c = getopt(argc, argv, "+" UPDT_OPTIONS);
        if (c == -1) {
            // Stopped at an operand (and not after "--"): go on past it.
            if (optind < argc && optind == before) {
                before = ++optind;
                continue;
            }
            return Parse::Done;
        }
        before = optind;
        switch (c) {
        case 'h':
            puts(kBanner);
            for (const char *szLine : kUsage)
                puts(szLine);
            return Parse::Usage;
        case 'g':
            gIsGroupUpdate = 1;
            if (gSupportEmmcBoot)
                snprintf(gszVolumePath, sizeof gszVolumePath, "%s", UPDT_GROUP_VOLUME_PATH_EMMC);
            break;
        case 'x':
            pFlags->fExtract = 1;
            break;
        case 's':
            pFlags->fEndLetterS = 1;
            break;
        case 'p':
            pFlags->fPreCheck = 1;
            snprintf(gszUpdaterPath, sizeof gszUpdaterPath, "%s", argv[0]);
            break;
        case 'v':
            if (!CopyPath(gszVolumePath, sizeof gszVolumePath, optarg, c))
                return Parse::Rejected;
            break;
        case 'r':
            if (!CopyPath(gszVolumePath, sizeof gszVolumePath, optarg, c))
                return Parse::Rejected;
            pFlags->fSmallUpdate = 1;
            break;
        case 'd':
            if (!CopyPath(gszVolumePath, sizeof gszVolumePath, optarg, c))
                return Parse::Rejected;
            pFlags->fDiskCheck = 1;
            break;
        case 'a':
            if (!CopyPath(pFlags->szRecoveryRoot, sizeof pFlags->szRecoveryRoot, optarg, c))
                return Parse::Rejected;
            pFlags->fRecoveryCheck = 1;
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                pFlags->fPreHook = 1;
            } else if (strcmp(optarg, "post") == 0) {
                pFlags->fPostHook = 1;
            } else {
                YLOG("updater: invalid option for -k [pre/post]");
                return Parse::Rejected;
            }
            break;
        case 'l':
            if (optarg[0] != '\0')
                snprintf(gszLanguage, sizeof gszLanguage, "%s", optarg);
            break;
        default: // '?', and -f and -b, which take a value only to be refused
            YLOG("updater: invalid option [%c]", c);
            return Parse::Rejected;
        }
    }
}

void DisableNcq()
{
    if (access(UPDT_NCQ_SCRIPT, F_OK) != 0)
        return;
    // A killed shell has exit bits of 0 as well: that is no success.
    if (updt::ShellStatus(system(UPDT_NCQ_SCRIPT)) == 0)
        YLOG("Disable NCQ done");
}

} // namespace

int UPDTStartUp(int argc, char *argv[], UPDT_RUN_FLAGS *pFlags)
{
    memset(pFlags, 0, sizeof *pFlags);
    pFlags->fUSBBoot = YARVManutilIsUSBBoot();
    gSupportEmmcBoot = YLIBCConfKeyIsYes("support_emmc_boot");
    YLOG("Start of the updater...");
    UPDTLogWrite("Start of the update...");
    snprintf(gszVolumePath, sizeof gszVolumePath, "%s", UPDT_DEFAULT_VOLUME_PATH);
    snprintf(gszLanguage, sizeof gszLanguage, "%s", UPDT_DEFAULT_LANGUAGE);

    switch (ReadOptions(argc, argv, pFlags)) {
    case Parse::Usage:
        return 0;
    case Parse::Rejected:
        return Rejected();
    case Parse::Done:
        break;
    }

    if (access(UPDT_INITRD_PATH, F_OK) != 0)
        gIsNetworkInstall = 1;
    if (gIsNetworkInstall)
        DisableNcq();
    return UPDT_START_RUN;
}
