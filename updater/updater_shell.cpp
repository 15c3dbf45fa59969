/*
 * Wraps text in single quotes as one POSIX shell word, writing each embedded quote as '\''; on
 * null input or too small a buffer it returns false with szOut emptied.
 */
#include "internal/updt_shell.h"

#include <cstring>

namespace updt {

bool ShellQuote(const char *szText, char *szOut, size_t cbOut)
{
    if (szOut == nullptr || cbOut == 0)
        return false;
    szOut[0] = '\0';
    if (szText == nullptr)
        return false;
    size_t cch = 0;
    auto put = [&](const char *sz) {
        const size_t cb = strlen(sz);
        // ">=" keeps one byte for the terminator: "a'b" becomes 'a'\''b', 8 characters, so cbOut
        // must be at least 9.
        if (cch + cb >= cbOut)
            return false;
        memcpy(szOut + cch, sz, cb);
        cch += cb;
        return true;
    };
    if (!put("'"))
        return false;
    for (const char *p = szText; *p != '\0'; ++p) {
        const char sz[2] = {*p, '\0'};
        if (!put(*p == '\'' ? "'\\''" : sz)) {
            szOut[0] = '\0';
            return false;
        }
    }
    if (!put("'")) {
        szOut[0] = '\0';
        return false;
    }
    szOut[cch] = '\0';
    return true;
}

} // namespace updt
