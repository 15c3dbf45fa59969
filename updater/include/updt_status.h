/* What the updater tells the rest of the system while it runs: the
 * progress record, the message file and the update log; and the runner of
 * shell command lines. */
#ifndef UPDT_STATUS_H
#define UPDT_STATUS_H

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_LOG_PATH "/var/log/yarvupdate.log"

/* The message file's one key and its line, for YLIBCFileSetKeyValue: the
 * text goes between the quotes unchanged and must hold no newline. */
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_LINE_FORMAT "%s=\"%s\"\n"

/* The record's filler: six blanks after the second colon, so a shorter
 * record written over a longer one leaves only blanks behind. */
#define UPDT_PROGRESS_FORMAT "%c:%d:      "

/* Stage letters of the progress record. */
#define UPDT_STAGE_ANALYSIS 'A'
#define UPDT_STAGE_FLASH 'P'
#define UPDT_STAGE_SYSTEM_FILES 'C'
#define UPDT_STAGE_END 'R'
#define UPDT_STAGE_END_S 'S'

/* Results of UPDTWriteFileLocked. */
#define UPDT_WRITE_OK 0
#define UPDT_WRITE_OPEN_FAILED (-1)
#define UPDT_WRITE_LOCK_BUSY (-2)
#define UPDT_WRITE_FAILED (-3)

/* Lock tries of a waiting writer: one, then this many retries this far
 * apart. */
#define UPDT_LOCK_RETRIES 20
#define UPDT_LOCK_RETRY_USEC 337

/* The size of each of UPDTGetFileCksum's two buffers. */
#define UPDT_CKSUM_WORD_SIZE 16

/* Runs a shell command line: 0 only when it ran and exited with status 0;
 * -1 otherwise (also when killed by a signal), logged. */
int UPDTExecute(const char *szCmd);

/* The CRC and byte count that /usr/bin/cksum prints for szFile, as decimal
 * words, into two buffers of UPDT_CKSUM_WORD_SIZE bytes. 0 when the tool
 * was started, even when a word was missing: that buffer keeps what it
 * held. -1 when it cannot be started. */
int UPDTGetFileCksum(const char *szFile, char *szCksum, char *szSize);

/* Appends "<local time>\t<text>" to the update log. */
void UPDTLogWrite(const char *szText);

/* Writes szText over the start of szPath, never truncating it, under an
 * exclusive flock; fWait allows the retries. UPDT_WRITE_* results. */
int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait);

/* One progress record; values of 100 and above are written as 100. */
int UPDTSetProgress(char stage, int value);

/* szKey="szText" (no newline) over the start of the message file. */
int UPDTSetMessage(const char *szKey, const char *szText);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

#endif
