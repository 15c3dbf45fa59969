// The CRC and size of a file as the device's cksum -o 3 prints them.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>

#include "internal/full_io.h"
#include "internal/holders.h"
#include "patch_maker.h"
#include "updt_cksum.h"

namespace mkpatch {

int FileCrcWords(const char *szPath, std::string *pWords)
{
    ycore::FdHolder fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return ERR_OPEN_FAILED;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t cb = 0;
    static thread_local unsigned char buf[256 * 1024];
    for (;;) {
        const ssize_t got = ycore::ReadFull(fd.get(), buf, sizeof(buf));
        if (got < 0)
            return ERR_SYSCALL; // as a tool that could not read the file
        if (got == 0)
            break;
        crc = crc32(crc, buf, static_cast<uInt>(got));
        cb += static_cast<uint64_t>(got);
    }
    char sz[48];
    snprintf(sz, sizeof(sz), "%" PRIu32 " %" PRIu64, static_cast<uint32_t>(crc), cb);
    *pWords = sz;
    return 0;
}

} // namespace mkpatch
