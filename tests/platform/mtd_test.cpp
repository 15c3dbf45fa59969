// The MTD routines on the simulated flash of the RedBoot models (mtd0 to
// mtd5, the FIS directory on mtd5), inside the bed. Every call goes through
// Checked(): whatever the path, the routine must close what it opened and
// leave the core library's error state as it was.
#include <dirent.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "testbed.h"
#include "yarv_mtd.h"
#include "ylibc_error.h"

namespace {

using bed::mtd::Sim;

constexpr const char *kFisDev = "/dev/mtd5";
// This is the flash address of mtd0. Entries places entry i at kBase + i * 0x20000.
constexpr uint32_t kBase = bed::mtd::kRedbootFlashBase;

// Every /proc/self/fd entry is counted, including ".", ".." and the directory's own descriptor.
// These add the same amount to both counts Checked compares, so only a change made by the call
// shows.
int OpenDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

int Checked(const std::function<int()> &call)
{
    // The syslog connection, opened by the first message, is not a leak.
    openlog(nullptr, LOG_NDELAY, 0);
    // A sentinel error set before the call must survive it untouched. Any path of the routine that
    // sets the library's error state therefore fails the test.
    YLIBCErrorSet(0x7700, "sentinel.cpp", 77);
    // The count is taken after openlog and the sentinel, so neither is charged to the call.
    int fds = OpenDescriptors();
    int rc = call();
    EXPECT_EQ(fds, OpenDescriptors()) << "descriptor left open";
    EXPECT_EQ(0x7700, YLIBCErrorGet());
    EXPECT_STREQ("sentinel.cpp", YLIBCErrorGetFile());
    EXPECT_EQ(77, YLIBCErrorGetLine());
    return rc;
}

// Outcome holds the run and the flash as the simulation saw it afterwards. Tests can then check
// the log together with each device's content and requests.
struct Outcome {
    bed::Run run;
    bed::mtd::Observed flash;
};

// Unlike Checked, this wraps a whole body. The run must start and exit 0, and it must leave a
// flash state that can be read back.
Outcome RunOn(const Sim &sim, std::function<int()> body)
{
    bed::Device dev;
    dev.timeout(30);
    sim.apply(dev);
    Outcome out;
    out.run = bed::run(dev, std::move(body));
    EXPECT_TRUE(out.run.started) << out.run.why;
    EXPECT_TRUE(out.run.exited && out.run.exit_code == 0) << out.run.err;
    out.flash = bed::mtd::observe(out.run.root);
    EXPECT_TRUE(out.flash.ok);
    return out;
}

// Every line must be at LOG_ERR. The texts come back unchanged, so unprefixed messages can be
// compared whole, trailing newline included.
std::vector<std::string> ErrLines(const bed::Run &run)
{
    std::vector<std::string> lines;
    for (const bed::LogLine &line : run.syslog) {
        EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        lines.push_back(line.text);
    }
    return lines;
}

// "%s(%d): " lines of that routine: the name, a line number, the text.
int LinesBy(const bed::Run &run, const std::string &routine, const std::string &text)
{
    int count = 0;
    for (const std::string &line : ErrLines(run)) {
        // The name must be followed directly by "(", so lines of YARVMTDErasePartitionRange never
        // count for YARVMTDErasePartition.
        if (line.compare(0, routine.size() + 1, routine + "(") != 0)
            continue;
        size_t close = line.find("): ", routine.size() + 1);
        // Something must stand between the brackets, and the rest must equal text exactly.
        // "YARVMTDILock(12): parameter error" counts; "YARVMTDILock(): parameter error" does not.
        if (close != std::string::npos && close > routine.size() + 1 && line.substr(close + 3) == text)
            ++count;
    }
    return count;
}

bool LoggedBy(const bed::Run &run, const std::string &routine, const std::string &text)
{
    return LinesBy(run, routine, text) > 0;
}

// Entry i gets flash_base kBase + i * 0x20000, size 0x20000 and data_length 0x1000 + i * 0x20000.
// Entry 2 thus has kBase + 0x40000 and 0x41000, the values the first test checks.
std::string Entries(const std::vector<std::string> &names)
{
    std::vector<bed::mtd::FisEntry> entries;
    uint32_t at = 0;
    for (const std::string &name : names) {
        bed::mtd::FisEntry e;
        e.name = name;
        e.flash_base = kBase + at;
        e.size = 0x20000;
        e.data_length = 0x1000 + at;
        e.mem_base = 0x8000;
        e.entry_point = 0x8040;
        entries.push_back(e);
        at += 0x20000;
    }
    return bed::mtd::fis_directory(entries);
}

// Entries lays these names out in this order, so index 2 is rd.gz, the entry the tests inspect.
const std::vector<std::string> kSix = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

// ---------------------------------------------------------------- FIS directory

TEST(MtdFisDirectory, SizeQueryThenReadOfSixEntries)
{
    REQUIRE_BED();
    const std::string dir = Entries(kSix);
    Outcome o = RunOn(Sim::redboot().put_dev(5, dir), [dir] {
        int32_t cb = -1;
        // A null buffer of size 0 asks only for the size. Six entries of 256 bytes give a cb of
        // 1536 and a result of 6.
        EXPECT_EQ(6, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 0, &cb); }));
        EXPECT_EQ(1536, cb);

