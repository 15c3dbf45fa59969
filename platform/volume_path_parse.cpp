/*
 * Recognises a volume mount path by its leading name, trying the prefixes of kPrefixes in order.
 * On a match it fills *pId with the volume type and a number read from the text that follows. It
 * returns 1 for a match, 0 for an unsupported path and -1 for a null argument.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/int32_text.h"
#include "internal/ylog.h"
#include "yarv_disk.h"

static_assert(sizeof(VOLUME_PATH_ID) == 8, "VOLUME_PATH_ID is two 32-bit words");

namespace {

struct VolumePrefix {
    const char *szPrefix;
    int32_t type;
};

// The longer names first: "/volume" would take them all.
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X},
    {"/volumeUSB", VOLUME_TYPE_USB},
    {"/volumeSATA", VOLUME_TYPE_SATA},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER},
    {"/volume", VOLUME_TYPE_INTERNAL},
};

bool DigitsThenEnd(const char *sz)
{
    while (isdigit(static_cast<unsigned char>(*sz)))
        ++sz;
    return *sz == '\0' || *sz == '/';
}

} // namespace

int YARVVolumePathParse(const char *szPath, VOLUME_PATH_ID *pId)
{
    if (szPath == nullptr || pId == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumePrefix &prefix : kPrefixes) {
        size_t cchPrefix = strlen(prefix.szPrefix);
        if (strncmp(szPath, prefix.szPrefix, cchPrefix) != 0)
            continue;
        const char *szRest = szPath + cchPrefix;
        // Internal and X volumes must continue with digits and then end or reach '/'.
        // "/volume2/share" is taken, while "/volumeXa" stops the search at once instead of falling
        // through to "/volume".
        bool fNumbered = prefix.type == VOLUME_TYPE_INTERNAL || prefix.type == VOLUME_TYPE_X;
        if (fNumbered && !DigitsThenEnd(szRest))
            break;
        pId->volNumber = ycore::TextToInt32(szRest);
        pId->volType = prefix.type;
        return 1;
    }
    YLOG_PRI(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}
