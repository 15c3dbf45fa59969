// yox_cksum3 FILE...: the device's cksum -o 3 for the bed's stand-in, one
// start for all the files: "crc size name" a line, the CRC as the patch
// maker computes it (zlib's crc32 over the bytes alone). A file that
// cannot be read is named on standard error and makes the status 1.
#include <stdio.h>
#include <string.h>

#include <string>

#include "patch_maker.h"

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "cksum: reading standard input is not supported here\n");
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string words;
    if (mkpatch::FileCrcWords(argv[i], &words) != 0) {
      fprintf(stderr, "cksum: %s: cannot be read\n", argv[i]);
      status = 1;
      continue;
    }
    printf("%s %s\n", words.c_str(), argv[i]);
  }
  return status;
}
