// The one way a /bin/sh command line is built. Every string inserted with
// %s is single-quoted ("a'b" becomes 'a'\''b'), so a blank, a quote, a $
// or a newline in a path or a name can never change the command; numbers
// are inserted as printf formats them. A line that does not fit is a
// failure, never a cut command that would name another file.
#ifndef YCORE_INTERNAL_SHELL_LINE_H
#define YCORE_INTERNAL_SHELL_LINE_H

#include <cstddef>

namespace ycore {

// szText in single quotes. False when it does not fit into cbOut (or a
// pointer is NULL); szOut is then empty.
bool ShellQuote(const char *szText, char *szOut, size_t cbOut);

// printf-like: %s arguments are quoted, other conversions (d i u x X o c,
// with flags, width, precision and hh h l ll z j t) as printf gives them,
// %% a percent sign. False, with szOut empty, when the line does not fit,
// a %s argument is NULL or the format has a conversion it does not know.
bool ShellLine(char *szOut, size_t cbOut, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));

// szName as a command's operand, in szOut: a name that begins with '-'
// gets "./" in front, so that no command takes it for an option (a patch
// may hold a file named "-n"); any other name stays as it is. False, with
// szOut empty, when it does not fit (or a pointer is NULL).
bool OperandName(const char *szName, char *szOut, size_t cbOut);

} // namespace ycore

#endif
