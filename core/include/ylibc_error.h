/* Process-wide error state of the core library, its codes, the update log
 * appender and the read/write/fgets wrappers that retry on EINTR. */
#ifndef YLIBC_ERROR_H
#define YLIBC_ERROR_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Codes: 16 bits, low byte 0, the high byte names the kind of failure. */
#define ERR_BUFFER_TOO_SMALL 0x0100
#define ERR_OUT_OF_MEMORY    0x0200
#define ERR_FILE_NOT_FOUND   0x0700
#define ERR_ALREADY_EXISTS   0x0800
#define ERR_OPEN_FAILED      0x0900
#define ERR_WRITE_FAILED     0x0B00
#define ERR_BAD_PARAMETER    0x0D00
#define ERR_KEY_NOT_FOUND    0x2000
#define ERR_STAT_FAILED      0x2700
#define ERR_RENAME_FAILED    0x2800
#define ERR_FAILED           0x2A00
#define ERR_MKDIR_FAILED     0x3C00
#define ERR_JSON_VALUE       0x4000
#define ERR_UNICODE          0x8000
#define ERR_SYSCALL          0x8100
#define ERR_FORK_FAILED      0x9700
#define ERR_NOT_DIRECTORY    0xA100
#define ERR_OUTPUT_TOO_LONG  0xBF00
#define ERR_NO_SUCH_STREAM   0xE300

/* The last recorded failure. Zero/NULL until the first one; never cleared,
 * so it means something only right after a call that reported failure. */
extern int gLibErrCode;
extern const char *gszLibErrFile;
extern int gLibErrLine;

/* szFile is stored, not copied: pass a literal (__FILE__). */
void YLIBCErrorSet(int code, const char *szFile, int line);
int YLIBCErrorGet(void);
const char *YLIBCErrorGetFile(void);
int YLIBCErrorGetLine(void);

/* Records a failure with the caller's own source file and line. */
#define YLIBC_ERROR_SET(code) YLIBCErrorSet((code), __FILE__, __LINE__)

/* Appends szText and a newline to szPath (created when missing). 0 or -1. */
int YLIBCErrorLogSet(const char *szPath, const char *szText);

/* Up to three attempts while the call fails with EINTR; the caller's errno
 * is restored on return. A short transfer is returned as it is. */
ssize_t YLIBCProcRead(int fd, void *pBuf, size_t cbBuf);
ssize_t YLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf);
char *YLIBCProcFgets(char *szBuf, int cbBuf, FILE *pFile);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
