// The one way a log line gets its source file and line. __FILE__ is the
// library-relative name ("boot/boot_lock.cpp"), so a line names the file
// that holds the code. Texts go in exactly as the system writes them; the
// prefix is chosen by the macro, never typed by hand.
#ifndef YCORE_INTERNAL_YLOG_H
#define YCORE_INTERNAL_YLOG_H

#include <syslog.h>

#include "ylibc_error.h"

// "file:line text"
#define YLOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, __FILE__, __LINE__, ##__VA_ARGS__)
// "file:line text" at another priority (LOG_DEBUG, LOG_AUTH | LOG_ERR, ...)
#define YLOG_PRI(pri, fmt, ...) syslog((pri), "%s:%d " fmt, __FILE__, __LINE__, ##__VA_ARGS__)
// "function(line): text"
#define YLOG_FUNC(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
// "file(line): text"
#define YLOG_FILE(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __FILE__, __LINE__, ##__VA_ARGS__)
// "file(line)text"
#define YLOG_FILE_BARE(fmt, ...) syslog(LOG_ERR, "%s(%d)" fmt, __FILE__, __LINE__, ##__VA_ARGS__)
// "file:line(function) text"
#define YLOG_WHERE(fmt, ...) syslog(LOG_ERR, "%s:%d(%s) " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)
// "file:line function(line): text"
#define YLOG_CALL(fmt, ...) \
    syslog(LOG_ERR, "%s:%d %s(%d): " fmt, __FILE__, __LINE__, __func__, __LINE__, ##__VA_ARGS__)
// "file:line text [0x%04X file:line]": the error state a library call left
#define YLOG_ERRSTATE(fmt, ...)                                                                      \
    syslog(LOG_ERR, "%s:%d " fmt " [0x%04X %s:%d]", __FILE__, __LINE__, ##__VA_ARGS__, YLIBCErrorGet(), \
           YLIBCErrorGetFile(), YLIBCErrorGetLine())
#define YLOG_PRI_ERRSTATE(pri, fmt, ...)                                                          \
    syslog((pri), "%s:%d " fmt " [0x%04X %s:%d]", __FILE__, __LINE__, ##__VA_ARGS__, YLIBCErrorGet(), \
           YLIBCErrorGetFile(), YLIBCErrorGetLine())

// The errno text of a failed call is "%m" in the format (syslog expands it).

#endif
