// Version records of an installed system and of a patch directory.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "internal/bounded_format.h"
#include "internal/int32_text.h"
#include "internal/patch_limits.h"
#include "internal/ylog.h"
#include "updt_version.h"
#include "ylibc_file.h"

namespace {

// The system reader caps its paths at 128 bytes even though KeyFile's buffer holds 512, so a root
// plus file name that the patch reader would accept can still count as unreadable here.
constexpr size_t kSysPathSize = 128;
constexpr size_t kPatchPathSize = 512;

// The reader's file: "%s/%s" of the directory and the name. A path cut at
// its buffer would name some other file, so it counts as unreadable.
struct KeyFile {
    // Sized for the larger of the two limits; the cap actually applied is the cbPath given to the
    // constructor, which must not exceed this size.
    char szPath[kPatchPathSize];
    bool fFits;

    // Formats once, at construction; fFits records whether the whole path fit in cbPath bytes, and
    // every later Read depends on it.
    KeyFile(const char *szDir, const char *szName, size_t cbPath)
    {
        fFits = ycore::BoundedFormat(szPath, cbPath, "%s/%s", szDir, szName);
    }

    // The key=value reader's result: > 0 read, 0 absent or without value,
    // -1 failed (a value longer than the field included).
    int Read(const char *szKey, char *szValue, int cbValue) const
    {
        // A cut path fails before any file access, so it reads as -1 and never as an absent key.
        if (!fFits)
            return -1;
        return YLIBCFileGetKeyValue(szPath, szKey, szValue, cbValue, 0);
    }
    template <size_t N> int Read(const char *szKey, char (&szValue)[N]) const
    {
        return Read(szKey, szValue, static_cast<int>(N));
    }
};

// Example: major 7 and minor 2 give 702; minor keeps only its last two digits, so major 7 and
// minor 123 give 723.
int32_t VersionOf(int32_t major, int32_t minor)
{
    return major * 100 + minor % 100;
}

// A version above 99 needs a major of at least 1 when minor is 0 to 99: major 0 with minor 99
// gives 99 and is refused, as is any build number of 0.
bool IsValid(int32_t build, int32_t version)
{
    return build != 0 && version > 99;
}

template <size_t N> void CopyText(char (&szField)[N], const char *szText)
{
    // A longer text is cut to N - 1 bytes and stays terminated.
    snprintf(szField, N, "%s", szText);
}

// A value that the record cannot do without, and what to log without it.
struct RequiredKey {
    const char *szKey;
    char *szValue;
    int cbValue;
    const char *szMessage;
};

// Reads the keys in order and stops at the first that fails; the system
// reader names its file in the message, the patch reader does not.
template <size_t N> bool ReadRequired(const KeyFile &file, const RequiredKey (&keys)[N], bool fNamePath)
{
    // Only a result above 0 passes, so an absent key fails just as a read error does; callers run
    // this before writing pInfo.
    for (const RequiredKey &key : keys) {
        if (file.Read(key.szKey, key.szValue, key.cbValue) <= 0) {
            if (fNamePath)
                YLOG("%s in %s", key.szMessage, file.szPath);
            else
                YLOG("%s", key.szMessage);
            return false;
        }
    }
    return true;
}

} // namespace