        std::vector<FIS_DIR_ENTRY> entries(6);
        int32_t cbRead = -1;
        // The size just returned is passed back as the buffer size, and cbRead reports the bytes
        // copied.
        EXPECT_EQ(6, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, entries.data(), cb, &cbRead); }));
        EXPECT_EQ(1536, cbRead);
        // The entries as the flash holds them, the terminator left out.
        EXPECT_EQ(0, memcmp(entries.data(), dir.data(), 1536));
        EXPECT_STREQ("rd.gz", entries[2].name);
        EXPECT_EQ(kBase + 0x40000, entries[2].flash_base);
        EXPECT_EQ(0x20000u, entries[2].size);
        EXPECT_EQ(0x41000u, entries[2].data_length);
        return 0;
    });
    EXPECT_TRUE(o.run.syslog.empty()) << o.run.syslog.front().text;
}

TEST(MtdFisDirectory, BufferOneByteShortFailsAtTheSixthEntryWithFiveCopied)
{
    REQUIRE_BED();
    const std::string dir = Entries(kSix);
    Outcome o = RunOn(Sim::redboot().put_dev(5, dir), [dir] {
        // 1535 bytes hold five entries (1280 bytes) but not the sixth. The call fails, cb keeps
        // its -7, and the last 256 bytes stay 0xAA.
        std::vector<unsigned char> buf(1536, 0xAA);
        int32_t cb = -7;
        EXPECT_EQ(-1, Checked([&] {
                      return YARVMTDGetPartitionInfo(kFisDev, reinterpret_cast<FIS_DIR_ENTRY *>(buf.data()), 1535,
                                                     &cb);
                  }));
        EXPECT_EQ(-7, cb);
        EXPECT_EQ(0, memcmp(buf.data(), dir.data(), 1280));
        EXPECT_EQ(std::vector<unsigned char>(256, 0xAA), std::vector<unsigned char>(buf.begin() + 1280, buf.end()));
        return 0;
    });
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDGetPartitionInfo", "not enough memory"));
}

TEST(MtdFisDirectory, EmptyDirectoryHasNoEntries)
{
    REQUIRE_BED();
    // 256 bytes of 0xFF on mtd5 yield no entries: the size query gives result 0 and cb 0. Even a
    // one-byte buffer is then accepted and left untouched, as entry.name[0] still being 0x55
    // shows.
    Outcome o = RunOn(Sim::redboot().put_dev(5, std::string(256, '\xff')), [] {
        int32_t cb = -1;
        EXPECT_EQ(0, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 0, &cb); }));
        EXPECT_EQ(0, cb);
        FIS_DIR_ENTRY entry;
        memset(&entry, 0x55, sizeof(entry));
        cb = -1;
        EXPECT_EQ(0, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, &entry, 1, &cb); }));
        EXPECT_EQ(0, cb);
        EXPECT_EQ(0x55, static_cast<unsigned char>(entry.name[0]));
        return 0;
    });
    EXPECT_TRUE(o.run.syslog.empty());
}

