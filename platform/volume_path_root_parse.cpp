#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal/ylog.h"
#include "yarv_disk.h"

static_assert(sizeof(VOLUME_PATH_ROOT) == VOLUME_ROOT_SIZE + 4, "VOLUME_PATH_ROOT: the root, then the type");

namespace {

constexpr char kSataShare[] = "/volumeSATA/satashare";

// The share name of a path, as one component; a longer one is read as far
// as the buffer goes (it cannot name a root that fits anyway).
constexpr int kShareSize = 4096;

void SetRoot(VOLUME_PATH_ROOT *pRoot, int32_t type, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));

void SetRoot(VOLUME_PATH_ROOT *pRoot, int32_t type, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    vsnprintf(pRoot->szRoot, sizeof(pRoot->szRoot), szFormat, args);
    va_end(args);
    pRoot->volType = type;
}

} // namespace

int YARVVolumePathRootParse(const char *szPath, VOLUME_PATH_ROOT *pRoot)
{
    if (szPath == nullptr || pRoot == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    int a = 0;
    int b = 0;
    int c = 0;
    char szShare[kShareSize] = "";

    if (sscanf(szPath, "/volume%d.snap_%d/%*s", &a, &b) == 2) {
        SetRoot(pRoot, VOLUME_TYPE_INTERNAL, "%s%d.snap_%d", "/volume", a, b);
    } else if (sscanf(szPath, "/volume%d/%*s", &a) == 1) {
        SetRoot(pRoot, VOLUME_TYPE_INTERNAL, "%s%d", "/volume", a);
    } else if (sscanf(szPath, "/volumeGluster%d/%*s", &a) == 1) {
        SetRoot(pRoot, VOLUME_TYPE_GLUSTER, "%s%d", "/volumeGluster", a);
    } else if (sscanf(szPath, "/volumeX%d/%*s", &a) == 1) {
        SetRoot(pRoot, VOLUME_TYPE_X, "%s%d", "/volumeX", a);
    } else if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) == 3) {
        SetRoot(pRoot, VOLUME_TYPE_USB, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
    } else if (sscanf(szPath, "/volumeUSB%d/%4095[^/]*/%*s", &a, szShare) == 2 &&
               strncmp(szShare, "usbshare", 8) == 0) {
        SetRoot(pRoot, VOLUME_TYPE_USB, "%s%d/%s", "/volumeUSB", a, szShare);
    } else if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) == 3) {
        SetRoot(pRoot, VOLUME_TYPE_SATA, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
    } else if (sscanf(szPath, "/volumeSATA%d/%4095[^/]*/%*s", &a, szShare) == 2 &&
               strcmp(szShare, "satashare") == 0) {
        SetRoot(pRoot, VOLUME_TYPE_SATA, "%s%d/%s", "/volumeSATA", a, "satashare");
    } else if (sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &b, &c) == 2 &&
               strncmp(szPath, kSataShare, strlen(kSataShare)) == 0) {
        SetRoot(pRoot, VOLUME_TYPE_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", b, c);
    } else if (strncmp(szPath, kSataShare, strlen(kSataShare)) == 0) {
        SetRoot(pRoot, VOLUME_TYPE_SATA, "%s/%s", "/volumeSATA", "satashare");
    } else {
        return -1;
    }
    return 0;
}
