/* key=value settings files (one value per key, '#' or ';' comments, blanks
 * and one pair of double quotes trimmed) and small file tests. */
#ifndef YLIBC_FILE_H
#define YLIBC_FILE_H

#include "ylibc_list.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

/* Flag of YLIBCFileGetKeyValue: the last matching line decides. */
#define YLIBC_FILE_KEY_LAST_MATCH 1

/* Value's length + 1; 0 when the key is absent or has no value; -1 on
 * failure. (NULL, 0) asks only for the length. The buffer changes only
 * when the value fits. */
int YLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf,
                         int flags);

/* Sets one key by rewriting the file through a temporary file and rename;
 * szFormat takes key and value ("%s=%s\n" when NULL). 1, or -1. */
int YLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);

/* 1 when the key's value equals szText ignoring case, 0 when not or on
 * failure, defaultValue when the key is absent. */
int YLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szText,
                           int defaultValue);

/* 1 when the line's key field matches szKey. Writes into szLine: pass a
 * copy. */
int YLIBCFileLineKeyMatch(char *szLine, const char *szKey);

/* Next non-empty field of *pszPos split at any of szDelim, or NULL. */
char *YLIBCStrSep(char **pszPos, const char *szDelim);

/* Trims blanks and one pair of double quotes, in place when szTarget is
 * NULL or szSource. The result's length, or -1. */
int YLIBCStringTrimSpace(char *szSource, char *szTarget);

/* The flag word of YLIBCFileLineMatch and YLIBCFileEnumDir. Without
 * MATCH_PREFIX and MATCH_SUFFIX the pattern may stand anywhere (PREFIX wins
 * over SUFFIX); without ENUM_DIRS and ENUM_FILES both kinds are listed. */
#define MATCH_PREFIX           0x2
#define MATCH_SUFFIX           0x4   /* up to the text's last newline */
#define ENUM_DIRS              0x40
#define ENUM_FILES             0x80
#define MATCH_CASE_INSENSITIVE 0x400 /* compares the upper-case forms */

/* Appends the names of szDir's directories and regular files (links
 * followed), in directory order, matching szPattern when it is not NULL.
 * The list's item count afterwards, or -1. */
int YLIBCFileEnumDir(const char *szDir, const char *szPattern, YLIBC_STRLIST **ppList, int flags);

/* 1 when szText matches szPattern, else 0 (also on failure). A text that
 * starts with '#' or ';' never matches. */
int YLIBCFileLineMatch(const char *szText, const char *szPattern, int flags);

int YLIBCFileIsRegular(const char *szPath);
int YLIBCFileTouch(const char *szPath);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
