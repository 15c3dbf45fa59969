/* The hardware controller: /dev/yarvbios, its hardware commands and the
 * weekly automatic power-on schedule. Models whose yarvinfo.conf says
 * supportuart2="yes" take hardware commands as one to three bytes on
 * /dev/ttyS1 instead; the schedule always goes through the device. Every
 * call opens the device or the port and closes it again. */
#ifndef YARV_HW_H
#define YARV_HW_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include "ylibc_layout.h"

#include "ylibc_export.h"

#ifdef __cplusplus
extern "C" {
#endif
YLIBC_API_BEGIN

#define YARV_BIOS_DEVICE "/dev/yarvbios"
#define YARV_UART2_DEVICE "/dev/ttyS1"

#define HW_CMD_DATA_SIZE 128
#define AUTO_POWER_ON_MAX 100

/* One hardware command. data holds at most 127 bytes and always ends with
 * a NUL; len is the caller's length, also when it is larger. */
typedef struct {
    int32_t cmd;
    int32_t len;
    char data[HW_CMD_DATA_SIZE];
} HW_CMD;

/* One power-on time: minute 0-59, hour 0-23, weekdays bits 0-6 (bit 6's
 * next day is bit 0's). */
typedef struct {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekdays;
} AUTO_POWER_ON_ENTRY;

/* The schedule: the first num entries are in use; enabled 0 switches the
 * automatic power-on off, any other value on. */
typedef struct {
    int32_t num;
    int32_t enabled;
    AUTO_POWER_ON_ENTRY sched[AUTO_POWER_ON_MAX];
} AUTO_POWER_ON;

/* The controller's clock as its request reads it: seconds, minutes, hours
 * as binary numbers, then four bytes not used here. */
typedef struct {
    uint8_t sec;
    uint8_t min;
    uint8_t hour;
    uint8_t rest[4];
} YARV_BIOS_CLOCK;

/* The driver's requests (type 'K', read-write). */
#define YARV_BIOS_IOC_HW_CMD 0xC0884B01u        /* HW_CMD, number 1 */
#define YARV_BIOS_IOC_AUTO_POWER_ON 0xC1344B13u /* AUTO_POWER_ON, number 19 */
#define YARV_BIOS_IOC_GET_TIME 0xC0074B05u      /* YARV_BIOS_CLOCK, number 5 */

/* The commands that follow a schedule: switch the power-on on, or off. */
#define YARV_HW_CMD_AUTO_POWER_ON_ENABLE 0x5700
#define YARV_HW_CMD_AUTO_POWER_ON_DISABLE 0x5701

/* For a day shift s (0 the day before, 1 the same day, 2 the day after),
 * entry s + i is the mask bit that weekday bit i becomes. */
extern const int32_t WeekdayShiftTable[9];

/* /dev/yarvbios opened read-write and close-on-exec: the descriptor, or -1
 * (errno set). */
int YARVBiosOpen(void);
/* 0 when the command was sent, else -1. A negative len, or NULL data with
 * a len other than 0, sends nothing. Over the serial port len and data are
 * not used; one written byte counts as sent. */
int YARVHWCommandSend(int cmd, int len, const char *szData);
/* Hands the schedule, turned from local time into UTC when it is enabled,
 * to the controller and switches the power-on accordingly. 0, or -1 when
 * the schedule or the switch command could not be given; a NULL record, a
 * num outside 0-100 or (enabled) an entry in use past 23:59 records
 * 0x0D00 and opens nothing. The caller's record is not changed. */
int YARVExternalAutoPowerOnHWSet(const AUTO_POWER_ON *pSchedule);

YLIBC_API_END
#ifdef __cplusplus
}
#endif

/* The records are the driver's: their layout is fixed. */
YLIBC_LAYOUT_ASSERT(sizeof(HW_CMD) == 136, "HW_CMD is 136 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(HW_CMD, len) == 4, "HW_CMD.len");
YLIBC_LAYOUT_ASSERT(offsetof(HW_CMD, data) == 8, "HW_CMD.data");
YLIBC_LAYOUT_ASSERT(sizeof(AUTO_POWER_ON_ENTRY) == 3, "a schedule entry is 3 bytes");
YLIBC_LAYOUT_ASSERT(sizeof(AUTO_POWER_ON) == 308, "AUTO_POWER_ON is 308 bytes");
YLIBC_LAYOUT_ASSERT(offsetof(AUTO_POWER_ON, enabled) == 4, "AUTO_POWER_ON.enabled");
YLIBC_LAYOUT_ASSERT(offsetof(AUTO_POWER_ON, sched) == 8, "AUTO_POWER_ON.sched");
YLIBC_LAYOUT_ASSERT(sizeof(YARV_BIOS_CLOCK) == 7, "the clock record is 7 bytes");
YLIBC_LAYOUT_ASSERT(YARV_BIOS_IOC_HW_CMD == _IOWR('K', 1, HW_CMD), "hardware command request number");
YLIBC_LAYOUT_ASSERT(YARV_BIOS_IOC_AUTO_POWER_ON == _IOWR('K', 19, AUTO_POWER_ON), "schedule request number");
YLIBC_LAYOUT_ASSERT(YARV_BIOS_IOC_GET_TIME == _IOWR('K', 5, YARV_BIOS_CLOCK), "clock request number");

#endif
