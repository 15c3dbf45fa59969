#include <sys/ioctl.h>

#include <cstring>
#include <ctime>

#include "internal/holders.h"
#include "yarv_hw.h"
#include "ylibc_error.h"

extern "C" const int32_t WeekdayShiftTable[9] = {64, 1, 2, 4, 8, 16, 32, 64, 1};

namespace {

constexpr int kWeekdayBits = 7;

// Entries past 23:59 would shift by more than a day and index past the
// weekday table; a count past 100 would read past the record.
bool ScheduleIsValid(const AUTO_POWER_ON &schedule)
{
    if (schedule.num < 0 || schedule.num > AUTO_POWER_ON_MAX)
        return false;
    if (schedule.enabled == 0)
        return true;
    for (int32_t i = 0; i < schedule.num; ++i) {
        if (schedule.sched[i].minute > 59 || schedule.sched[i].hour > 23)
            return false;
    }
    return true;
}

// Local time minus UTC at this moment, split into whole hours and the
// remaining minutes, both truncated toward zero (UTC+5:30 gives -5, -30).
// false for a zone a day or more away, which no day shift can express.
bool UtcOffsetNow(int *pHours, int *pMinutes)
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return false;
    long daylight = 0;
    if (local.tm_isdst == 1) {
        local.tm_isdst = 0;
        daylight = static_cast<long>(mktime(&local) - now);
    }
    long difference = static_cast<long>(timezone) - daylight;
    *pHours = static_cast<int>(difference / 3600);
    *pMinutes = static_cast<int>(difference % 3600 / 60);
    return *pHours > -24 && *pHours < 24;
}

void ToUtc(AUTO_POWER_ON_ENTRY *pEntry, int hourOffset, int minuteOffset)
{
    int hour = pEntry->hour;
    int minute = pEntry->minute + minuteOffset;
    if (minute < 0)
        --hour;
    else if (minute > 59)
        ++hour;
    pEntry->minute = static_cast<uint8_t>((minute + 60) % 60);
    int shiftedHour = hour + hourOffset + 24;
    int shift = shiftedHour / 24;
    pEntry->hour = static_cast<uint8_t>(shiftedHour % 24);
    uint8_t weekdays = 0;
    for (int bit = 0; bit < kWeekdayBits; ++bit) {
        if (pEntry->weekdays & (1u << bit))
            weekdays = static_cast<uint8_t>(weekdays | WeekdayShiftTable[shift + bit]);
    }
    pEntry->weekdays = weekdays;
}

} // namespace

int YARVExternalAutoPowerOnHWSet(const AUTO_POWER_ON *pSchedule)
{
    if (pSchedule == nullptr || !ScheduleIsValid(*pSchedule)) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ycore::FdHolder bios(YARVBiosOpen());
    if (bios.get() < 0)
        return -1;
    // The request may write into its record: the caller's copy stays as it is.
    AUTO_POWER_ON record;
    memcpy(&record, pSchedule, sizeof(record));
    if (pSchedule->enabled != 0) {
        int hourOffset = 0;
        int minuteOffset = 0;
        if (!UtcOffsetNow(&hourOffset, &minuteOffset))
            return -1;
        memset(&record, 0, sizeof(record));
        record.num = pSchedule->num;
        record.enabled = pSchedule->enabled;
        for (int32_t i = 0; i < pSchedule->num; ++i) {
            record.sched[i] = pSchedule->sched[i];
            ToUtc(&record.sched[i], hourOffset, minuteOffset);
        }
    }
    if (ioctl(bios.get(), YARV_BIOS_IOC_AUTO_POWER_ON, &record) < 0)
        return -1;
    // A schedule that is loaded but not switched on never powers the device on.
    int command = pSchedule->enabled != 0 ? YARV_HW_CMD_AUTO_POWER_ON_ENABLE : YARV_HW_CMD_AUTO_POWER_ON_DISABLE;
    if (YARVHWCommandSend(command, 0, nullptr) != 0)
        return -1;
    return 0;
}
