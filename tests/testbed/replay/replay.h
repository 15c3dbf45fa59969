// Crash states of a disk from its write log (the kernel's dm-log-writes
// format, which qemu's blklogwrites driver also writes; all little-endian):
// sector 0 holds the magic, the version, the number of entries and the
// sector size; each entry is one sector headed by its sector, number of
// sectors, flags and data length, followed by the written sectors.
//
// A crash state is what the disk may hold when the power goes: every write
// before the last flush, and of the writes since (its epoch) those that the
// disk's cache happened to write out. The states are the disk after each
// flush, and inside each epoch a bounded, seeded sample of subsets of the
// epoch's writes. One log over several stores (windows of one image, as
// partitions of one disk) cuts them all at the same instant.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace replay {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kVersion = 1;
constexpr uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8;

struct Entry {
    uint64_t sector = 0, sectors = 0, flags = 0, data_len = 0;
    uint64_t data_at = 0;  // offset of the written sectors in the log
    std::string mark;      // a mark's text
};

struct Log {
    uint32_t sector_size = 0;
    std::vector<Entry> entries;
};

// Reads and checks the log of a disk of disk_bytes; false with the reason
// in *why for a log cut short, a wrong magic or version, an unusable sector
// size or an entry past the disk's end.
bool read_log(const std::string &path, uint64_t disk_bytes, Log *log, std::string *why);

struct Settings {
    uint64_t seed = 1;
    unsigned per_epoch = 4;  // subsets sampled in each epoch
    unsigned max_states = 0; // 0: no bound
};

struct State {
    std::string id;     // "F<n>": after flush entry n; "E<n>.<k>": subset k of the epoch after entry n
    size_t durable = 0; // entries [0, durable) are all present
    std::vector<size_t> picked; // of the epoch's writes, in log order
    size_t instant = 0; // the log entry at which the power went (exclusive)
};

std::vector<State> states(const Log &log, const Settings &s);

// Copies base to out and applies the state's writes to it in log order.
bool make_state(const std::string &log_path, const Log &log, const State &st, const std::string &base,
                const std::string &out, std::string *why);

}  // namespace replay
