/* checksum.yarv: one line per file of a directory with the file's CRC and
 * size as the cksum tool prints them, its name, and a four-byte sample
 * ("crc size name sample sum"); an optional totals line
 * "#Yarvcksum sizes samples sums" ends it.
 *
 * The sampler and the verifier log nothing and leave the error state
 * alone: they return 0 or one of the codes below. Only
 * YARVBootVerifyPatch logs. One verification at a time: every one writes
 * the reference line of the file it examines into /tmp/cksum.tmp. */
#ifndef UPDT_CKSUM_H
#define UPDT_CKSUM_H

#include <stdint.h>

#include "ylibc_error.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define CKSUM_FILE_NAME "checksum.yarv"
#define CKSUM_TMP_FILE "/tmp/cksum.tmp"
#define CKSUM_TOOL "/usr/bin/cksum"

/* The module's codes; 0x0900 (ERR_OPEN_FAILED), 0x0B00 (ERR_WRITE_FAILED),
 * 0x2700 (ERR_STAT_FAILED) and 0x8100 (ERR_SYSCALL) as in ylibc_error.h. */
#define CKSUM_ERR_SHORT_READ 0x0A00 /* fewer sample bytes than asked */
#define CKSUM_ERR_SEEK       0x2600 /* the seek to the sample failed */
#define CKSUM_ERR_PARAMETER  0x3100 /* no directory; a file of 2 GiB or more */
#define CKSUM_ERR_OFFSET     0x3200 /* a recorded sample gives a negative position */
#define CKSUM_ERR_MISMATCH   0x3800 /* format, value or totals differ; nothing verified */

/* Fixed samples (size 0) of the files that are not read. */
#define CKSUM_BLOCK_DEVICE_POS 117
#define CKSUM_BLOCK_DEVICE_SUM 2552
#define CKSUM_CHAR_DEVICE_POS  130
#define CKSUM_CHAR_DEVICE_SUM  1814
#define CKSUM_FIFO_POS         51
#define CKSUM_FIFO_SUM         1824
#define CKSUM_EMPTY_POS        0
#define CKSUM_EMPTY_SUM        2767

/* The four-byte sample of szPath. *pOffset in: negative for a random
 * position, else a line's sample (position plus size); out: the position
 * read. A link is not read: its sum is its position. 0 with the three
 * outputs set, or 0x2700, 0x3100, 0x3200, 0x0900, 0x2600, 0x0A00 with
 * them untouched. A file of 2 GiB or more is refused (0x3100): its
 * sample would not fit the line's 32-bit numbers. */
int CksumSampleGet(const char *szPath, int32_t *pOffset, int32_t *pSum, int32_t *pSize);

/* Verifies every file that szDir/checksum.yarv lists. With fStrict the
 * totals line is required. 0 or a code above. */
int CksumFileVerify(const char *szDir, int32_t fStrict);

/* Whether /tmp/cksum.tmp begins with the words szCrc and szSize, as text:
 * 0, 0x0900 (cannot be opened) or 0x3800. */
int CksumTmpCompare(const char *szCrc, const char *szSize);

/* 0x3100 for a NULL or empty szDir, else CksumFileVerify(szDir, 0). */
int YARVCksumVerify(const char *szDir);

/* 0 when szDir verifies; -1 after logging the failure. */
int YARVBootVerifyPatch(const char *szDir);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
