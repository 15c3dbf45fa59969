// The patch maker: a patch directory that the updater accepts, made from a
// folder of input files. Its checksum.yarv lines are computed as the
// device's cksum -o 3 and the updater's sampler give them, and the result
// is checked by the updater's own verifier before it takes the output's
// name; on any failure nothing of it is left.
#ifndef YOX_MKPATCH_PATCH_MAKER_H
#define YOX_MKPATCH_PATCH_MAKER_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "updt_version.h"

namespace mkpatch {

struct Options {
    std::string input;    // the folder of input files
    std::string output;   // the patch directory to make
    std::string tar;      // also this tar archive of it; empty: none
    std::string updater;  // the target's updater to copy in; empty: DefaultUpdater()
    bool replace = false; // an existing output (and archive) is replaced
    // Any updater is taken, not only the device's kind (the sandbox's
    // patches run the host's build).
    bool hostUpdater = false;
    // The limits of the device's file list (number, name length, a
    // leading "-") go unchecked: the sandbox's patches that show how the
    // updater meets them.
    bool anyFileList = false;
    // Set to 1 once the patch (and archive) stand at their names; the
    // command's signal handler lets a run that got that far finish.
    volatile sig_atomic_t *pCommitted = nullptr;
};

struct Made {
    int cFiles = 0;               // files in the patch
    int cLines = 0;               // lines of its checksum.yarv
    std::string updater;          // the updater copied in
    std::string machine;          // what it is built for ("32-bit ARM hard-float executable")
    std::string release;          // its release, "" when it names none
    UPDT_PATCH_INFO version = {}; // VERSION as the device reads it
    int64_t mtime = 0;            // the time every entry of the patch carries
    // What earlier runs that were killed left beside the output or the
    // archive and this run removed (the output's or the archive's name).
    std::vector<std::string> cleaned;
};

// True when the patch (and the archive) stand at their names; false with
// *pWhy naming the file and the reason ("in/VERSION: ...").
bool MakePatch(const Options &opt, Made *pMade, std::string *pWhy);

// Removes what killed runs left beside the output and the archive (their
// hidden work folders and archives, which no running maker holds), and
// puts back an old output that such a run had moved aside. The output's
// and the archive's names where something was removed go to *pCleaned.
void RemoveLeftovers(const Options &opt, std::vector<std::string> *pCleaned);

// What the device's cksum -o 3 prints first for a file: the 32-bit CRC of
// its bytes alone (zlib's crc32, no length appended) and its size, as
// "crc size". 0, or a code of the checksum module.
int FileCrcWords(const char *szPath, std::string *pWords);

// The updater taken without --updater: the maker built for the device
// takes the one installed with it; any other takes the device's updater
// from its package's folder.
std::string DefaultUpdater();

// The kind of program in a file ("x86-64 executable", "32-bit ARM
// soft-float executable", "not an ELF file"); true when the device can run
// it (32-bit ARM, little-endian, hard-float EABI5, an executable).
bool DescribeProgram(const std::string &path, std::string *pKind);

// The release that an updater's file names ("1.0.0"), "" when none.
std::string ReleaseOf(const std::string &path);

} // namespace mkpatch

#endif
