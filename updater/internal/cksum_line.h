// The pieces of a checksum.yarv line shared by the verifier and the
// comparison with the tool's words.
#ifndef UPDT_INTERNAL_CKSUM_LINE_H
#define UPDT_INTERNAL_CKSUM_LINE_H

#include <cstddef>
#include <cstdint>

namespace updt {

constexpr size_t kCksumLineSize = 512; // lines of at most 511 characters
constexpr size_t kCksumWordSize = 16;  // crc, size, sample, sum, totals: 15 characters

inline bool CksumIsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

inline bool CksumIsLineEnd(char ch)
{
    return ch == '\0' || ch == '\n';
}

// The next token (after blanks) of at most cchMax characters into szOut; a
// longer one is cut there and its rest starts the next token. False when
// the line ends first.
bool CksumNextToken(const char **ppsz, char *szOut, size_t cchMax);

// Whether a line of the tool's output begins with the words szCrc and
// szSize, compared as text: 0 or 0x3800.
int CksumWordsCompare(const char *szLine, const char *szCrc, const char *szSize);

} // namespace updt

#endif
