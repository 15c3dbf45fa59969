/*
 * Splits a settings line at '=' and compares its trimmed key field with szKey.
 * YLIBCFileLineKeyMatch trims into a scratch buffer. LineKeyMatchCopy first copies a line that may
 * lack a terminator, then trims in place, and gives -1 only when the copy cannot be allocated.
 */
#include <cstdlib>
#include <cstring>

#include "internal/holders.h"
#include "internal/key_value.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

char *YLIBCStrSep(char **pszPos, const char *szDelim)
{
    if (pszPos == nullptr || *pszPos == nullptr || szDelim == nullptr)
        return nullptr;
    char *szField;
    // strsep gives an empty field for each pair of adjacent delimiters; these are skipped, so
    // "==a" yields "a".
    while ((szField = strsep(pszPos, szDelim)) != nullptr) {
        if (*szField != '\0')
            return szField;
    }
    return nullptr;
}

// szScratch receives the trimmed key field; NULL trims it in place.
static int MatchKeyField(char *szLine, const char *szKey, char *szScratch)
{
    // Comment lines never match; strsep below writes a '\0' over the first '=' of szLine.
    if (szLine[0] == '#' || szLine[0] == ';')
        return 0;
    char *pos = szLine;
    char *szField = YLIBCStrSep(&pos, "=");
    if (szField == nullptr)
        return 0;
    if (YLIBCStringTrimSpace(szField, szScratch) < 0)
        return 0;
    return strcmp(szScratch != nullptr ? szScratch : szField, szKey) == 0 ? 1 : 0;
}

int YLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (szLine == nullptr || szKey == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    // The scratch buffer is sized to the whole line, so the trimmed key always fits.
    ycore::MallocPtr<char> scratch(static_cast<char *>(malloc(strlen(szLine) + 1)));
    if (!scratch)
        return 0;
    return MatchKeyField(szLine, szKey, scratch.get());
}

int ycore::LineKeyMatchCopy(const char *szLine, size_t cbLine, const char *szKey)
{
    ycore::MallocPtr<char> copy(static_cast<char *>(malloc(cbLine + 1)));
    if (!copy)
        return -1;
    memcpy(copy.get(), szLine, cbLine);
    copy.get()[cbLine] = '\0';
    return MatchKeyField(copy.get(), szKey, nullptr);
}