// A directory with no terminator: the names fill their 16 bytes, nothing
// ends it but the device, and the read that finds the end fails the call.
TEST(MtdFisDirectory, NoTerminatorFailsAtTheEndOfTheDevice)
{
    REQUIRE_BED();
    // 0x20000 bytes of 'N' are 512 entries' worth. The size query and the read into a 512-entry
    // buffer both fail, each logging one line. By then the read has already copied the last entry,
    // whose name byte 15 is 'N'.
    Outcome o = RunOn(Sim::redboot().put_dev(5, std::string(0x20000, 'N')), [] {
        int32_t cb = -7;
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 0, &cb); }));
        std::vector<FIS_DIR_ENTRY> entries(0x20000 / 256);
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, entries.data(), 0x20000, &cb); }));
        EXPECT_EQ(-7, cb);
        EXPECT_EQ('N', entries.back().name[15]);
        return 0;
    });
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDGetPartitionInfo", "failed to read from /dev/mtd5(errno = 0)"));
    EXPECT_EQ(2u, ErrLines(o.run).size());
}

// The log names the failed read's own errno, not the caller's that the
// retrying read gives back; interruptions are retried up to three times.
TEST(MtdFisDirectory, ReadFaults)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, int>> faults;  // nth read of mtd5, errno
        int expected;
        const char *message;
    } const cases[] = {
        {"io error on the third entry", {{3, EIO}}, -1, "failed to read from /dev/mtd5(errno = 5)"},
        {"interrupted twice", {{1, EINTR}, {2, EINTR}}, 6, nullptr},
        {"interrupted three times", {{1, EINTR}, {2, EINTR}, {3, EINTR}}, -1,
         "failed to read from /dev/mtd5(errno = 4)"},
    };
    // The cases cover both sides of the retry limit. Two interruptions are absorbed by the
    // retries, and the call returns 6 with no log. A third exhausts them, and the call fails
    // logging errno 4, EINTR.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim = Sim::redboot().put_dev(5, Entries(kSix));
        for (const auto &f : c.faults)
            sim.fail(5, "read", f.first, f.second);
        Outcome o = RunOn(sim, [&c] {
            int32_t cb = -7;
            // errno is set to ENOTTY first, so a logged errno of 5 or 4 can only come from the
            // failed read itself.
            errno = ENOTTY;
            EXPECT_EQ(c.expected, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 0, &cb); }));
            // A failed call leaves cb at -7, and a successful one sets it to 1536.
            EXPECT_EQ(c.expected < 0 ? -7 : 1536, cb);
            return 0;
        });
        if (c.message) {
            EXPECT_TRUE(LoggedBy(o.run, "YARVMTDGetPartitionInfo", c.message));
        } else {
            EXPECT_TRUE(o.run.syslog.empty());
        }
    }
}

// Bad arguments are refused before the device is opened: the device is
// missing, and no open failure is logged.
TEST(MtdFisDirectory, BadArgumentsAreRefusedBeforeTheOpen)
{
    REQUIRE_BED();
    // mtd5 is missing, so any call that reached the open would log errno 2. Each of the five bad
    // calls logs only "parameter error", which makes six lines in all.
    Outcome o = RunOn(Sim::redboot().missing(5), [] {
        FIS_DIR_ENTRY entry;
        int32_t cb = -7;
        // The calls refused in turn are a buffer with size 0, a negative size, a null buffer with
        // a size, a null cb pointer and a null path.
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, &entry, 0, &cb); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, &entry, -256, &cb); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 256, &cb); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 0, nullptr); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(nullptr, nullptr, 0, &cb); }));
        EXPECT_EQ(-7, cb);
        // The device itself: the one call that gets as far as the open.
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetPartitionInfo(kFisDev, nullptr, 0, &cb); }));
        return 0;
    });
    EXPECT_EQ(6u, ErrLines(o.run).size());
    EXPECT_EQ(5, LinesBy(o.run, "YARVMTDGetPartitionInfo", "parameter error"));
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDGetPartitionInfo", "fail to open mtd device, errno = 2"));
}

// ---------------------------------------------------------------- device information

