// The pre-check: what the user interface must tell before it lets an update
// start, in the user's language, from the texts that the patch carries.
#include <libgen.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/shared_name.h"
#include "internal/holders.h"
#include "internal/patch_rules.h"
#include "internal/ylog.h"
#include "updt_compatibility.h"
#include "updt_state.h"
#include "updt_version.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"

extern "C" const char *const IncompatiblePackageTable[UPDT_INCOMPATIBLE_PACKAGE_ROWS + 1][2] = {
    {"AlbumSpinner", "Album Spinner"},
    {"BackupBarn", "Backup Barn"},
    {"CloudPorter", "Cloud Porter"},
    {"DriveMirror", "Drive Mirror"},
    {"EventLedger", "Event Ledger"},
    {"FeedHarbor", "Feed Harbor"},
    {"GuestDesk", "Guest Desk"},
    {"HomeTheater", "Home Theater"},
    {"InboxVault", "Inbox Vault"},
    {"JukeRoom", "Juke Room"},
    {nullptr, nullptr},
};

extern "C" const char *const NeverSupportPackageTable[UPDT_NEVER_SUPPORT_PACKAGE_ROWS + 1][2] = {
    {"KioskPanel", "Kiosk Panel"},
    {"LegacyShare", "Legacy Share"},
    {nullptr, nullptr},
};

namespace {

constexpr int kInformUser = UPDT_ERR_INFORM_USER;
constexpr size_t kPathSize = 1024;
constexpr size_t kValueSize = 512;
constexpr int kListSize = 512;
constexpr size_t kListTextSize = 2048;
constexpr size_t kItemSize = 1024;
constexpr size_t kTextSize = 4096;
constexpr size_t kVersionTextSize = 128;

constexpr const char *kTag = "CheckPackageSizeFullVolume";
constexpr const char *kLineFormat = "%s=%s\n";
constexpr const char *kItemFormat = "<li style=\"list-style-position: inside;\">%s</li>";
// What a system too old for the patch is told when the patch has no text.
constexpr const char *kUpgradeFirstFormat = "Please upgrade to %s first.";

using Text = char[kValueSize];

const char *ErrorFile()
{
    const char *szFile = YLIBCErrorGetFile();
    return szFile != nullptr ? szFile : "";
}

// The texts are shown as far as they fit their buffers; a longer one is cut.
__attribute__((format(printf, 3, 4))) void Compose(char *szOut, size_t cbOut, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szOut, cbOut, szFormat, args);
    va_end(args);
}

// An absent key leaves the text empty, as one that cannot be read does.
void ReadText(const char *szStrings, const char *szKey, Text &szText)
{
    szText[0] = '\0';
    if (YLIBCFileGetKeyValue(szStrings, szKey, szText, sizeof(szText), 0) <= 0) {
        szText[0] = '\0';
        YLOG_ERRSTATE("Failed to find key");
    }
}

// Root writes the reason in /tmp, where anyone may plant a link or a FIFO
// at its name once the old file is gone: the file is made anew before the
// first write, and none of this run's writes goes through what was planted.
bool MakeReasonFile()
{
    const ycore::FdHolder fd(ycore::CreateFresh(UPDT_REASON_PATH, 0666));
    if (fd.get() < 0)
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
    return fd.get() >= 0;
}

void WriteReason(bool fMade, const char *szKey, const char *szValue)
{
    if (!fMade || YLIBCFileSetKeyValue(UPDT_REASON_PATH, szKey, szValue, kLineFormat) < 0)
        YLOG_ERRSTATE("Failed to set key value");
}

// The translated text takes the version text at its first "%s"; anything
// else in it, '%' included, is shown as written, never read as a format.
void PutVersionText(const char *szTemplate, const char *szVersion, char *szOut, size_t cbOut)
{
    const char *szAt = strstr(szTemplate, "%s");
    if (szAt == nullptr)
        Compose(szOut, cbOut, "%s", szTemplate);
    else
        Compose(szOut, cbOut, "%.*s%s%s", static_cast<int>(szAt - szTemplate), szTemplate, szVersion, szAt + 2);
}

// The directory of the updater's own path, as dirname gives it, in a copy
// the caller frees; NULL (logged) when no copy could be made.
ycore::MallocPtr<char> UpdaterPathCopy()
{
    ycore::MallocPtr<char> copy(strdup(gszUpdaterPath));
    if (!copy)
        YLOG("Failed to strdup, err=%m");
    return copy;
}

void ListInstalled(const char *const (*pTable)[2], ycore::ListHolder &list)
{
    for (size_t i = 0; pTable[i][0] != nullptr; ++i) {
        char szMarker[kPathSize];
        if (!ycore::BoundedFormat(szMarker, sizeof(szMarker), "/var/packages/%s/enabled", pTable[i][0]) ||
            YLIBCFileIsRegular(szMarker) != 1)
            continue;
        char szItem[kItemSize];
        Compose(szItem, sizeof(szItem), kItemFormat, pTable[i][1]);
        if (YLIBCListAppend(&list.pList, szItem) < 0)
            YLOG("Failed to append %s to list", szItem);
    }
}

