// Texts put into /bin/sh command lines. A path comes from the command line
// or the patch, so it is always quoted: a blank, a quote or a $ in it must
// not change the command.
#ifndef UPDT_INTERNAL_SHELL_H
#define UPDT_INTERNAL_SHELL_H

#include <cstddef>

namespace updt {

// szText in single quotes for /bin/sh ("a'b" gives 'a'\''b'). False when it
// does not fit into cbOut; szOut is then empty.
bool ShellQuote(const char *szText, char *szOut, size_t cbOut);

} // namespace updt

#endif