TEST(MtdDeviceInfo, FillsTheRecordAndZeroesAllOfALargerBuffer)
{
    REQUIRE_BED();
    Outcome o = RunOn(Sim::redboot(), [] {
        // The buffer is larger than the record. The test reads the record from its first 32 bytes
        // and expects the other 32 zeroed, not left at 0xAA.
        unsigned char buf[64];
        memset(buf, 0xAA, sizeof(buf));
        EXPECT_EQ(0, Checked([&] { return YARVMTDGetDeviceInfo("/dev/mtd1", buf, sizeof(buf)); }));
        mtd_info_user info;
        memcpy(&info, buf, sizeof(info));
        EXPECT_EQ(0x200000u, info.size);
        EXPECT_EQ(0x20000u, info.erasesize);
        EXPECT_EQ(std::vector<unsigned char>(32, 0), std::vector<unsigned char>(buf + 32, buf + 64));
        return 0;
    });
    EXPECT_TRUE(o.run.syslog.empty());
    EXPECT_EQ(1u, o.flash.calls("mtd1", "MEMGETINFO"));
}

TEST(MtdDeviceInfo, Failures)
{
    REQUIRE_BED();
    // mtd2 is missing, and the first MEMGETINFO on mtd1 fails with EIO. The last call below gets
    // that errno 5, so the 31-byte call before it was refused without reaching the request.
    Outcome o = RunOn(Sim::redboot().missing(2).fail(1, "MEMGETINFO", 1, EIO), [] {
        // This is one byte short of the 32 the record takes, and the buffer must come back
        // untouched.
        unsigned char buf[31];
        memset(buf, 0xAA, sizeof(buf));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetDeviceInfo("/dev/mtd1", buf, sizeof(buf)); }));
        EXPECT_EQ(std::vector<unsigned char>(31, 0xAA), std::vector<unsigned char>(buf, buf + 31));
        mtd_info_user info;
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetDeviceInfo(nullptr, &info, sizeof(info)); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetDeviceInfo("/dev/mtd1", nullptr, sizeof(info)); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetDeviceInfo("/dev/mtd2", &info, sizeof(info)); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDGetDeviceInfo("/dev/mtd1", &info, sizeof(info)); }));
        return 0;
    });
    // The five lines are three parameter errors (the short buffer, the null path, the null
    // buffer), the open failure and the request failure.
    EXPECT_EQ(5u, ErrLines(o.run).size());
    EXPECT_EQ(3, LinesBy(o.run, "YARVMTDGetDeviceInfo", "parameter error"));
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDGetDeviceInfo", "fail to open mtd device, errno = 2"));
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDGetDeviceInfo", "fail to get mtd size, errno = 5"));
}

// ---------------------------------------------------------------- erase

TEST(MtdErase, WholeDeviceAndNothingElse)
{
    REQUIRE_BED();
    // unlocked() is what lets the erase succeed. LockedDeviceIsNotErased uses the same device
    // without it.
    Outcome o = RunOn(Sim::redboot().unlocked().put_dev(3, "vendor data").put_dev(4, "config"),
                      [] { return Checked([] { return YARVMTDErasePartition("/dev/mtd3"); }); });
    // All 0x20000 bytes of mtd3 must read 0xFF afterwards while mtd4 keeps its data. So the erase
    // covered the whole device and nothing beyond it.
    EXPECT_EQ(std::string(0x20000, '\xff'), o.flash.device(3));
    EXPECT_EQ("config", o.flash.device(4).substr(0, 6));
    std::vector<bed::mtd::Op> erases = o.flash.ops_of("mtd3", "MEMERASE");
    ASSERT_EQ(1u, erases.size());
    // The erase is one MEMERASE from offset 0 with the device's full length.
    EXPECT_EQ((std::vector<std::string>{"0x0", "0x20000"}), erases[0].args);
    EXPECT_TRUE(o.run.syslog.empty());
}

