// The power-on schedule on the simulated controller: local times turned into
// UTC per time zone (POSIX zone strings, so no zone files are needed), the
// record byte for byte, the switch command after it, and the refusals.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "support/bios_ops.h"
#include "testbed.h"
#include "yarv_hw.h"
#include "ylibc_error.h"

namespace {

using bed::mtd::Sim;
using hwtest::BiosRequest;
using hwtest::BiosRequests;
using hwtest::CommandRecord;

// Daylight saving all year: it starts a day before the year does and ends
// two days into the next, so no hour of the year is left standard.
constexpr const char *kAlwaysDaylightMinus5 = "AAA5BBB,0/-24,J365/48";

// The cases' standing clock: local time depends on the moment for a zone
// with daylight saving. At 02:00 UTC on January 1, a rule that started at
// "0/0" (05:00 UTC) would not have begun yet.
constexpr int64_t kNewYearNight = 1798768800; // 2027-01-01 02:00:00 UTC

struct Entry {
    int minute, hour, weekdays;
};

AUTO_POWER_ON Schedule(int32_t enabled, const std::vector<Entry> &entries)
{
    AUTO_POWER_ON s;
    memset(&s, 0, sizeof(s));
    s.num = static_cast<int32_t>(entries.size());
    s.enabled = enabled;
    for (size_t i = 0; i < entries.size(); ++i)
        s.sched[i] = {static_cast<uint8_t>(entries[i].minute), static_cast<uint8_t>(entries[i].hour),
                      static_cast<uint8_t>(entries[i].weekdays)};
    return s;
}

std::string Bytes(const AUTO_POWER_ON &s)
{
    return std::string(reinterpret_cast<const char *>(&s), sizeof(s));
}

struct Outcome {
    bed::Run run;
    std::vector<BiosRequest> requests;
};

Outcome RunIn(const char *zone, const Sim &sim, std::function<int()> body, bed::Device dev = bed::Device())
{
    dev.timeout(30);
    if (zone)
        dev.env("TZ", zone);
    sim.apply(dev);
    Outcome out;
    out.run = bed::run(dev, std::move(body));
    EXPECT_TRUE(out.run.started) << out.run.why;
    EXPECT_TRUE(out.run.exited && out.run.exit_code == 0) << out.run.err;
    out.requests = BiosRequests(bed::mtd::observe(out.run.root));
    return out;
}

Sim Controller()
{
    Sim sim = Sim::redboot();
    sim.bios().wall_clock(kNewYearNight);
    return sim;
}

void ExpectScheduleThenSwitch(const std::vector<BiosRequest> &got, size_t at, const std::string &record,
                              int32_t command, const std::string &what)
{
    ASSERT_LE(at + 2, got.size()) << what;
    EXPECT_EQ(YARV_BIOS_IOC_AUTO_POWER_ON, got[at].request) << what;
    EXPECT_EQ(record, got[at].bytes) << what;
    EXPECT_EQ(YARV_BIOS_IOC_HW_CMD, got[at + 1].request) << what;
    EXPECT_EQ(CommandRecord(command, 0), got[at + 1].bytes) << what;
}

struct Conversion {
    Entry local, utc;
};

struct ZoneCase {
    const char *zone;
    std::vector<Conversion> conversions;
};

// Every weekday bit moved one day: to the previous day (shift 0) or the next.
std::vector<Conversion> EveryWeekday(Entry local, Entry utc, int dayShift)
{
    std::vector<Conversion> out;
    for (int bit = 0; bit < 7; ++bit) {
        int moved = (bit + dayShift + 7) % 7;
        out.push_back({{local.minute, local.hour, 1 << bit}, {utc.minute, utc.hour, 1 << moved}});
    }
    return out;
}

std::vector<ZoneCase> ZoneCases()
{
    std::vector<ZoneCase> cases = {
        {"CST-8",  // UTC+8
         {{{30, 7, 0x02}, {30, 23, 0x01}},
          {{0, 16, 0x01}, {0, 8, 0x01}},
          {{0, 0, 0x7F}, {0, 16, 0x7F}},
          {{59, 7, 0x41}, {59, 23, 0x60}},
          {{0, 8, 0x41}, {0, 0, 0x41}}}},
        {"IST-5:30",
         {{{10, 0, 0x01}, {40, 18, 0x40}},
          {{0, 6, 0x40}, {30, 0, 0x40}},   // a minute borrow that stays on the day
          {{29, 5, 0x04}, {59, 23, 0x02}}, // borrow into the previous day
          {{30, 5, 0x08}, {0, 0, 0x08}},
          {{0, 0, 0x7F}, {30, 18, 0x7F}}}},
        {"NPT-5:45",
         {{{14, 0, 0x01}, {29, 18, 0x40}},
          {{45, 5, 0x10}, {0, 0, 0x10}}}},
        {"NST3:30",  // UTC-3:30
         {{{45, 23, 0x08}, {15, 3, 0x10}},  // a minute carry into the next day
          {{30, 20, 0x40}, {0, 0, 0x01}},
          {{29, 20, 0x40}, {59, 23, 0x40}},
          {{59, 23, 0x7F}, {29, 3, 0x7F}}}},
        {kAlwaysDaylightMinus5,  // UTC-4 while daylight saving lasts
         {{{0, 22, 0x40}, {0, 2, 0x01}},
          {{0, 19, 0x40}, {0, 23, 0x40}},
          {{0, 20, 0x7F}, {0, 0, 0x7F}},
          {{0, 20, 0x41}, {0, 0, 0x03}}}},
        {"HST10",
         {{{0, 14, 0x40}, {0, 0, 0x01}},
          {{59, 13, 0x20}, {59, 23, 0x20}}}},
        {"UTC0",
         {{{59, 23, 0x7F}, {59, 23, 0x7F}},
          {{0, 0, 0x01}, {0, 0, 0x01}}}},
    };
    for (const Conversion &c : EveryWeekday({0, 5, 0}, {0, 21, 0}, -1))
        cases[0].conversions.push_back(c);
    for (const Conversion &c : EveryWeekday({15, 21, 0}, {15, 1, 0}, +1))
        cases[4].conversions.push_back(c);
    return cases;
}

TEST(AutoPowerOnHWSet, EntriesReachTheDeviceInUtc)
{
    REQUIRE_BED();
    for (const ZoneCase &zone : ZoneCases()) {
        SCOPED_TRACE(zone.zone);
        std::vector<Entry> local, utc;
        for (const Conversion &c : zone.conversions) {
            local.push_back(c.local);
            utc.push_back(c.utc);
        }
        Outcome out = RunIn(zone.zone, Controller(), [&] {
            AUTO_POWER_ON schedule = Schedule(1, local);
            std::string before = Bytes(schedule);
            EXPECT_EQ(0, YARVExternalAutoPowerOnHWSet(&schedule));
            EXPECT_EQ(before, Bytes(schedule)) << "the caller's record is not changed";
            return 0;
        });
        ExpectScheduleThenSwitch(out.requests, 0, Bytes(Schedule(1, utc)), YARV_HW_CMD_AUTO_POWER_ON_ENABLE, "");
        EXPECT_EQ(2u, out.requests.size());
        for (size_t i = 0; i < local.size() && !out.requests.empty(); ++i) {
            const AUTO_POWER_ON *sent = reinterpret_cast<const AUTO_POWER_ON *>(out.requests[0].bytes.data());
            EXPECT_EQ(utc[i].minute, sent->sched[i].minute) << "entry " << i;
            EXPECT_EQ(utc[i].hour, sent->sched[i].hour) << "entry " << i;
            EXPECT_EQ(utc[i].weekdays, sent->sched[i].weekdays) << "entry " << i;
        }
        EXPECT_TRUE(out.run.syslog.empty());
    }
}

// What else the record carries: the count and switch as given, nothing
// past the count, and a disabled schedule exactly as the caller built it.
TEST(AutoPowerOnHWSet, RecordAndSwitchCommand)
{
    REQUIRE_BED();
    AUTO_POWER_ON junk;
    memset(&junk, 0x55, sizeof(junk));  // minute 85 beyond the count and when disabled
    AUTO_POWER_ON shortEnabled = junk;
    shortEnabled.num = 2;
    shortEnabled.enabled = 7;
    shortEnabled.sched[0] = {30, 7, 0x02};
    shortEnabled.sched[1] = {0, 0, 0x7F};
    AUTO_POWER_ON emptyEnabled = junk;
    emptyEnabled.num = 0;
    emptyEnabled.enabled = 1;
    AUTO_POWER_ON disabled = junk;
    disabled.num = 100;
    disabled.enabled = 0;
    AUTO_POWER_ON fullEnabled = Schedule(1, std::vector<Entry>(100, Entry{0, 8, 0x01}));
    Outcome out = RunIn("CST-8", Controller(), [&] {
        for (AUTO_POWER_ON *schedule : {&shortEnabled, &emptyEnabled, &disabled, &fullEnabled}) {
            std::string before = Bytes(*schedule);
            EXPECT_EQ(0, YARVExternalAutoPowerOnHWSet(schedule));
            EXPECT_EQ(before, Bytes(*schedule));
        }
        return 0;
    });
    AUTO_POWER_ON shortSent = Schedule(7, {{30, 23, 0x01}, {0, 16, 0x7F}});
    ASSERT_EQ(8u, out.requests.size());
    ExpectScheduleThenSwitch(out.requests, 0, Bytes(shortSent), YARV_HW_CMD_AUTO_POWER_ON_ENABLE, "num 2, enabled 7");
    ExpectScheduleThenSwitch(out.requests, 2, Bytes(Schedule(1, {})), YARV_HW_CMD_AUTO_POWER_ON_ENABLE, "num 0");
    ExpectScheduleThenSwitch(out.requests, 4, Bytes(disabled), YARV_HW_CMD_AUTO_POWER_ON_DISABLE, "disabled");
    ExpectScheduleThenSwitch(out.requests, 6, Bytes(Schedule(1, std::vector<Entry>(100, Entry{0, 0, 0x01}))),
                             YARV_HW_CMD_AUTO_POWER_ON_ENABLE, "num 100");
}

// Records the conversion cannot handle are refused before the device is
// opened; so are the ones nobody gave.
TEST(AutoPowerOnHWSet, RefusedRecords)
{
    REQUIRE_BED();
    AUTO_POWER_ON negative = Schedule(1, {});
    negative.num = -1;
    AUTO_POWER_ON tooMany = Schedule(0, {});
    tooMany.num = 101;
    AUTO_POWER_ON minute60 = Schedule(1, {{0, 1, 1}, {60, 1, 1}});
    AUTO_POWER_ON hour24 = Schedule(1, {{0, 24, 1}});
    AUTO_POWER_ON hour255 = Schedule(3, {{0, 255, 0x7F}});
    // Out of range but not in use, or not converted: taken.
    AUTO_POWER_ON pastCount = Schedule(1, {{0, 1, 1}});
    pastCount.sched[1] = {99, 99, 0x7F};
    AUTO_POWER_ON disabledOdd = Schedule(0, {{99, 99, 0x7F}});
    Outcome out = RunIn("UTC0", Controller(), [&] {
        const struct {
            const char *what;
            const AUTO_POWER_ON *schedule;
        } refused[] = {{"null", nullptr},        {"num -1", &negative},  {"num 101", &tooMany},
                       {"minute 60", &minute60}, {"hour 24", &hour24},   {"hour 255", &hour255}};
        for (const auto &c : refused) {
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(-1, YARVExternalAutoPowerOnHWSet(c.schedule)) << c.what;
            EXPECT_EQ(ERR_BAD_PARAMETER, YLIBCErrorGet()) << c.what;
            EXPECT_STREQ("external/external_auto_power_on_hw_set.cpp", YLIBCErrorGetFile()) << c.what;
        }
        EXPECT_EQ(0, YARVExternalAutoPowerOnHWSet(&pastCount));
        EXPECT_EQ(0, YARVExternalAutoPowerOnHWSet(&disabledOdd));
        return 0;
    });
    ASSERT_EQ(4u, out.requests.size()) << "only the two taken records reach the device";
    ExpectScheduleThenSwitch(out.requests, 0, Bytes(Schedule(1, {{0, 1, 1}})), YARV_HW_CMD_AUTO_POWER_ON_ENABLE,
                             "past the count");
    ExpectScheduleThenSwitch(out.requests, 2, Bytes(disabledOdd), YARV_HW_CMD_AUTO_POWER_ON_DISABLE, "disabled");
    EXPECT_TRUE(out.run.syslog.empty());
}

TEST(AutoPowerOnHWSet, DeviceFailures)
{
    REQUIRE_BED();
    const AUTO_POWER_ON schedule = Schedule(1, {{0, 8, 1}});
    auto setFails = [&schedule] {
        EXPECT_EQ(-1, YARVExternalAutoPowerOnHWSet(&schedule));
        return 0;
    };
    // The schedule refused: no switch command follows.
    Sim scheduleFails = Controller();
    scheduleFails.bios_result(YARV_BIOS_IOC_AUTO_POWER_ON, EIO);
    Outcome refused = RunIn("UTC0", scheduleFails, setFails);
    ASSERT_EQ(1u, refused.requests.size());
    EXPECT_EQ(-EIO, refused.requests[0].result);

    // Loaded but not switched on: the device would never power on.
    Sim switchFails = Controller();
    switchFails.bios_result(YARV_BIOS_IOC_HW_CMD, EIO);
    Outcome unswitched = RunIn("UTC0", switchFails, setFails);
    ASSERT_EQ(2u, unswitched.requests.size());
    EXPECT_EQ(-EIO, unswitched.requests[1].result);

    Outcome noDevice = RunIn("UTC0", Sim::redboot(), setFails);
    EXPECT_TRUE(noDevice.requests.empty());

    // A zone a day or more away from UTC: no day shift can express it.
    for (const char *zone : {"XXX24", "XXX-24:30"}) {
        Outcome farAway = RunIn(zone, Controller(), setFails);
        EXPECT_TRUE(farAway.requests.empty()) << zone;
    }
}

// On a serial model the schedule still goes through the device; the switch
// goes over the line.
TEST(AutoPowerOnHWSet, SerialModelSwitchesOverTheLine)
{
    REQUIRE_BED();
    Sim sim = Controller();
    sim.serial();
    bed::Device dev;
    dev.file("/etc.defaults/yarvinfo.conf", hwtest::kSerialModelConf);
    const AUTO_POWER_ON enabled = Schedule(1, {{30, 7, 0x02}});
    const AUTO_POWER_ON disabled = Schedule(0, {{30, 7, 0x02}});
    std::string line;
    Outcome out = RunIn(
        "CST-8", sim,
        [&] {
            EXPECT_EQ(0, YARVExternalAutoPowerOnHWSet(&enabled));
            EXPECT_EQ("s", sim.serial_output());
            EXPECT_EQ(0, YARVExternalAutoPowerOnHWSet(&disabled));
            EXPECT_EQ("r", sim.serial_output());
            return 0;
        },
        dev);
    ASSERT_EQ(2u, out.requests.size());
    EXPECT_EQ(Bytes(Schedule(1, {{30, 23, 0x01}})), out.requests[0].bytes);
    EXPECT_EQ(Bytes(disabled), out.requests[1].bytes);
}

} // namespace
