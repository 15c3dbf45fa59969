/*
 * Records the last failure's code, source file and line in three process-wide globals, which the
 * getters return as stored.
 */
#include "ylibc_error.h"

int gLibErrCode = 0;
const char *gszLibErrFile = nullptr;
int gLibErrLine = 0;

void YLIBCErrorSet(int code, const char *szFile, int line)
{
    gLibErrCode = code;
    gszLibErrFile = szFile;
    gLibErrLine = line;
}

int YLIBCErrorGet(void)
{
    return gLibErrCode;
}

const char *YLIBCErrorGetFile(void)
{
    return gszLibErrFile;
}

int YLIBCErrorGetLine(void)
{
    return gLibErrLine;
}
