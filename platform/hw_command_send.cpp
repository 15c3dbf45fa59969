/*
 * Sends a hardware command in one of two ways. On models with UART2 support it writes the one to
 * three bytes the table gives for the code to the serial port; otherwise it passes an HW_CMD
 * record to the BIOS device by ioctl. The serial path uses only the code, while len and szData
 * reach only the ioctl record. Each call opens and closes its own descriptor.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/eintr_retry.h"
#include "internal/holders.h"
#include "internal/ylog.h"
#include "yarv_hw.h"
#include "ylibc_model.h"

namespace {

struct SerialCommand {
    int cmd;
    const char *bytes;
    size_t count;
    // Microseconds slept before the port is opened; 1200000 is 1.2 s.
    useconds_t waitUs;
};

// The controller's serial protocol: one to three bytes per command.
constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 1, 0},
    {0x4003, "5", 1, 0},
    {0x5100, "B", 1, 0},
    {0x5101, "@", 1, 0},
    {0x5102, "A", 1, 0},
    {0x5200, "8", 1, 0},
    {0x5201, ":", 1, 0},
    {0x5202, ";", 1, 0},
    {0x5203, "7", 1, 0},
    {0x5204, "9", 1, 0},
    {0x5205, "LA1", 3, 0},
    {0x5206, "LA2", 3, 0},
    {0x5207, "LA3", 3, 0},
    {0x5301, "3", 1, 1200000},
    {0x5302, "2", 1, 600000},
    {0x5400, "1", 1, 0},
    {0x5500, "q", 1, 0},
    {0x5600, "p", 1, 0},
    {0x5700, "s", 1, 0},
    {0x5701, "r", 1, 0},
    {0x5800, "u", 1, 0},
    {0x5801, "t", 1, 0},
};

// Codes outside the table go by their high byte.
SerialCommand SerialCommandFor(int cmd)
{
    for (const SerialCommand &entry : kSerialCommands) {
        if (entry.cmd == cmd)
            return entry;
    }
    // For example, 0x0805 masks to 0x0800 and sends "8".
    switch (cmd & 0xFF00) {
    case 0x0800:
    case 0x1000:
        return {cmd, "8", 1, 0};
    case 0x0900:
    case 0x1100:
        return {cmd, ";", 1, 0};
    // Any other code sends a single zero byte: count 1 with a "\0" literal.
    default:
        return {cmd, "\0", 1, 0};
    }
}

int SendOverSerial(int cmd)
{
    SerialCommand command = SerialCommandFor(cmd);
    if (command.waitUs != 0)
        usleep(command.waitUs);
    // The port is opened for each command, and FdHolder closes it on every return.
    ycore::FdHolder port(open(YARV_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (port.get() < 0) {
        YLOG_TEXT("open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    if (YLIBCSerialLineSetup(port.get()) != 0)
        return -1;
    // The errno of the failed write itself, not what a later call leaves.
    int writeErrno = 0;
    ssize_t written = ycore::RetryOnEintr(
        [&] {
            ssize_t r = write(port.get(), command.bytes, command.count);
            writeErrno = errno;
            return r;
        },
        static_cast<ssize_t>(-1));
    if (written > 0)
        return 0;
    YLOG_TEXT("write to uart2 error, error=(%d)%s", writeErrno, strerror(writeErrno));
    return -1;
}

int SendToDevice(int cmd, int len, const char *szData)
{
    HW_CMD record;
    memset(&record, 0, sizeof(record));
    record.cmd = cmd;
    record.len = len;
    if (szData != nullptr) {
        // At most the data size less one is copied into the zeroed record, so the data always ends
        // in NUL; record.len keeps the caller's len even when the copy is cut.
        size_t count = static_cast<size_t>(len) < sizeof(record.data) - 1 ? static_cast<size_t>(len)
                                                                          : sizeof(record.data) - 1;
        strncpy(record.data, szData, count);
    }
    ycore::FdHolder bios(YARVBiosOpen());
    if (bios.get() < 0)
        return -1;
    return ioctl(bios.get(), YARV_BIOS_IOC_HW_CMD, &record);
}

} // namespace

int YARVHWCommandSend(int cmd, int len, const char *szData)
{
    // A negative length would be sent to the driver as a huge one.
    if (len < 0 || (szData == nullptr && len != 0))
        return -1;
    if (YLIBCConfSupportUart2())
        return SendOverSerial(cmd);
    return SendToDevice(cmd, len, szData);
}
