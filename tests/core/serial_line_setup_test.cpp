// The serial line set-up on a pseudo-terminal of the test's own.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_model.h"

namespace {

// Holds a pseudo-terminal pair for one test case: the constructor opens the master, then grants,
// unlocks and opens the slave by name, and stops at the first step that fails, so slave() stays -1
// and the test's ASSERT_GE catches it; the destructor closes whichever ends were opened.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY on both ends keeps the test process from taking the pseudo-terminal as its
        // controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            if (const char *szName = ptsname(master_))
                slave_ = open(szName, O_RDWR | O_NOCTTY);
    }
    ~Pty()
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    int slave() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

constexpr tcflag_t kLineBits = CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS;

struct LineCase {
    const char *name;
    tcflag_t cflagSet;   // set before, beside CS7 at 38400 baud
    tcflag_t cflagClear; // cleared before
};

TEST(SerialLineSetup, NineThousandSixHundredEightNOneRaw)
{
    // The two starting states are opposite in every flag of cflagSet and cflagClear, so each bit
    // in kLineBits is seen both set and clear before the call.
    const LineCase cases[] = {
        {"from 7E2, flow control, odd parity, hang-up", CSTOPB | PARENB | PARODD | HUPCL | CRTSCTS, CREAD | CLOCAL},
        {"from 7N1 without parity bits or hang-up", CREAD | CLOCAL, CSTOPB | PARENB | PARODD | HUPCL | CRTSCTS},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_GE(pty.slave(), 0);
        struct termios before = {};
        ASSERT_EQ(0, tcgetattr(pty.slave(), &before));
        // CSIZE is a multi-bit field, so it is cleared before CS7 is ORed in; otherwise bits of
        // the old size could survive.
        before.c_cflag = (before.c_cflag & ~(CSIZE | c.cflagClear)) | CS7 | c.cflagSet;
        before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        before.c_iflag |= ICRNL | IXON;
        before.c_oflag |= OPOST | ONLCR;
        before.c_cc[VMIN] = 5;
        before.c_cc[VTIME] = 7;
        cfsetispeed(&before, B38400);
        cfsetospeed(&before, B38400);
        ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &before));
        // Read back because the pseudo-terminal driver may not keep every bit asked for, such as
        // CRTSCTS; the comparisons below use what it actually holds.
        ASSERT_EQ(0, tcgetattr(pty.slave(), &before));

        EXPECT_EQ(0, YLIBCSerialLineSetup(pty.slave()));

        struct termios after = {};
        ASSERT_EQ(0, tcgetattr(pty.slave(), &after));
        EXPECT_EQ(B9600, cfgetispeed(&after));
        EXPECT_EQ(B9600, cfgetospeed(&after));
        // Expected result: eight data bits, one stop bit, no parity, no hardware flow control,
        // with the receiver on and the modem lines ignored.
        EXPECT_EQ(static_cast<tcflag_t>(CS8 | CREAD | CLOCAL), after.c_cflag & kLineBits);
        EXPECT_EQ(before.c_cflag & (PARODD | HUPCL), after.c_cflag & (PARODD | HUPCL));
        // Raw mode as far as the test expects it: every local flag cleared, input and output flags
        // untouched, VMIN and VTIME left at 5 and 7.
        EXPECT_EQ(0u, after.c_lflag);
        EXPECT_EQ(before.c_iflag, after.c_iflag);
        EXPECT_EQ(before.c_oflag, after.c_oflag);
        EXPECT_EQ(5, after.c_cc[VMIN]);
        EXPECT_EQ(7, after.c_cc[VTIME]);
    }
}

TEST(SerialLineSetup, NotATerminal)
{
    EXPECT_EQ(-1, YLIBCSerialLineSetup(-1));
    coretest::TempDir dir;
    const std::string path = dir.Join("plain");
    coretest::WriteFile(path, "data");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A regular file is not a terminal, yet the call returns 0 here; the check below shows that
    // the file's bytes are left as they were.
    EXPECT_EQ(0, YLIBCSerialLineSetup(fd));
    close(fd);
    EXPECT_EQ("data", bed::slurp(path));
}

} // namespace
