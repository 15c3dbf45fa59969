// The tool's first two words for a file, as /tmp/cksum.tmp holds them,
// against the CRC and size of its checksum.yarv line, compared as text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/holders.h"
#include "internal/shared_name.h"
#include "internal/cksum_line.h"
#include "updt_cksum.h"

extern "C" int CksumTmpCompare(const char *szCrc, const char *szSize)
{
    if (szCrc == nullptr || szSize == nullptr)
        return CKSUM_ERR_MISMATCH;
    // Only the file of root's that the verifier made there, never through
    // a link nor waiting on a FIFO planted there.
    ycore::FdHolder fd(ycore::OpenTrusted(CKSUM_TMP_FILE, O_RDONLY));
    if (fd.get() < 0)
        return ERR_OPEN_FAILED;
    ycore::FilePtr file(fdopen(fd.get(), "r"));
    if (!file)
        return ERR_OPEN_FAILED;
    fd.release();
    char szLine[updt::kCksumLineSize];
    if (fgets(szLine, sizeof(szLine), file.get()) == nullptr)
        return CKSUM_ERR_MISMATCH;
    return updt::CksumWordsCompare(szLine, szCrc, szSize);
}

namespace updt {

int CksumWordsCompare(const char *szLine, const char *szCrc, const char *szSize)
{
    if (CksumIsLineEnd(szLine[0]))
        return CKSUM_ERR_MISMATCH;
    const char *psz = szLine;
    char szWord[kCksumWordSize];
    if (!CksumNextToken(&psz, szWord, sizeof(szWord) - 1) || strcmp(szWord, szCrc) != 0)
        return CKSUM_ERR_MISMATCH;
    if (!CksumNextToken(&psz, szWord, sizeof(szWord) - 1) || strcmp(szWord, szSize) != 0)
        return CKSUM_ERR_MISMATCH;
    return 0;
}

} // namespace updt