// mtd0 is 0x40000 bytes, two erase blocks.
TEST(MtdErase, RangeMustLieInsideTheDevice)
{
    REQUIRE_BED();
    // Only a zero length is refused before MEMGETINFO. Every other range is checked against the
    // size that request returns.
    struct Case {
        uint32_t start, length;
        bool erased;
        bool opened;  // refused only after the size query
    } const cases[] = {
        {0x20000, 0x20000, true, true},      // up to the edge
        {0, 0x20000, true, true},            // inside
        {0, 0x40000, true, true},            // all of it
        {0x40000, 0x20000, false, true},     // starts at the end
        {0x20000, 0x20001, false, true},     // one byte past the end
        {0, 0x40001, false, true},           // longer than the device
        {0x20000, 0xFFFFFFFFu, false, true}, // start + length passes 2^32
        {0x20000, 0, false, false},          // nothing to erase
    };
    const std::string content(0x40000, 'R');
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start << " length 0x" << c.length);
        Outcome o = RunOn(Sim::redboot().unlocked().put_dev(0, content), [c] {
            EXPECT_EQ(c.erased ? 0 : -1,
                      Checked([c] { return YARVMTDErasePartitionRange("/dev/mtd0", c.start, c.length); }));
            return 0;
        });
        // The expected content is 'R' throughout, with the erased range turned to 0xFF.
        std::string expected = content;
        if (c.erased)
            expected.replace(c.start, c.length, std::string(c.length, '\xff'));
        EXPECT_TRUE(expected == o.flash.device(0));
        EXPECT_EQ(c.opened ? 1u : 0u, o.flash.calls("mtd0", "MEMGETINFO"));
        std::vector<bed::mtd::Op> erases = o.flash.ops_of("mtd0", "MEMERASE");
        if (c.erased) {
            ASSERT_EQ(1u, erases.size());
            EXPECT_EQ(bed::mtd::hex(c.start), erases[0].args.at(0));
            EXPECT_EQ(bed::mtd::hex(c.length), erases[0].args.at(1));
            EXPECT_TRUE(o.run.syslog.empty());
        } else {
            EXPECT_TRUE(erases.empty());
            EXPECT_TRUE(LoggedBy(o.run, "YARVMTDErasePartitionRange", "parameter error"));
            EXPECT_EQ(1u, o.run.syslog.size());
        }
    }
}

// On a device above 2 GiB the end of a range can pass 2^32 and wrap to
// below the size: such a range is refused all the same.
TEST(MtdErase, RangeWhoseEndWrapsIsRefused)
{
    REQUIRE_BED();
    Sim sim = Sim::redboot().unlocked();
    // mtd0 is given 0xC0000000 bytes. 0x80000000 + 0xA0000000 is 0x120000000, which wraps in 32
    // bits to 0x20000000, below the size, yet the call must refuse it.
    for (bed::mtd::DevState &d : sim.state.devs)
        if (d.n == 0)
            d.size = 0xC0000000u;
    Outcome o = RunOn(sim, [] {
        mtd_info_user info;
        // This call runs outside Checked only to confirm the routine reports the enlarged size.
        EXPECT_EQ(0, YARVMTDGetDeviceInfo("/dev/mtd0", &info, sizeof(info)));
        EXPECT_EQ(0xC0000000u, info.size);
        EXPECT_EQ(-1, Checked([] { return YARVMTDErasePartitionRange("/dev/mtd0", 0x80000000u, 0xA0000000u); }));
        return 0;
    });
    EXPECT_TRUE(o.flash.ops_of("mtd0", "MEMERASE").empty());
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDErasePartitionRange", "parameter error"));
}

// Each entry pairs a routine with its name, so one table of faults can run against each erase
// routine and the log can be matched by that name.
struct RoutineCase {
    const char *name;
    std::function<int(const char *)> call;
};

const RoutineCase kEraseRoutines[] = {
    {"YARVMTDErasePartition", [](const char *dev) { return YARVMTDErasePartition(dev); }},
    {"YARVMTDErasePartitionRange", [](const char *dev) { return YARVMTDErasePartitionRange(dev, 0x20000, 0x20000); }},
};

