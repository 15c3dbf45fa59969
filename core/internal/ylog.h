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
#define YLOG_CALL(fmt, ...) syslog(LOG_ERR, "%s:%d %s(%d): " fmt, __FILE__, __LINE__, __func__, __LINE__, ##__VA_ARGS__)
// "function: text", no source line
#define YLOG_ROUTINE(fmt, ...) syslog(LOG_ERR, "%s: " fmt, __func__, ##__VA_ARGS__)
// "text" alone: the lines that carry no place of their own
#define YLOG_TEXT(fmt, ...) syslog(LOG_ERR, fmt, ##__VA_ARGS__)
#define YLOG_TEXT_PRI(pri, fmt, ...) syslog((pri), fmt, ##__VA_ARGS__)

// A helper that logs for the routine that called it names that routine
// (szRoutine) where the prefix has a routine's name; file and line stay the
// helper's own.
#define YLOG_ROUTINE_AS(szRoutine, fmt, ...) syslog(LOG_ERR, "%s: " fmt, (szRoutine), ##__VA_ARGS__)
#define YLOG_FUNC_AS(szRoutine, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, (szRoutine), __LINE__, ##__VA_ARGS__)
#define YLOG_WHERE_AS(szRoutine, fmt, ...)                                                                             \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, __FILE__, __LINE__, (szRoutine), ##__VA_ARGS__)

// A caller's routine and line, taken where the caller stands, for a helper
// whose line must name the call ("routine(line): text").
struct YLogSite {
    const char *szRoutine;
    int line;
};
#define YLOG_SITE (YLogSite{__func__, __LINE__})
#define YLOG_FUNC_AT(site, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, (site).szRoutine, (site).line, ##__VA_ARGS__)

// "file:line text [0x%04X file:line]": the error state a library call left
#define YLOG_ERRSTATE(fmt, ...) YLOG_PRI_ERRSTATE(LOG_ERR, fmt, ##__VA_ARGS__)
#define YLOG_PRI_ERRSTATE(pri, fmt, ...)                                                                               \
    syslog((pri), "%s:%d " fmt " [0x%04X %s:%d]", __FILE__, __LINE__, ##__VA_ARGS__,                                   \
           static_cast<unsigned>(YLIBCErrorGet()), YLIBCErrorGetFile() != nullptr ? YLIBCErrorGetFile() : "",          \
           YLIBCErrorGetLine())

// The errno text of a failed call is "%m" in the format (syslog expands it).

#endif
