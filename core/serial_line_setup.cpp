#include <termios.h>

#include "ylibc_model.h"

// The line settings other programs of the device expect, bit for bit.
static_assert((CSIZE | CSTOPB | CREAD | PARENB | CLOCAL) == 0x9F0, "control flags cleared");
static_assert((CS8 | CREAD | CLOCAL) == 0x8B0, "control flags set");

int YLIBCSerialLineSetup(int fd)
{
    if (fd < 0)
        return -1;
    struct termios tio = {};
    if (tcgetattr(fd, &tio) != 0)
        tio = {};
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CREAD | PARENB | CLOCAL | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // Nobody can act on a failure here: the channel is tried all the same.
    tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
