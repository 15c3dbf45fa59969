// What the simulated hardware controller received: each request on
// /dev/yarvbios with its record's bytes, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mtdsim.h"

namespace hwtest {

struct BiosRequest {
    unsigned long request;
    std::string bytes; // the record as the driver got it
    long result;       // 0 or -errno
};

std::vector<BiosRequest> BiosRequests(const bed::mtd::Observed &observed);

// The 136-byte HW_CMD a command with no data makes.
std::string CommandRecord(int32_t cmd, int32_t len, const std::string &data = "");
int32_t CommandOf(const BiosRequest &request);

// A yarvinfo.conf that sends hardware commands over the serial port.
extern const char *const kSerialModelConf;

} // namespace hwtest