TEST(MtdErase, FailuresOfTheDevice)
{
    REQUIRE_BED();
    struct Fault {
        const char *request;  // nullptr: the device is missing
        // Prefixed messages carry "routine(line): " and are matched through LinesBy. The others
        // are compared whole, newline included.
        bool prefixed;
        const char *message;
    } const faults[] = {
        {nullptr, true, "fail to open mtd device /dev/mtd0, errno = 2"},
        {"MEMGETINFO", true, "Could not get MTD device info for /dev/mtd0, errno = 5"},
        {"MEMERASE", false, "Could not erase MTD device: /dev/mtd0, errno = 5\n"},
    };
    for (const RoutineCase &r : kEraseRoutines) {
        for (const Fault &f : faults) {
            SCOPED_TRACE(std::string(r.name) + ": " + f.message);
            Sim sim = Sim::redboot().unlocked().put_dev(0, "boot");
            // Each fault fails the first request of its kind with EIO, which shows as errno 5 in
            // the messages. Both routines query the size, since both must log the MEMGETINFO
            // failure.
            if (f.request)
                sim.fail(0, f.request, 1, EIO);
            else
                sim.missing(0);
            Outcome o = RunOn(sim, [&r] {
                EXPECT_EQ(-1, Checked([&r] { return r.call("/dev/mtd0"); }));
                return 0;
            });
            EXPECT_EQ(1u, o.run.syslog.size());
            if (f.prefixed) {
                EXPECT_TRUE(LoggedBy(o.run, r.name, f.message));
            } else {
                EXPECT_EQ(std::vector<std::string>{f.message}, ErrLines(o.run));
            }
            // Whatever the fault, the device keeps its content.
            EXPECT_EQ("boot", o.flash.device(0).substr(0, 4));
        }
    }
}

TEST(MtdErase, LockedDeviceIsNotErased)
{
    REQUIRE_BED();
    // Without unlocked() the erase request fails with errno 30, EROFS, and mtd3 keeps "vendor".
    Outcome o = RunOn(Sim::redboot().put_dev(3, "vendor"), [] {
        EXPECT_EQ(-1, Checked([] { return YARVMTDErasePartition("/dev/mtd3"); }));
        return 0;
    });
    EXPECT_EQ((std::vector<std::string>{"Could not erase MTD device: /dev/mtd3, errno = 30\n"}), ErrLines(o.run));
    EXPECT_EQ("vendor", o.flash.device(3).substr(0, 6));
}

// ---------------------------------------------------------------- lock and unlock

TEST(MtdLock, LockAndUnlockTheWholeDevice)
{
    REQUIRE_BED();
    const uint32_t vendorAt = 0x7A0000;  // mtd3 on the flash
    Outcome o = RunOn(Sim::redboot(), [] {
        EXPECT_EQ(0, Checked([] { return YARVMTDUnlock("/dev/mtd3"); }));
        EXPECT_EQ(0, Checked([] { return YARVMTDILock("/dev/mtd3", 1); }));
        EXPECT_EQ(0, Checked([] { return YARVMTDILock("/dev/mtd3", 2); }));
        return 0;
    });
    // These are all requests on mtd3, in order. Each call queries the size before its lock
    // request, and every lock request covers offset 0 to 0x20000, the whole device.
    std::vector<bed::mtd::Op> ops = o.flash.ops_of("mtd3", "");
    std::vector<std::string> requests;
    for (const bed::mtd::Op &op : ops) {
        requests.push_back(op.req);
        if (op.req != "MEMGETINFO") {
            EXPECT_EQ((std::vector<std::string>{"0x0", "0x20000"}), op.args) << op.req;
        }
    }
    // YARVMTDILock issued MEMLOCK with flag 1 and MEMUNLOCK with flag 2, so the device ends
    // unlocked while mtd4 keeps its lock.
    EXPECT_EQ((std::vector<std::string>{"MEMGETINFO", "MEMUNLOCK", "MEMGETINFO", "MEMLOCK", "MEMGETINFO", "MEMUNLOCK"}),
              requests);
    EXPECT_FALSE(o.flash.locked(vendorAt));
    EXPECT_TRUE(o.flash.locked(vendorAt + 0x20000));  // mtd4 stays as it was
    EXPECT_TRUE(o.run.syslog.empty());
}

TEST(MtdLock, Failures)
{
    REQUIRE_BED();
    struct Case {
        int flag;
        const char *request;  // nullptr: the device is missing
        bool prefixed;
        const char *message;
    } const cases[] = {
        {0, nullptr, true, "fail to open mtd device /dev/mtd3, errno = 2"},
        {1, "MEMGETINFO", true, "Could not get MTD device info for /dev/mtd3, errno = 5"},
        {1, "MEMLOCK", false, "Could not lock/unlock MTD device: /dev/mtd3, errno = 5\n"},
        {0, "MEMUNLOCK", false, "Could not lock/unlock MTD device: /dev/mtd3, errno = 5\n"},
    };
    // Flag 0 issues MEMUNLOCK, as the last row shows. In every row the failure leaves mtd3 locked
    // at 0x7A0000.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Sim sim = Sim::redboot();
        if (c.request)
            sim.fail(3, c.request, 1, EIO);
        else
            sim.missing(3);
        Outcome o = RunOn(sim, [c] {
            EXPECT_EQ(-1, Checked([c] { return YARVMTDILock("/dev/mtd3", c.flag); }));
            return 0;
        });
        EXPECT_EQ(1u, o.run.syslog.size());
        if (c.prefixed) {
            EXPECT_TRUE(LoggedBy(o.run, "YARVMTDILock", c.message));
        } else {
            EXPECT_EQ(std::vector<std::string>{c.message}, ErrLines(o.run));
        }
        EXPECT_TRUE(o.flash.locked(0x7A0000));
    }
}

