#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "internal/int32_text.h"
#include "internal/ylog.h"
#include "yarv_disk.h"

static_assert(sizeof(VOLUME_PATH_ROOT) == VOLUME_ROOT_SIZE + 4, "VOLUME_PATH_ROOT: the root, then the type");

namespace {

constexpr char kSataShare[] = "/volumeSATA/satashare";

// A path component: where it starts in the path, and its length.
struct Component {
    const char *p = nullptr;
    size_t cch = 0;
};

// The path read from its start as a scan format of text and "%d" reads it.
// Numbers are taken as the device's 32-bit strtol takes them, so that a
// volume number past 32 bits names the same root on every build (a 64-bit
// long would wrap it into another volume). Whatever follows the last
// conversion is never looked at.
class PathScan {
public:
    explicit PathScan(const char *szPath) : p_(szPath) {}

    PathScan &Text(const char *sz)
    {
        const size_t cch = strlen(sz);
        fOk_ = fOk_ && strncmp(p_, sz, cch) == 0;
        if (fOk_)
            p_ += cch;
        return *this;
    }

    // White space, a sign and at least one digit.
    PathScan &Number(int32_t *pValue)
    {
        if (!fOk_)
            return *this;
        while (isspace(static_cast<unsigned char>(*p_)))
            ++p_;
        const char *pStart = p_;
        if (*p_ == '+' || *p_ == '-')
            ++p_;
        fOk_ = isdigit(static_cast<unsigned char>(*p_)) != 0;
        while (isdigit(static_cast<unsigned char>(*p_)))
            ++p_;
        if (fOk_)
            *pValue = ycore::TextToInt32(pStart);
        return *this;
    }

    // Up to the next '/': at least one character.
    PathScan &Share(Component *pShare)
    {
        if (!fOk_)
            return *this;
        pShare->p = p_;
        pShare->cch = strcspn(p_, "/");
        p_ += pShare->cch;
        fOk_ = pShare->cch > 0;
        return *this;
    }

    bool Ok() const { return fOk_; }

private:
    const char *p_;
    bool fOk_ = true;
};

// A root that does not fit is refused, never cut: a cut share name may be
// the name of another share.
int SetRoot(VOLUME_PATH_ROOT *pRoot, int32_t type, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));

int SetRoot(VOLUME_PATH_ROOT *pRoot, int32_t type, const char *szFormat, ...)
{
    char szRoot[sizeof(pRoot->szRoot)];
    va_list args;
    va_start(args, szFormat);
    const int cch = vsnprintf(szRoot, sizeof(szRoot), szFormat, args);
    va_end(args);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szRoot))
        return -1;
    memcpy(pRoot->szRoot, szRoot, sizeof(szRoot));
    pRoot->volType = type;
    return 0;
}

} // namespace

int YARVVolumePathRootParse(const char *szPath, VOLUME_PATH_ROOT *pRoot)
{
    if (szPath == nullptr || pRoot == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
    Component share;

    if (PathScan(szPath).Text("/volume").Number(&a).Text(".snap_").Number(&b).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_INTERNAL, "%s%" PRId32 ".snap_%" PRId32, "/volume", a, b);
    if (PathScan(szPath).Text("/volume").Number(&a).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_INTERNAL, "%s%" PRId32, "/volume", a);
    if (PathScan(szPath).Text("/volumeGluster").Number(&a).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_GLUSTER, "%s%" PRId32, "/volumeGluster", a);
    if (PathScan(szPath).Text("/volumeX").Number(&a).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_X, "%s%" PRId32, "/volumeX", a);
    if (PathScan(szPath).Text("/volumeUSB").Number(&a).Text("/usbshare").Number(&b).Text("-").Number(&c).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_USB, "%s%" PRId32 "/%s%" PRId32 "-%" PRId32, "/volumeUSB", a, "usbshare", b,
                       c);
    if (PathScan(szPath).Text("/volumeUSB").Number(&a).Text("/").Share(&share).Ok() && share.cch >= 8 &&
        strncmp(share.p, "usbshare", 8) == 0)
        return SetRoot(pRoot, VOLUME_TYPE_USB, "%s%" PRId32 "/%.*s", "/volumeUSB", a, static_cast<int>(share.cch),
                       share.p);
    if (PathScan(szPath).Text("/volumeSATA").Number(&a).Text("/satashare").Number(&b).Text("-").Number(&c).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_SATA, "%s%" PRId32 "/%s%" PRId32 "-%" PRId32, "/volumeSATA", a, "satashare",
                       b, c);
    if (PathScan(szPath).Text("/volumeSATA").Number(&a).Text("/").Share(&share).Ok() && share.cch == 9 &&
        strncmp(share.p, "satashare", 9) == 0)
        return SetRoot(pRoot, VOLUME_TYPE_SATA, "%s%" PRId32 "/%s", "/volumeSATA", a, "satashare");
    if (PathScan(szPath).Text(kSataShare).Number(&b).Text("-").Number(&c).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_SATA, "%s/%s%" PRId32 "-%" PRId32, "/volumeSATA", "satashare", b, c);
    if (PathScan(szPath).Text(kSataShare).Ok())
        return SetRoot(pRoot, VOLUME_TYPE_SATA, "%s/%s", "/volumeSATA", "satashare");
    return -1;
}
