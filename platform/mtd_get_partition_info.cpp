/*
 * Walks the FIS directory at the start of an MTD device one 256-byte entry at a time, up to the
 * entry whose name begins with 0xFF. Each entry is copied into the caller's buffer, or only
 * counted in the size query. A short read before the end mark fails, and so does an entry that
 * would not fit.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/ylog.h"
#include "internal/eintr_retry.h"
#include "internal/holders.h"
#include "yarv_mtd.h"

int YARVMTDGetPartitionInfo(const char *szDev, FIS_DIR_ENTRY *pEntries, int32_t cbBuf, int32_t *pcbRead)
{
    if (szDev == nullptr || pcbRead == nullptr || (pEntries != nullptr && cbBuf <= 0) ||
        (pEntries == nullptr && cbBuf != 0)) {
        YLOG_FUNC("parameter error");
        return -1;
    }
    ycore::FdHolder fd(open64(szDev, O_RDONLY));
    if (fd.get() < 0) {
        YLOG_FUNC("fail to open mtd device, errno = %d", errno);
        return -1;
    }

    // pbOut steps in bytes, so entry i lands at byte i * 256.
    char *pbOut = reinterpret_cast<char *>(pEntries);
    int32_t count = 0;
    for (;;) {
        FIS_DIR_ENTRY entry;
        memset(&entry, 0, sizeof(entry));
        // The same retries as YLIBCProcRead, which gives back the caller's
        // errno: the log must say why this read failed.
        ssize_t cbRead =
            ycore::RetryOnEintr([&] { return read(fd.get(), &entry, sizeof(entry)); }, static_cast<ssize_t>(-1));
        int readErrno = errno;
        if (cbRead != static_cast<ssize_t>(sizeof(entry))) {
            YLOG_FUNC("failed to read from %s(errno = %d)", szDev, readErrno);
            return -1;
        }
        // The end mark is tested before the space check, so an exactly sized buffer succeeds: with
        // cbBuf 512, the third read must be the end mark, and a third real entry fails.
        if (static_cast<unsigned char>(entry.name[0]) == FIS_DIR_END_MARK) {
            *pcbRead = count * static_cast<int32_t>(sizeof(entry));
            return count;
        }
        // The byte count must stay representable, even in the size query.
        if (count >= INT32_MAX / static_cast<int32_t>(sizeof(entry)) ||
            (pEntries != nullptr && static_cast<int64_t>(count + 1) * static_cast<int64_t>(sizeof(entry)) > cbBuf)) {
            YLOG_FUNC("not enough memory");
            return -1;
        }
        if (pEntries != nullptr)
            memcpy(pbOut + static_cast<size_t>(count) * sizeof(entry), &entry, sizeof(entry));
        ++count;
    }
}
