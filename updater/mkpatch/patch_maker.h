// The patch maker: a patch directory that the updater accepts, made from a
// folder of input files. Its checksum.yarv lines are computed as the
// device's cksum -o 3 and the updater's sampler give them, and the result
// is checked by the updater's own verifier before it takes the output's
// name; on any failure nothing of it is left.
#ifndef YOX_MKPATCH_PATCH_MAKER_H
#define YOX_MKPATCH_PATCH_MAKER_H

#include <string>

namespace mkpatch {

struct Options {
    std::string input;   // the folder of input files
    std::string output;  // the patch directory to make
    std::string tar;     // also this tar archive of it; empty: none
    std::string updater; // the target's updater to copy in; empty: InstalledUpdater()
    bool replace = false; // an existing output (and archive) is replaced
};

struct Made {
    int cFiles = 0;       // files in the patch
    int cLines = 0;       // lines of its checksum.yarv
    std::string updater;  // the updater copied in
    std::string machine;  // the processor it is built for, "" when unknown
};

// True when the patch (and the archive) stand at their names; false with
// *pWhy naming the file and the reason ("in/VERSION: ...").
bool MakePatch(const Options &opt, Made *pMade, std::string *pWhy);

// What the device's cksum -o 3 prints first for a file: the 32-bit CRC of
// its bytes alone (zlib's crc32, no length appended) and its size, as
// "crc size". 0, or a code of the checksum module.
int FileCrcWords(const char *szPath, std::string *pWords);

// The updater installed with the running patch maker (in the build tree,
// the one built beside it).
std::string InstalledUpdater();

} // namespace mkpatch

#endif
