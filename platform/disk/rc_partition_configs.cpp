#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yarv_disk.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

constexpr char kDevPrefix[] = "/dev/";
constexpr int kArgSize = 64;
constexpr int kLineSize = 256;

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// The next word of the line and the blank that must follow it; a newline
// belongs to the word, so the line's last word never counts.
const char *NextWord(const char *&p)
{
    while (IsBlank(*p))
        ++p;
    const char *pWord = p;
    while (*p != '\0' && !IsBlank(*p))
        ++p;
    if (p == pWord || !IsBlank(*p))
        return nullptr;
    return pWord;
}

// One line of the listing: [device] [*] start end size id system...
bool ParseLine(const char *szLine, uint64_t *pullStart, int64_t *pllSize, int *pTypeId)
{
    const char *p = szLine;
    if (!IsBlank(*p) && NextWord(p) == nullptr)
        return false;
    const char *pStart = NextWord(p);
    // The boot flag stands between the device and the start.
    if (pStart != nullptr && pStart[0] == '*' && IsBlank(pStart[1]))
        pStart = NextWord(p);
    const char *pEnd = pStart != nullptr ? NextWord(p) : nullptr;
    const char *pSize = pEnd != nullptr ? NextWord(p) : nullptr;
    const char *pTypeWord = pSize != nullptr ? NextWord(p) : nullptr;
    // A header or a mangled line must not pass for numbers.
    if (pTypeWord == nullptr || !isdigit(static_cast<unsigned char>(*pStart)) ||
        !isdigit(static_cast<unsigned char>(*pSize)) || !isxdigit(static_cast<unsigned char>(*pTypeWord)))
        return false;
    *pullStart = strtoull(pStart, nullptr, 10);
    *pllSize = strtoll(pSize, nullptr, 10);
    *pTypeId = static_cast<int>(strtoul(pTypeWord, nullptr, 16));
    return true;
}

} // namespace

int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pullStart, int *pId)
{
    if (szDisk == nullptr || partNo <= 0)
        return -1;
    if (strncmp(szDisk, kDevPrefix, strlen(kDevPrefix)) == 0)
        szDisk += strlen(kDevPrefix);
    char szPartOpt[kArgSize];
    char szDevice[kArgSize];
    snprintf(szPartOpt, sizeof(szPartOpt), "-N%d", partNo);
    // A cut name would list another disk.
    if (snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk) >= kArgSize)
        return -1;

    FILE *pStream = YLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartOpt, szDevice, static_cast<char *>(nullptr));
    if (pStream == nullptr)
        return -1;
    char szLine[kLineSize];
    uint64_t ullStart = 0;
    int64_t llSize = -1;
    int id = 0;
    bool fOk = YLIBCProcFgets(szLine, sizeof(szLine), pStream) != nullptr && ParseLine(szLine, &ullStart, &llSize, &id);
    // The exit status of sfdisk says nothing the line does not.
    YLIBCProcPclose(pStream);
    if (!fOk)
        return -1;
    if (pullStart != nullptr)
        *pullStart = ullStart;
    if (pId != nullptr)
        *pId = id;
    return llSize;
}
