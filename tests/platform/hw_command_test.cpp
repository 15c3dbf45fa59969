// Hardware commands on the simulated controller: the HW_CMD record byte for
// byte through /dev/yarvbios, and the serial protocol on a pseudo-terminal
// standing in for /dev/ttyS1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "support/bios_ops.h"
#include "testbed.h"
#include "yarv_hw.h"

namespace {

using bed::mtd::Sim;
using hwtest::BiosRequests;
using hwtest::CommandRecord;

// The simulation is applied to the device before the run, and the body must start and exit 0. The
// run is returned so callers can read its root and syslog.
bed::Run RunOn(const Sim &sim, bed::Device dev, std::function<int()> body)
{
    dev.timeout(30);
    sim.apply(dev);
    bed::Run run = bed::run(dev, std::move(body));
    EXPECT_TRUE(run.started) << run.why;
    EXPECT_TRUE(run.exited && run.exit_code == 0) << run.err;
    return run;
}

// Every syslog line must be at LOG_ERR. The texts come back in the order they were logged.
std::vector<std::string> Messages(const bed::Run &run)
{
    std::vector<std::string> texts;
    for (const bed::LogLine &line : run.syslog) {
        EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

// Each row is one call: the command, length and data as passed, the result expected, and the
// HW_CMD record the device should receive.
struct DeviceCase {
    const char *what;
    int cmd, len;
    std::string data;
    // When true, the call gets nullptr in place of the data, whatever the string holds.
    bool nullData;
    int result;
    std::string record; // what the device gets; empty: nothing is sent
};

TEST(HWCommandSend, RecordReachesTheDeviceByteForByte)
{
    REQUIRE_BED();
    const std::string long200(200, 'x');
    const std::vector<DeviceCase> cases = {
        {"a NUL inside the data ends the copy", 0x4002, 5, std::string("ab\0cd", 5), false, 0,
         CommandRecord(0x4002, 5, "ab")},
        {"len 200 copies 127 bytes, byte 135 stays 0", 0x5205, 200, long200, false, 0,
         CommandRecord(0x5205, 200, std::string(127, 'x'))},
        {"len 127 fills the data but its last byte", 0x5206, 127, long200, false, 0,
         CommandRecord(0x5206, 127, std::string(127, 'x'))},
        {"null data with len 0", 0x5700, 0, "", true, 0, CommandRecord(0x5700, 0)},
        {"len shorter than the string", 0x5100, 3, "hello", false, 0, CommandRecord(0x5100, 3, "hel")},
        {"len longer than the string: zeros after it", 0x5101, 9, "hi", false, 0, CommandRecord(0x5101, 9, "hi")},
        {"null data with len 4", 0x5200, 4, "", true, -1, ""},
        {"negative len", 0x5201, -1, "abc", false, -1, ""},
        {"negative len, null data", 0x5202, -5, "", true, -1, ""},
    };
    Sim sim = Sim::redboot();
    // The request after the table fails as the driver would.
    sim.bios_result(YARV_BIOS_IOC_HW_CMD, EIO, 7);
    bed::Run run = RunOn(sim, bed::Device(), [&] {
        for (const DeviceCase &c : cases) {
            EXPECT_EQ(c.result, YARVHWCommandSend(c.cmd, c.len, c.nullData ? nullptr : c.data.data())) << c.what;
        }
        EXPECT_EQ(-1, YARVHWCommandSend(0x5400, 0, nullptr)) << "failing request";
        return 0;
    });
    std::vector<hwtest::BiosRequest> got = BiosRequests(bed::mtd::observe(run.root));
    size_t at = 0;
    // Rows with an empty record are skipped without advancing at, because a refused call must send
    // no request. This keeps got lined up with the sending rows in order.
    for (const DeviceCase &c : cases) {
        if (c.record.empty())
            continue;
        ASSERT_LT(at, got.size()) << c.what;
        EXPECT_EQ(YARV_BIOS_IOC_HW_CMD, got[at].request) << c.what;
        EXPECT_EQ(c.record, got[at].bytes) << c.what;
        ++at;
    }
    // The count is six records plus the failing request. Anything extra means a refused row
    // reached the device.
    ASSERT_EQ(at + 1, got.size()) << "exactly one request per command sent";
    EXPECT_EQ(-EIO, got[at].result);
    EXPECT_TRUE(run.syslog.empty());
}

TEST(HWCommandSend, NoDeviceFails)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.timeout(30);
    bed::Run run = bed::run(dev, [] {
        // No simulation is applied, so the device is absent: the open fails with ENOENT, and the
        // send has nowhere to go.
        EXPECT_EQ(-1, YARVBiosOpen());
        EXPECT_EQ(ENOENT, errno);
        EXPECT_EQ(-1, YARVHWCommandSend(0x5700, 0, nullptr));
        return 0;
    });
    ASSERT_TRUE(run.started) << run.why;
    EXPECT_EQ(0, run.exit_code) << run.err;
}

// The descriptors of this process open on the device that fd is open on.
std::set<int> DescriptorsOn(int fd)
{
    std::set<int> found;
    struct stat stDevice;
    if (fstat(fd, &stDevice) != 0)
        return found;
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr)
        return found;
    while (const struct dirent *pEntry = readdir(pDir)) {
        const int other = atoi(pEntry->d_name);
        struct stat st;
        // ".", ".." and the directory's own descriptor are skipped. readdir lists that descriptor
        // too, and atoi would turn its name into a real fd. Matching is on st_rdev of character
        // devices, so a descriptor opened through another path to the same device also counts.
        if (pEntry->d_name[0] != '.' && other != dirfd(pDir) && fstat(other, &st) == 0 &&
            S_ISCHR(st.st_mode) && st.st_rdev == stDevice.st_rdev)
            found.insert(other);
    }
    closedir(pDir);
    return found;
}

// Neither port goes to the commands that run while it is open.
TEST(HWCommandSend, PortsAreClosedOnExec)
{
    REQUIRE_BED();
    Sim sim = Sim::redboot();
    sim.bios().serial();
    bed::Device dev;
    dev.file("/etc.defaults/yarvinfo.conf", hwtest::kSerialModelConf);
    RunOn(sim, dev, [] {
        const int bios = YARVBiosOpen();
        EXPECT_LE(0, bios);
        EXPECT_EQ(FD_CLOEXEC, fcntl(bios, F_GETFD) & FD_CLOEXEC) << "/dev/yarvbios";
        close(bios);

        // The line's output suspended, the send waits in its write with
        // the port open.
        const int held = open(YARV_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_LE(0, held);
        // These are the descriptors on the port before the send starts, so the first new one found
        // is the send's own.
        const std::set<int> before = DescriptorsOn(held);
        EXPECT_EQ(0, tcflow(held, TCOOFF));
        std::atomic<int> result(-2);
        std::thread sender([&] { result = YARVHWCommandSend(0x5700, 0, nullptr); });
        int port = -1;
        for (int i = 0; i < 2000 && port < 0; ++i) { // 20 s at the most
            for (int fd : DescriptorsOn(held))
                if (before.count(fd) == 0)
                    port = fd;
            if (port < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_LE(0, port) << "the send never held the port";
        if (port >= 0) {
            EXPECT_EQ(FD_CLOEXEC, fcntl(port, F_GETFD) & FD_CLOEXEC) << YARV_UART2_DEVICE;
        }
        // Resuming output lets the blocked write finish, so the sender thread can be joined.
        EXPECT_EQ(0, tcflow(held, TCOON));
        sender.join();
        EXPECT_EQ(0, result.load());
        close(held);
        return 0;
    });
}

// The bytes each call put on the line, and when the first of them arrived.
struct LineWatch {
    std::string bytes;
    // This stays -1 until the reader sees a first byte. Both times are in seconds since the call
    // began.
    double firstByteS = -1;
    double callS = 0;
    int result = 0;
};

// A reader thread drains the simulated line every 5 ms while the call runs on this thread. The
// struct is read only after the join, so the two threads never touch it at the same time from the
// caller's side.
LineWatch SendWatched(const Sim &sim, int cmd, int len = 0, const char *data = nullptr)
{
    using Clock = std::chrono::steady_clock;
    LineWatch w;
    std::atomic<bool> done(false);
    Clock::time_point start = Clock::now();
    std::thread reader([&] {
        for (;;) {
            // done is loaded before the poll, so the pass that sees it set still collects whatever
            // the call wrote before returning.
            bool last = done.load();
            std::string got = sim.serial_output();
            if (!got.empty() && w.firstByteS < 0)
                w.firstByteS = std::chrono::duration<double>(Clock::now() - start).count();
            w.bytes += got;
            if (last)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    w.result = YARVHWCommandSend(cmd, len, data);
    w.callS = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    reader.join();
    return w;
}

TEST(HWCommandSend, SerialModelWritesTheTableBytes)
{
    REQUIRE_BED();
    // Each code, sent with no data, must return 0 and put exactly its bytes on the line. Codes
    // missing from the table fall back on their high byte: 0x0801, 0x1000 and 0x10FF all send "8",
    // while 0x1234, 0x5208 and -1 send one NUL.
    const std::vector<std::pair<int, std::string>> table = {
        {0x4002, "4"}, {0x4003, "5"}, {0x5100, "B"}, {0x5101, "@"},  {0x5102, "A"},   {0x5200, "8"},
        {0x5201, ":"}, {0x5202, ";"}, {0x5203, "7"}, {0x5204, "9"},  {0x5205, "LA1"}, {0x5206, "LA2"},
        {0x5207, "LA3"}, {0x5400, "1"}, {0x5500, "q"}, {0x5600, "p"}, {0x5700, "s"},  {0x5701, "r"},
        {0x5800, "u"}, {0x5801, "t"},
        // Codes outside the table go by their high byte.
        {0x0801, "8"}, {0x1000, "8"}, {0x10FF, "8"}, {0x0900, ";"}, {0x1155, ";"},
        {0x1234, std::string(1, '\0')}, {0x0000, std::string(1, '\0')}, {0x5208, std::string(1, '\0')},
        {0x4001, std::string(1, '\0')}, {-1, std::string(1, '\0')},
    };
    Sim sim = Sim::redboot();
    sim.bios().serial();
    bed::Device dev;
    dev.file("/etc.defaults/yarvinfo.conf", hwtest::kSerialModelConf);
    bed::Run run = RunOn(sim, dev, [&] {
        for (const auto &entry : table) {
            // Each send is watched on its own, so w.bytes holds only what that one code wrote.
            LineWatch w = SendWatched(sim, entry.first);
            EXPECT_EQ(0, w.result) << std::hex << entry.first;
            EXPECT_EQ(entry.second, w.bytes) << std::hex << entry.first;
        }
        // Length and data mean nothing on the line.
        LineWatch withData = SendWatched(sim, 0x5205, 2, "xy");
        EXPECT_EQ("LA1", withData.bytes);
        // Refused before the line is touched.
        LineWatch negative = SendWatched(sim, 0x5700, -1, "x");
        EXPECT_EQ(-1, negative.result);
        EXPECT_EQ("", negative.bytes);
        LineWatch nullData = SendWatched(sim, 0x5700, 5, nullptr);
        EXPECT_EQ(-1, nullData.result);
        EXPECT_EQ("", nullData.bytes);
        return 0;
    });
    EXPECT_TRUE(BiosRequests(bed::mtd::observe(run.root)).empty()) << "nothing goes to the device";
    EXPECT_TRUE(run.syslog.empty());
    // The line settings are read after the run: 9600 baud both ways, eight data bits, no parity
    // and one stop bit.
    struct termios line;
    ASSERT_TRUE(sim.serial_settings(&line));
    EXPECT_EQ(static_cast<speed_t>(B9600), cfgetospeed(&line));
    EXPECT_EQ(static_cast<speed_t>(B9600), cfgetispeed(&line));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), line.c_cflag & CSIZE);
    EXPECT_EQ(0u, line.c_cflag & (PARENB | CSTOPB));
}

// Two commands wait before they go out, not after.
TEST(HWCommandSend, SerialWaitsBeforeTwoCommands)
{
    REQUIRE_BED();
    Sim sim = Sim::redboot();
    sim.serial();
    bed::Device dev;
    dev.file("/etc.defaults/yarvinfo.conf", hwtest::kSerialModelConf);
    RunOn(sim, dev, [&] {
        const struct {
            int cmd;
            const char *bytes;
            double waitS;
        } waits[] = {{0x5301, "3", 1.2}, {0x5302, "2", 0.6}};
        for (const auto &c : waits) {
            LineWatch w = SendWatched(sim, c.cmd);
            EXPECT_EQ(0, w.result);
            EXPECT_EQ(c.bytes, w.bytes);
            // The first byte may not arrive before the wait (1.2 s for 0x5301, 0.6 s for 0x5302).
            // The whole call must still return within 2 s after that wait.
            EXPECT_GE(w.firstByteS, c.waitS) << std::hex << c.cmd;
            EXPECT_LT(w.callS, c.waitS + 2.0) << std::hex << c.cmd;
        }
        return 0;
    });
}

TEST(HWCommandSend, SerialPortFailures)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/etc.defaults/yarvinfo.conf", hwtest::kSerialModelConf);
    bed::Run run = RunOn(Sim::redboot(), dev, [] {
        // Nothing exists at the port path yet, so the open fails with errno 2, which gives the
        // first logged line.
        EXPECT_EQ(-1, YARVHWCommandSend(0x5700, 0, nullptr)) << "no port";
        // A port that takes the line set-up but no byte.
        EXPECT_EQ(0, symlink("/dev/full", YARV_UART2_DEVICE));
        errno = 0;
        // /dev/full accepts the line set-up but fails every write with ENOSPC, errno 28, which
        // gives the second line.
        EXPECT_EQ(-1, YARVHWCommandSend(0x5205, 0, nullptr)) << "failing write";
        return 0;
    });
    // The log must hold exactly these two lines, in this order, with no trailing newline.
    EXPECT_EQ((std::vector<std::string>{"open uart2 error, error=(2)No such file or directory",
                                        "write to uart2 error, error=(28)No space left on device"}),
              Messages(run));
}

} // namespace