// ---------------------------------------------------------------- the driver's own requests

TEST(MtdPartitionRequest, GivesThePartitionItsNewPlaceAndSize)
{
    REQUIRE_BED();
    Outcome o = RunOn(Sim::redboot(), [] {
        // The request carries the absolute address kBase + 0x60000 and the size. The simulation
        // then holds mtd1 at offset 0x60000, which is that address less kBase.
        return Checked([] { return YARVMTDModifyPartitionSize("/dev/mtd1", kBase + 0x60000, 0x1E0000); });
    });
    std::vector<bed::mtd::Op> ops = o.flash.ops_of("mtd1", "MTD_PARTITION_MOD");
    ASSERT_EQ(1u, ops.size());
    EXPECT_EQ((std::vector<std::string>{"0xf8060000", "0x1e0000"}), ops[0].args);
    EXPECT_EQ(0, ops[0].result);
    EXPECT_EQ(0x60000u, o.flash.dev(1).offset);
    EXPECT_EQ(0x1E0000u, o.flash.dev(1).size);
    EXPECT_TRUE(o.run.syslog.empty());
}

TEST(MtdPartitionRequest, Failures)
{
    REQUIRE_BED();
    // mtd2 is missing, and the first MTD_PARTITION_MOD on mtd1 fails with EBUSY, errno 16. mtd1
    // then keeps its offset of 0x40000.
    Outcome o = RunOn(Sim::redboot().missing(2).fail(1, "MTD_PARTITION_MOD", 1, EBUSY), [] {
        EXPECT_EQ(-1, Checked([] { return YARVMTDModifyPartitionSize(nullptr, kBase, 0x20000); }));
        EXPECT_EQ(-1, Checked([] { return YARVMTDModifyPartitionSize("/dev/mtd2", kBase, 0x20000); }));
        EXPECT_EQ(-1, Checked([] { return YARVMTDModifyPartitionSize("/dev/mtd1", kBase + 0x60000, 0x1E0000); }));
        return 0;
    });
    std::vector<std::string> lines = ErrLines(o.run);
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDModifyPartitionSize", "parameter error"));
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDModifyPartitionSize", "fail to open mtd device /dev/mtd2, errno = 2"));
    // The request failure is logged without the routine prefix.
    EXPECT_EQ("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 16\n", lines[2]);
    EXPECT_EQ(0x40000u, o.flash.dev(1).offset);
}

