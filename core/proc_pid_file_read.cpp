/*
 * Reads the first unsigned number in a pid file: -1 for a NULL path or an unopenable file, 0 when
 * no number can be read.
 */
#include <cstdio>

#include "internal/holders.h"
#include "ylibc_proc.h"

int YLIBCProcPidFileRead(const char *szPath)
{
    if (szPath == nullptr)
        return -1;
    // The "e" mode opens close-on-exec, so a process forked meanwhile does not inherit the file.
    ycore::FilePtr file(fopen(szPath, "re"));
    if (!file)
        return -1;
    unsigned int pid = 0;
    if (fscanf(file.get(), "%u\n", &pid) != 1)
        return 0;
    return static_cast<int>(pid);
}
