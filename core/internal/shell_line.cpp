/*
 * Builds shell command lines in a fixed buffer, putting every string argument in single quotes so
 * the shell takes it as one word. LineWriter keeps the write position and a failure flag: once any
 * piece does not fit, later puts do nothing and Finish leaves an empty string, so a partial
 * command never comes out. ShellLine reads the printf-like format itself, copying literal text,
 * quoting each %s and passing every numeric conversion to PutNumber with its own spec.
 */
#include "shell_line.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace ycore {

namespace {

class LineWriter {
public:
    LineWriter(char *szOut, size_t cbOut) : sz_(szOut), cb_(cbOut) {}

    bool Put(const char *p, size_t cb)
    {
        // The piece must be smaller than the room left, not equal to it, so one byte always stays
        // for the terminator that Finish writes; with cb_ 8 and cch_ 5, at most 2 bytes are
        // accepted.
        if (!fOk_ || cb >= cb_ - cch_) {
            fOk_ = false;
            return false;
        }
        memcpy(sz_ + cch_, p, cb);
        cch_ += cb;
        return true;
    }

    bool PutQuoted(const char *szText)
    {
        if (szText == nullptr)
            return fOk_ = false;
        Put("'", 1);
        for (const char *p = szText; *p != '\0' && fOk_; ++p) {
            // A single quote cannot stand inside single quotes, so it closes the quote, adds an
            // escaped quote and reopens: it's becomes 'it'\''s'.
            if (*p == '\'')
                Put("'\\''", 4);
            else
                Put(p, 1);
        }
        return Put("'", 1);
    }

    bool Finish()
    {
        if (!fOk_) {
            sz_[0] = '\0';
            return false;
        }
        sz_[cch_] = '\0';
        return true;
    }

    void Fail() { fOk_ = false; }

private:
    char *sz_;
    size_t cb_;
    size_t cch_ = 0;
    bool fOk_ = true;
};

// One numeric conversion, formatted by snprintf from its own spec. A NUL
// in it (a %c of 0) would end the line there: the command cut short.
template <typename T> bool PutNumber(LineWriter &line, const char *szSpec, T value)
{
    char sz[64];
    const int cch = snprintf(sz, sizeof(sz), szSpec, value);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(sz) || memchr(sz, '\0', static_cast<size_t>(cch))) {
        line.Fail();
        return false;
    }
    return line.Put(sz, static_cast<size_t>(cch));
}

} // namespace

bool ShellQuote(const char *szText, char *szOut, size_t cbOut)
{
    if (szOut == nullptr || cbOut == 0)
        return false;
    LineWriter line(szOut, cbOut);
    line.PutQuoted(szText);
    return line.Finish();
}

bool OperandName(const char *szName, char *szOut, size_t cbOut)
{
    if (szOut == nullptr || cbOut == 0)
        return false;
    LineWriter line(szOut, cbOut);
    if (szName == nullptr) {
        line.Fail();
        return line.Finish();
    }
    // A leading dash gets ./ in front so that a command does not read the name as an option: -rf
    // becomes ./-rf.
    if (szName[0] == '-')
        line.Put("./", 2);
    line.Put(szName, strlen(szName));
    return line.Finish();
}

bool ShellLine(char *szOut, size_t cbOut, const char *szFormat, ...)
{
    if (szOut == nullptr || cbOut == 0)
        return false;
    LineWriter line(szOut, cbOut);
    if (szFormat == nullptr) {
        line.Fail();
        return line.Finish();
    }
    va_list args;
    va_start(args, szFormat);
    const char *p = szFormat;
    bool fOk = true;
    while (*p != '\0' && fOk) {
        if (*p != '%') {
            const char *pEnd = strchr(p, '%');
            const size_t cb = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : strlen(p);
            fOk = line.Put(p, cb);
            p += cb;
            continue;
        }
        if (p[1] == '%') {
            fOk = line.Put("%", 1);
            p += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion, without '*'
        const char *pStart = p++;
        p += strspn(p, "-+ #0");
        p += strspn(p, "0123456789");
        if (*p == '.') {
            ++p;
            p += strspn(p, "0123456789");
        }
        char szLength[3] = {};
        // The two-letter lengths are tested first; otherwise hh would take one h and leave the
        // other as the conversion, which the check below refuses.
        if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
            memcpy(szLength, p, 2);
            p += 2;
        } else if (strchr("hlzjt", *p) != nullptr && *p != '\0') {
            szLength[0] = *p++;
        }
        const char conv = *p;
        // Only these conversions are accepted, so %f, %p, %n or a '*' width ends the line as a
        // failure. A spec longer than 16 characters also fails, so the spec and its terminator
        // always fit in szSpec's 24 bytes.
        if (conv == '\0' || strchr("diuxXocs", conv) == nullptr || p - pStart > 16) {
            fOk = false;
            break;
        }
        ++p;
        if (conv == 's') {
            if (p - pStart != 2) { // no width or precision: a quoted name is never cut or padded
                fOk = false;
                break;
            }
            fOk = line.PutQuoted(va_arg(args, const char *));
            continue;
        }
        char szSpec[24];
        const size_t cbSpec = static_cast<size_t>(p - pStart);
        memcpy(szSpec, pStart, cbSpec);
        szSpec[cbSpec] = '\0';
        const bool fSigned = conv == 'd' || conv == 'i';
        const char *l = szLength;
        // The length picks the type that va_arg must read: h, hh and c arrive promoted to int, l
        // as long, and so on. t falls to the last branch and reads ptrdiff_t for both signs.
        if (conv == 'c' || l[0] == '\0' || strcmp(l, "h") == 0 || strcmp(l, "hh") == 0)
            fOk = fSigned || conv == 'c' ? PutNumber(line, szSpec, va_arg(args, int))
                                         : PutNumber(line, szSpec, va_arg(args, unsigned int));
        else if (strcmp(l, "l") == 0)
            fOk = fSigned ? PutNumber(line, szSpec, va_arg(args, long))
                          : PutNumber(line, szSpec, va_arg(args, unsigned long));
        else if (strcmp(l, "ll") == 0)
            fOk = fSigned ? PutNumber(line, szSpec, va_arg(args, long long))
                          : PutNumber(line, szSpec, va_arg(args, unsigned long long));
        else if (strcmp(l, "z") == 0)
            fOk = fSigned ? PutNumber(line, szSpec, va_arg(args, ssize_t))
                          : PutNumber(line, szSpec, va_arg(args, size_t));
        else if (strcmp(l, "j") == 0)
            fOk = fSigned ? PutNumber(line, szSpec, va_arg(args, intmax_t))
                          : PutNumber(line, szSpec, va_arg(args, uintmax_t));
        else
            fOk = PutNumber(line, szSpec, va_arg(args, ptrdiff_t));
    }
    va_end(args);
    // A refused spec breaks out of the loop before the line itself has failed; marking it here
    // makes Finish empty the buffer.
    if (!fOk)
        line.Fail();
    return line.Finish();
}

} // namespace ycore