// The package part of the reason; empty when no listed package is enabled.
bool PackageText(const char *szStrings, char (&szText)[kTextSize])
{
    szText[0] = '\0';
    ycore::ListHolder incompatible(kListSize);
    ycore::ListHolder neverSupport(kListSize);
    if (incompatible.pList == nullptr || neverSupport.pList == nullptr) {
        YLOG("Failed to allocate list");
        return false;
    }
    ListInstalled(IncompatiblePackageTable, incompatible);
    ListInstalled(NeverSupportPackageTable, neverSupport);
    if (incompatible.pList->nItem == 0 && neverSupport.pList->nItem == 0)
        return true;

    Text szIncompatibleDesc, szNeverSupportDesc;
    ReadText(szStrings, "incompatible_desc", szIncompatibleDesc);
    ReadText(szStrings, "never_support_desc", szNeverSupportDesc);
    // A list too long keeps the items that fit.
    char szIncompatible[kListTextSize], szNeverSupport[kListTextSize];
    if (YLIBCListDump2Str(incompatible.pList, "", szIncompatible, sizeof(szIncompatible)) < 0)
        YLOG("Failed to dump incompatible list to string");
    if (YLIBCListDump2Str(neverSupport.pList, "", szNeverSupport, sizeof(szNeverSupport)) < 0)
        YLOG("Failed to dump never_support list to string");

    if (incompatible.pList->nItem > 0 && neverSupport.pList->nItem > 0)
        Compose(szText, sizeof(szText), "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatible, szNeverSupportDesc,
                szNeverSupport);
    else if (incompatible.pList->nItem > 0)
        Compose(szText, sizeof(szText), "%s%s<br>", szIncompatibleDesc, szIncompatible);
    else
        Compose(szText, sizeof(szText), "%s%s<br>", szNeverSupportDesc, szNeverSupport);
    return true;
}

} // namespace

int UPDTCheckCompatibility(void)
{
    // Left as it was when the run cannot even start.
    const ycore::MallocPtr<char> updaterPath = UpdaterPathCopy();
    if (!updaterPath)
        return kInformUser;
    char szStrings[kPathSize];
    const bool fStringsPath = ycore::BoundedFormat(szStrings, sizeof(szStrings), "%s/texts/%s/strings",
                                                   dirname(updaterPath.get()), gszLanguage);
    remove(UPDT_REASON_PATH);
    // A path cut short would name some other file.
    if (!fStringsPath)
        YLIBC_ERROR_SET(ERR_BUFFER_TOO_SMALL);
    if (!fStringsPath || YLIBCFileIsRegular(szStrings) != 1) {
        YLOG("Failed to get strings! %s[0x%04X %s:%d]", szStrings, static_cast<unsigned>(YLIBCErrorGet()), ErrorFile(),
             YLIBCErrorGetLine());
        return kInformUser;
    }

    UPDT_SYS_INFO sys = {};
    int err = 0;
    if (UPDTGetSystemVersion("/", &sys, &err) != 0) {
        YLOG("Failed to get system info, errorNum = %d", err);
        YLOG("Failed to parse version to update");
        return kInformUser;
    }

    // A system this old is refused by the update whatever the patch says:
    // it always hears so, in the patch's words or in ours.
    if (sys.build <= updt::kLastBuildBeforeIntermediate) {
        YLOG("orgYOXVersion=%d", sys.version);
        Text szTemplate;
        ReadText(szStrings, "not_enough_version", szTemplate);
        char szVersion[kVersionTextSize];
        Compose(szVersion, sizeof(szVersion), "%s %s", sys.os_name, updt::IntermediateRelease(sys.version));
        char szReason[kTextSize];
        PutVersionText(szTemplate[0] != '\0' ? szTemplate : kUpgradeFirstFormat, szVersion, szReason, sizeof(szReason));
        const bool fMade = MakeReasonFile();
        if (fMade)
            YLIBCFileSetKeyValue(UPDT_REASON_PATH, UPDT_REASON_KEY_CONTINUE, "no", kLineFormat);
        WriteReason(fMade, UPDT_REASON_KEY_TEXT, szReason);
        YLOG("Version not enough");
        return kInformUser;
    }

    char szPackages[kTextSize];
    if (!PackageText(szStrings, szPackages)) {
        YLOG("soft check failed");
        return kInformUser;
    }

    UPDT_PATCH_INFO patch = {};
    const ycore::MallocPtr<char> patchPath = UpdaterPathCopy();
    if (!patchPath) {
        YLOG("soft check failed");
        return kInformUser;
    }
    if (UPDTGetPatchVersion(dirname(patchPath.get()), &patch, &err) != 0) {
        YLOG("Failed to get patch info, errorNum = %d", err);
        YLOG("soft check failed");
        return kInformUser;
    }

    // Any failure of the volume rule is told, a volume list that could not
    // be read included.
    Text szFullVolume = {};
    const bool fVolumeFull = updt::CheckVolumeRoom(patch, kTag) != updt::VolumeRoom::Enough;
    if (fVolumeFull)
        ReadText(szStrings, "full_volume_desc", szFullVolume);

    char szReason[kTextSize] = {};
    if (szPackages[0] != '\0' || fVolumeFull) {
        Text szConfirm;
        ReadText(szStrings, "confirm_continue", szConfirm);
        Compose(szReason, sizeof(szReason), "%s%s<br>%s", szPackages, szFullVolume, szConfirm);
    }
    const bool fMade = MakeReasonFile();
    WriteReason(fMade, UPDT_REASON_KEY_CONTINUE, "yes");
    WriteReason(fMade, UPDT_REASON_KEY_TEXT, szReason);
    if (szReason[0] == '\0')
        return 0;
    YLOG("Inform user or block update flow");
    return kInformUser;
}