int UPDTGetSystemVersion(const char *szRoot, UPDT_SYS_INFO *pInfo, int *pErr)
{
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        YLOG("bad parameters");
        return -1;
    }
    // Only the unique and os_name keys come from the info file; every other key comes from the
    // version file.
    const KeyFile info(szRoot, UPDT_SYS_INFO_PATH, kSysPathSize);
    const KeyFile version(szRoot, UPDT_SYS_VERSION_PATH, kSysPathSize);

    char szUnique[updt::kUniqueField] = {};
    char szOsName[updt::kOsNameField] = {};
    char szMajor[updt::kMajorField] = {};
    char szMinor[updt::kMinorField] = {};
    char szPhase[updt::kPhaseField] = {};
    char szProduct[updt::kProductField] = {};
    char szBuild[updt::kBuildField] = {};

    if (info.Read("unique", szUnique) <= 0) {
        YLOG("fail to read company in %s", info.szPath);
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    // An absent os_name and a failed read both fall back to the default name, with no message.
    if (info.Read("os_name", szOsName) <= 0)
        CopyText(szOsName, UPDT_DEFAULT_OS_NAME);
    const RequiredKey leading[] = {
        {"majorversion", szMajor, sizeof(szMajor), "fail to read major version"},
        {"minorversion", szMinor, sizeof(szMinor), "fail to read minor version"},
        {"buildphase", szPhase, sizeof(szPhase), "fail to read buildphase"},
    };
    const RequiredKey trailing[] = {
        {"buildnumber", szBuild, sizeof(szBuild), "fail to read buildnumber"},
    };
    if (!ReadRequired(version, leading, true)) {
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // Optional: an absent product version is no failure and no message.
    if (version.Read("productversion", szProduct) < 0) {
        YLOG("fail to read porduct version in %s", version.szPath);
        szProduct[0] = '\0';
    }
    if (!ReadRequired(version, trailing, true)) {
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // pInfo is written only from here on, so every earlier failure leaves it untouched, while the
    // validity check below fails with it already filled.
    pInfo->major = ycore::TextToInt32(szMajor);
    pInfo->minor = ycore::TextToInt32(szMinor);
    pInfo->build = ycore::TextToInt32(szBuild);
    pInfo->buildphase = ycore::TextToInt32(szPhase);
    pInfo->version = VersionOf(pInfo->major, pInfo->minor);
    CopyText(pInfo->unique, szUnique);
    CopyText(pInfo->os_name, szOsName);
    CopyText(pInfo->productversion, szProduct);

    // Every failure after the parameter check sets pErr; a null argument returns -1 without
    // touching it.
    if (!IsValid(pInfo->build, pInfo->version)) {
        YLOG("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild, szMajor, szMinor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *szDir, UPDT_PATCH_INFO *pInfo, int *pErr)
{
    if (szDir == nullptr || pInfo == nullptr || pErr == nullptr) {
        YLOG("bad parameters");
        return -1;
    }
    const KeyFile version(szDir, UPDT_PATCH_VERSION_FILE, kPatchPathSize);

    // A regular file that its owner may read, and not empty.
    struct stat st;
    // The path fit is tested first so stat never runs on a cut path; stat follows links, so a link
    // is judged by its target. The mask 0xF100 keeps the file type bits plus the owner-read bit.
    if (!version.fFits || stat(version.szPath, &st) != 0 || (st.st_mode & 0xF100) != 0x8100 || st.st_size < 1) {
        YLOG("the file [%s]", version.szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[updt::kUniqueField] = {};
    char szMajor[updt::kMajorField] = {};
    char szMinor[updt::kMinorField] = {};
    char szPhase[updt::kPhaseField] = {};
    char szProduct[updt::kProductField] = {};
    char szBuild[updt::kBuildField] = {};
    // The four size fields are read as text and converted with strtoll below.
    char szExtract[updt::kSizeField] = {};
    char szPackage[updt::kSizeField] = {};
    char szIndexdb[updt::kSizeField] = {};
    char szHdpack[updt::kSizeField] = {};

    if (version.Read("unique", szUnique) <= 0) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    const RequiredKey leading[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
        {"buildphase", szPhase, sizeof(szPhase), "Fail to read new build phase"},
    };
    const RequiredKey trailing[] = {
        {"buildnumber", szBuild, sizeof(szBuild), "Fail to read new build number"},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "Fail to get indexdb size"},
        {"yarvhdpackimgextractsize", szHdpack, sizeof(szHdpack), "Fail to get yarvhdpack size"},
    };
    if (!ReadRequired(version, leading, false)) {
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (version.Read("productversion", szProduct) < 0) {
        YLOG("Fail to read new product version");
        szProduct[0] = '\0';
    }
    if (!ReadRequired(version, trailing, false)) {
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyText(pInfo->unique, szUnique);
    CopyText(pInfo->productversion, szProduct);
    pInfo->major = ycore::TextToInt32(szMajor);
    pInfo->minor = ycore::TextToInt32(szMinor);
    pInfo->buildphase = ycore::TextToInt32(szPhase);
    pInfo->build = ycore::TextToInt32(szBuild);
    pInfo->version = VersionOf(pInfo->major, pInfo->minor);
    // Base-10 strtoll with no end pointer: text without leading digits gives 0 and no error, and
    // trailing characters are ignored.
    pInfo->extractsize = strtoll(szExtract, nullptr, 10);
    pInfo->packageextractsize = strtoll(szPackage, nullptr, 10);
    pInfo->indexdbextractsize = strtoll(szIndexdb, nullptr, 10);
    pInfo->yarvhdpackimgextractsize = strtoll(szHdpack, nullptr, 10);

    // The extract sizes take no part in this check; only build and version decide validity.
    if (!IsValid(pInfo->build, pInfo->version)) {
        YLOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", version.szPath, szBuild, szMajor, szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

namespace {

constexpr size_t kVersionTextSize = 32;

// A component's rank: its number, or for a text component the order of the
// pre-release words.
long Rank(const char *szPart)
{
    // Only a nonzero number is taken as it is, so "0" and an unknown word both rank 0; alpha <
    // beta < rc < 0 puts pre-release words below a zero component, e.g. "2.rc" compares below
    // "2.0".
    const long value = ycore::TextToInt32(szPart);
    if (value != 0)
        return value;
    if (strcasecmp(szPart, "alpha") == 0)
        return -30;
    if (strcasecmp(szPart, "beta") == 0)
        return -20;
    if (strcasecmp(szPart, "rc") == 0)
        return -10;
    return 0;
}

// The next component up to a dot; *ppos moves past the dot, or becomes
// NULL when the text had none.
const char *NextPart(char **ppos)
{
    char *szPart = *ppos;
    // Splits in place by writing a terminator over the dot, so the caller must pass writable text.
    char *pDot = strchr(szPart, '.');
    if (pDot == nullptr) {
        *ppos = nullptr;
    } else {
        *pDot = '\0';
        *ppos = pDot + 1;
    }
    return szPart;
}

bool HasMore(const char *pos)
{
    return pos != nullptr && *pos != '\0';
}

} // namespace

// Returns 1, -1 or 0 in the manner of a comparison; a null argument compares equal, and an empty
// text ranks below any non-empty one.
int UPDTVersionCompare(const char *szA, const char *szB)
{
    if (szA == nullptr || szB == nullptr)
        return 0;
    if (szA[0] == '\0' && szB[0] != '\0')
        return -1;
    if (szB[0] == '\0' && szA[0] != '\0')
        return 1;
    // Each side is copied into 32 bytes, so only its first 31 characters take part; the copies
    // also give NextPart text it may write into.
    char szBufA[kVersionTextSize];
    char szBufB[kVersionTextSize];
    snprintf(szBufA, sizeof(szBufA), "%s", szA);
    snprintf(szBufB, sizeof(szBufB), "%s", szB);
    char *posA = szBufA;
    char *posB = szBufB;
    // NextPart on this writable empty component sets the position to NULL, so that side then ends.
    char szEmpty[1] = {'\0'};
    for (;;) {
        const long rankA = Rank(NextPart(&posA));
        const long rankB = Rank(NextPart(&posB));
        if (rankA > rankB)
            return 1;
        if (rankA < rankB)
            return -1;
        // A side with components left wins over one that ran out without a trailing dot: "1.2.0"
        // is above "1.2", and so is "1.2.rc", even though rc ranks below 0.
        if (HasMore(posA)) {
            if (posB == nullptr)
                return 1;
            continue;
        }
        // Both sides exhausted means equal; past this point a has nothing left while b still does.
        if (!HasMore(posB))
            return 0;
        // a ended in a dot: it goes on with an empty component.
        if (posA == nullptr)
            return -1;
        // Example: "1.2." against "1.2.0" compares "" (rank 0) with "0", after which both sides
        // end and the result is 0; without the trailing dot, "1.2" is below "1.2.0".
        posA = szEmpty;
    }
}
