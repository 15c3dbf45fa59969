/*
 * Reads the yarvbios requests the mtd simulator recorded back as BiosRequest values, and builds or
 * reads the 136-byte command record they carry: command and length as host-order 32-bit integers
 * at offsets 0 and 4, data from offset 8.
 */
#include "support/bios_ops.h"

#include <cstdlib>
#include <cstring>

namespace hwtest {

const char *const kSerialModelConf = "unique=\"yox_arm_ds1\"\nsupportuart2=\"yes\"\n";

std::vector<BiosRequest> BiosRequests(const bed::mtd::Observed &observed)
{
    std::vector<BiosRequest> out;
    for (const bed::mtd::Op &op : observed.ops_of("yarvbios", "")) {
        BiosRequest request{strtoul(op.req.c_str(), nullptr, 10), "", op.result};
        const std::string hex = op.args.empty() ? "" : op.args[0];
        // Two hex digits make one byte, so "0a01" gives 0x0a then 0x01; an odd last digit is
        // dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            request.bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        out.push_back(request);
    }
    return out;
}

std::string CommandRecord(int32_t cmd, int32_t len, const std::string &data)
{
    std::string record(136, '\0');
    memcpy(&record[0], &cmd, 4);
    memcpy(&record[4], &len, 4);
    record.replace(8, data.size(), data);
    return record;
}

int32_t CommandOf(const BiosRequest &request)
{
    int32_t cmd = 0;
    // A record shorter than 4 bytes reads as command 0.
    if (request.bytes.size() >= 4)
        memcpy(&cmd, request.bytes.data(), 4);
    return cmd;
}

} // namespace hwtest