// Four bytes are read as a little-endian word, starting from the highest byte: bytes 2C 1B 3A 00
// give 0x003A1B2C. bytes.at throws if the word runs past the end.
uint32_t LittleEndianAt(const std::string &bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

TEST(MtdFisRequest, RewritesTheNamedEntryOnTheDirectoryDevice)
{
    REQUIRE_BED();
    const std::string before = Entries(kSix);
    Outcome o = RunOn(Sim::redboot().put_dev(5, before), [] {
        FIS_ENTRY_MOD mod;
        memset(&mod, 0, sizeof(mod));
        snprintf(mod.name, sizeof(mod.name), "%s", "rd.gz");
        mod.flash_base = kBase + 0x260000;
        mod.size = 0x540000;
        mod.data_length = 0x3A1B2C;
        // A copy taken before the call shows that the routine leaves the caller's record
        // unchanged.
        FIS_ENTRY_MOD sent = mod;
        EXPECT_EQ(0, Checked([&] { return YARVMTDModifyFISEntry(kFisDev, &mod); }));
        EXPECT_EQ(0, memcmp(&sent, &mod, sizeof(mod)));
        return 0;
    });
    std::vector<bed::mtd::Op> ops = o.flash.ops_of("mtd5", "FIS_ENTRY_MOD");
    ASSERT_EQ(1u, ops.size());
    // The request names the entry and carries its new flash base, size and data length.
    EXPECT_EQ((std::vector<std::string>{"rd.gz", "0xf8260000", "0x540000", "0x3a1b2c"}), ops[0].args);
    EXPECT_EQ(0, ops[0].result);

    // Entry 2 carries the three new words at 16, 24 and 32; the rest of
    // the directory is as it was.
    std::string after = o.flash.device(5).substr(0, before.size());
    EXPECT_EQ(kBase + 0x260000, LittleEndianAt(after, 2 * 256 + 16));
    EXPECT_EQ(0x540000u, LittleEndianAt(after, 2 * 256 + 24));
    EXPECT_EQ(0x3A1B2Cu, LittleEndianAt(after, 2 * 256 + 32));
    // The expected directory is the old one with just those three words spliced in from the new
    // content.
    std::string expected = before;
    expected.replace(2 * 256 + 16, 4, after.substr(2 * 256 + 16, 4));
    expected.replace(2 * 256 + 24, 4, after.substr(2 * 256 + 24, 4));
    expected.replace(2 * 256 + 32, 4, after.substr(2 * 256 + 32, 4));
    EXPECT_TRUE(expected == after);
    EXPECT_TRUE(o.run.syslog.empty());
}

TEST(MtdFisRequest, Failures)
{
    REQUIRE_BED();
    // mtd4 is missing, and the first FIS_ENTRY_MOD on mtd5 fails with EIO.
    Outcome o = RunOn(Sim::redboot().missing(4).fail(5, "FIS_ENTRY_MOD", 1, EIO), [] {
        FIS_ENTRY_MOD mod;
        memset(&mod, 0, sizeof(mod));
        snprintf(mod.name, sizeof(mod.name), "%s", "zImage");
        EXPECT_EQ(-1, Checked([&] { return YARVMTDModifyFISEntry(nullptr, &mod); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDModifyFISEntry(kFisDev, nullptr); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDModifyFISEntry("/dev/mtd4", &mod); }));
        EXPECT_EQ(-1, Checked([&] { return YARVMTDModifyFISEntry(kFisDev, &mod); }));
        // The driver knows no such entry.
        snprintf(mod.name, sizeof(mod.name), "%s", "initrd");
        EXPECT_EQ(-1, Checked([&] { return YARVMTDModifyFISEntry(kFisDev, &mod); }));
        return 0;
    });
    std::vector<std::string> lines = ErrLines(o.run);
    // The five lines are two parameter errors and the open failure, then the two request failures
    // in call order.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(2, LinesBy(o.run, "YARVMTDModifyFISEntry", "parameter error"));
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDModifyFISEntry", "fail to open mtd device /dev/mtd4, errno = 2"));
    EXPECT_EQ("YARVMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 5\n", lines[3]);
    // The unknown name gets errno 2, logged with the routine name and a colon rather than a line
    // number.
    EXPECT_EQ("YARVMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2\n", lines[4]);
}

TEST(MtdRoutines, NullPathIsAParameterError)
{
    REQUIRE_BED();
    Outcome o = RunOn(Sim::redboot(), [] {
        EXPECT_EQ(-1, Checked([] { return YARVMTDErasePartition(nullptr); }));
        EXPECT_EQ(-1, Checked([] { return YARVMTDErasePartitionRange(nullptr, 0, 0x20000); }));
        EXPECT_EQ(-1, Checked([] { return YARVMTDILock(nullptr, 1); }));
        EXPECT_EQ(-1, Checked([] { return YARVMTDUnlock(nullptr); }));
        return 0;
    });
    // There are four lines, one per call, and the unlock's line is logged under YARVMTDILock.
    EXPECT_EQ(4u, ErrLines(o.run).size());
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDErasePartition", "parameter error"));
    EXPECT_TRUE(LoggedBy(o.run, "YARVMTDErasePartitionRange", "parameter error"));
    // The unlock is the lock routine with the flag 0: the lock logs both.
    EXPECT_EQ(2, LinesBy(o.run, "YARVMTDILock", "parameter error"));
}

} // namespace
