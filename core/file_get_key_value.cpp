#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/holders.h"
#include "internal/key_value.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

int YLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf,
                         int flags)
{
    if (szPath == nullptr || szKey == nullptr || flags < 0 || (szBuf == nullptr && cbBuf != 0)) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ycore::FilePtr file(fopen(szPath, "r"));
    if (!file) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const bool fLastMatch = (flags & YLIBC_FILE_KEY_LAST_MATCH) != 0;
    ycore::LineReader reader;
    // The value that decides, kept until the end: in last-match mode an
    // earlier value must not stay in the caller's buffer when the call fails.
    ycore::MallocPtr<char> value;
    int result = 0;
    ssize_t cbLine;
    while ((cbLine = reader.Next(file.get())) != -1) {
        char *szLine = reader.Line();
        const int match = ycore::LineKeyMatchCopy(szLine, static_cast<size_t>(cbLine), szKey);
        if (match < 0) {
            YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (match == 0)
            continue;
        char *pos = szLine;
        YLIBCStrSep(&pos, "=");
        char *szValue = YLIBCStrSep(&pos, "\n");
        if (szValue != nullptr) {
            const size_t cchValue = static_cast<size_t>(YLIBCStringTrimSpace(szValue, nullptr));
            if (cchValue >= static_cast<size_t>(INT_MAX)) {
                YLIBC_ERROR_SET(ERR_BUFFER_TOO_SMALL);
                return -1;
            }
            value.reset(static_cast<char *>(malloc(cchValue + 1)));
            if (!value) {
                YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            memcpy(value.get(), szValue, cchValue + 1);
            result = static_cast<int>(cchValue) + 1;
        }
        // A line without a value ends the search only in first-match mode;
        // in last-match mode it leaves an earlier value in place.
        if (!fLastMatch)
            break;
    }
    if (cbLine == -1) {
        if (const int code = ycore::ReadFailureCode(file.get(), ERR_OPEN_FAILED)) {
            YLIBC_ERROR_SET(code);
            return -1;
        }
    }
    file.reset();
    if (szBuf != nullptr && result > cbBuf) {
        YLIBC_ERROR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        YLIBC_ERROR_SET(ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (szBuf != nullptr)
        memcpy(szBuf, value.get(), static_cast<size_t>(result));
    return result;
}
