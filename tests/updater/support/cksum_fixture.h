// checksum.yarv fixtures, built inside the bed: the CRC words come from the
// bed's own tool, the samples from the sampler, as the writer makes them.
#pragma once

#include <string>
#include <vector>

namespace cksum_test {

// One line's five tokens.
struct Fields {
    std::string crc, size, name, sample, sum;
    std::string Line() const { return crc + " " + size + " " + name + " " + sample + " " + sum; }
};

// The fields of dir/name for each name: the tool's words for the regular
// files (all of them in one call of /usr/bin/cksum, so a case knows that
// its first recorded call is the fixture's, which names them "dir/./name"),
// "0" and the size otherwise, a
// random sample. Devices and FIFOs are made by MakeNodes first. Aborts the
// body (exit 90) when a fixture cannot be made.
std::vector<Fields> FieldsOf(const std::string &dir, const std::vector<std::string> &names);

// checksum.yarv's text: a line per entry.
std::string ListOf(const std::vector<Fields> &fields);

// The tool's whole line for each path ("crc size path\n"), one call.
std::vector<std::string> ToolLines(const std::vector<std::string> &paths);

// blk, chr and fifo under dir: a block device, a character device, a FIFO.
void MakeNodes(const std::string &dir);

// Writes a file whole (exit 90 when it cannot).
void WriteFile(const std::string &path, const std::string &content);

} // namespace cksum_test
