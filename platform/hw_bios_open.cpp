/*
 * Opens the BIOS device read-write and close-on-exec; the caller closes the descriptor.
 */
#include <fcntl.h>

#include "yarv_hw.h"

int YARVBiosOpen(void)
{
    return open(YARV_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
