/*
 * Reads a binary write log into entries, lists the crash states it allows, and writes the disk
 * image of one state. read_log checks the header and every entry against the disk's sector count,
 * and records where each write's data sits in the log file. states splits the entries into epochs
 * at flush entries and, for each epoch, picks subsets of its non-FUA writes from a seeded
 * generator. make_state copies the base disk and replays the state's entries from the log at the
 * recorded offsets, so it needs the Log that read_log built from the same file.
 */
#include "replay.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <memory>
#include <set>

namespace replay {

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads eight bytes as a little-endian value, folding from the highest byte down, so the buffer's
// alignment and the host's byte order do not matter.
uint64_t Le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// A short read at end of file counts as failure, so truncation shows up as false.
bool ReadAt(FILE *f, uint64_t at, void *buf, size_t n)
{
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && fread(buf, 1, n, f) == n;
}

std::string Num(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

// splitmix64: the same sequence on every machine and library.
uint64_t Next(uint64_t *state)
{
    // Each call advances *state, so one seed always yields the same sequence.
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A flush may carry data of its own (a write with a preflush).
bool IsWrite(const Entry &e) { return (e.flags & kMark) == 0 && e.sectors > 0; }

} // namespace

// Header: magic, version and entry count as 64-bit values, then a 32-bit sector size, all
// little-endian. Entries start at sector 1: one header sector each, followed by data sectors
// unless the entry is a mark or a discard. On failure *why is set and *log may be partly filled.
bool read_log(const std::string &path, uint64_t disk_bytes, Log *log, std::string *why)
{
    File f(fopen(path.c_str(), "rb"));
    if (!f) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    unsigned char head[32];
    if (!ReadAt(f.get(), 0, head, 28)) {
        *why = path + ": cut short in its first sector";
        return false;
    }
    if (Le64(head) != kMagic) {
        *why = path + ": wrong magic, not a write log";
        return false;
    }
    if (Le64(head + 8) != kVersion) {
        *why = path + ": version " + Num(Le64(head + 8)) + ", not 1";
        return false;
    }
    const uint64_t count = Le64(head + 16);
    // The top byte is widened to uint32_t before shifting, so the shift by 24 cannot overflow int.
    const uint32_t size = static_cast<uint32_t>(head[24] | head[25] << 8 | head[26] << 16 | uint32_t(head[27]) << 24);
    // Only a power of two has no bits in common with itself minus one: 4096 & 4095 is 0, 4000 &
    // 3999 is not.
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) {
        *why = path + ": sector size " + Num(size) + " is not a power of two from 512 to 65536";
        return false;
    }
    log->sector_size = size;
    log->entries.clear();
    // A partial trailing sector does not count: 1000000 bytes with 4096-byte sectors give 244
    // sectors.
    const uint64_t diskSectors = disk_bytes / size;
    std::vector<unsigned char> sector(size);
    uint64_t at = size;
    for (uint64_t n = 0; n < count; ++n) {
        if (!ReadAt(f.get(), at, sector.data(), size)) {
            *why = path + ": cut short at entry " + Num(n) + " of " + Num(count);
            return false;
        }
        Entry e;
        e.sector = Le64(sector.data());
        e.sectors = Le64(sector.data() + 8);
        e.flags = Le64(sector.data() + 16);
        e.data_len = Le64(sector.data() + 24);
        at += size;
        if (e.flags & kMark) {
            // The mark text is capped at the space after the 32-byte header and cut at its first
            // NUL.
            const size_t len = e.data_len < size - 32 ? static_cast<size_t>(e.data_len) : size - 32;
            e.mark.assign(reinterpret_cast<const char *>(sector.data()) + 32, strnlen(reinterpret_cast<const char *>(sector.data()) + 32, len));
        } else if (e.sectors > 0) {
            // Two tests, so sector plus sectors cannot wrap. On a 100-sector disk, 98+3 fails
            // because 3 > 100-98.
            if (e.sector > diskSectors || e.sectors > diskSectors - e.sector) {
                *why = path + ": entry " + Num(n) + " (sectors " + Num(e.sector) + "+" + Num(e.sectors) +
                       ") lies past the disk's end at sector " + Num(diskSectors);
                return false;
            }
            e.data_at = at;
            // A discard carries no data.
            if (!(e.flags & kDiscard))
                at += e.sectors * size;
        }
        log->entries.push_back(e);
    }
    // The last entry's data must be there in full.
    if (!log->entries.empty() && !(log->entries.back().flags & kDiscard) && log->entries.back().sectors > 0 &&
        !(log->entries.back().flags & kMark)) {
        unsigned char last;
        if (!ReadAt(f.get(), at - 1, &last, 1)) {
            *why = path + ": cut short in the data of entry " + Num(count - 1);
            return false;
        }
    }
    return true;
}

std::vector<State> states(const Log &log, const Settings &s)
{
    std::vector<State> out;
    const size_t n = log.entries.size();
    size_t start = 0; // the epoch's first entry
    for (size_t i = 0; i <= n; ++i) {
        // i == n acts as a closing flush, so the trailing epoch is also handled.
        const bool fFlush = i < n && (log.entries[i].flags & kFlush);
        if (i < n && !fFlush)
            continue;
        // The epoch [start, i): its writes that the cache may hold back.
        std::vector<size_t> optional, fua;
        for (size_t k = start; k < i; ++k)
            if (IsWrite(log.entries[k]))
                (log.entries[k].flags & kFua ? fua : optional).push_back(k);
        std::set<std::vector<bool>> seen;
        // Seeding by epoch start keeps one epoch's picks independent of the others.
        uint64_t rng = s.seed ^ (static_cast<uint64_t>(start) * 0x2545f4914f6cdd1dULL);
        const size_t c = optional.size();
        // Neither none nor all of them: those are the flush states.
        const uint64_t possible = c >= 63 ? UINT64_MAX : (uint64_t(1) << c) - 2;
        const uint64_t want = possible < s.per_epoch ? possible : s.per_epoch;
        // The tries cap ends the loop when random draws keep repeating masks or producing all or
        // none.
        for (unsigned tries = 0; seen.size() < want && tries < 64 * s.per_epoch; ++tries) {
            std::vector<bool> mask(c);
            size_t on = 0;
            // Counts masks m = 1, 2, ... as bits. With c = 2, m = 1 and m = 2 reach want = 2
            // before the full mask m = 3.
            if (possible <= s.per_epoch) { // every subset, in order
                uint64_t m = seen.size() + 1;
                for (size_t k = 0; k < c; ++k)
                    on += mask[k] = (m >> k) & 1;
            } else {
                for (size_t k = 0; k < c; ++k)
                    on += mask[k] = Next(&rng) & 1;
            }
            if (on == 0 || on == c || !seen.insert(mask).second)
                continue;
            State st;
            // Ids run E<start>.1, E<start>.2, ... in the order masks are accepted.
            st.id = "E" + std::to_string(start) + "." + std::to_string(seen.size());
            st.durable = start;
            st.instant = i;
            size_t f = 0, o = 0;
            for (size_t k = start; k < i; ++k) {
                // Merges the ascending fua and optional lists so picked keeps log order. FUA
                // writes are always picked.
                if (f < fua.size() && fua[f] == k) {
                    st.picked.push_back(k);
                    ++f;
                } else if (o < c && optional[o] == k) {
                    if (mask[o])
                        st.picked.push_back(k);
                    ++o;
                }
            }
            out.push_back(st);
        }
        State after;
        after.id = i < n ? "F" + std::to_string(i) : "END";
        // An F state holds every entry through its flush. END holds all n entries.
        after.durable = i < n ? i + 1 : n;
        after.instant = after.durable;
        // END is skipped when the last entry was a flush, since that F state already equals it. An
        // empty log still gets one END.
        if (i < n || start < n || n == 0)
            out.push_back(after);
        start = i + 1;
    }
    if (s.max_states != 0 && out.size() > s.max_states) {
        // Evenly spread over the run, its last state kept.
        std::vector<State> some;
        for (unsigned k = 0; k < s.max_states; ++k)
            some.push_back(out[s.max_states == 1 ? out.size() - 1 : k * (out.size() - 1) / (s.max_states - 1)]);
        out.swap(some);
    }
    return out;
}

bool make_state(const std::string &log_path, const Log &log, const State &st, const std::string &base,
                const std::string &out, std::string *why)
{
    File in(fopen(base.c_str(), "rb"));
    File lf(fopen(log_path.c_str(), "rb"));
    // out is truncated, so the image is rebuilt from base every time.
    File dst(fopen(out.c_str(), "wb"));
    if (!in || !lf || !dst) {
        *why = std::string(!in ? base : !lf ? log_path : out) + ": " + strerror(errno);
        return false;
    }
    std::vector<char> buf(1 << 20);
    // Copies base in 1 MiB chunks before any entry is applied.
    for (size_t got; (got = fread(buf.data(), 1, buf.size(), in.get())) > 0;)
        if (fwrite(buf.data(), 1, got, dst.get()) != got) {
            *why = out + ": " + strerror(errno);
            return false;
        }
    if (ferror(in.get())) {
        *why = base + ": read error";
        return false;
    }
    std::vector<size_t> apply;
    // Entries before durable come first, then picked; marks and bare flushes are skipped below.
    for (size_t k = 0; k < st.durable; ++k)
        apply.push_back(k);
    apply.insert(apply.end(), st.picked.begin(), st.picked.end());
    std::vector<char> data;
    for (size_t k : apply) {
        const Entry &e = log.entries[k];
        if (!IsWrite(e))
            continue;
        const uint64_t bytes = e.sectors * log.sector_size;
        // Zero-filled, so a discard, which has no data in the log, writes zeros.
        data.assign(static_cast<size_t>(bytes), 0);
        if (!(e.flags & kDiscard) && !ReadAt(lf.get(), e.data_at, data.data(), data.size())) {
            *why = log_path + ": cannot read the data of entry " + std::to_string(k);
            return false;
        }
        // A write past base's end extends the file.
        if (fseeko(dst.get(), static_cast<off_t>(e.sector * log.sector_size), SEEK_SET) != 0 ||
            fwrite(data.data(), 1, data.size(), dst.get()) != data.size()) {
            *why = out + ": " + strerror(errno);
            return false;
        }
    }
    // Flushing here reports buffered write errors, which the closing deleter would ignore.
    if (fflush(dst.get()) != 0) {
        *why = out + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace replay
