// The crash-state replayer on small hand-made write logs.
#include "replay.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

constexpr uint32_t kSector = 512;

// Stores v little-endian, lowest byte first, over the eight bytes starting at at, which must
// already exist in *s; for example 0x0102 becomes 02 01 followed by six zero bytes.
void Put64(std::string *s, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// A log as the kernel writes it, entry by entry.
struct LogMaker {
    // Starts with one zeroed sector that holds the place of the log's header; entries are appended
    // after it, and done() fills the header in on a copy.
    std::string bytes = std::string(kSector, '\0');
    // The entry count that done() writes into the header; a case may set it above the real number
    // to make a log that claims entries it lacks.
    uint64_t count = 0;
    uint64_t magic = replay::kMagic;
    uint32_t sector_size = kSector;

    // Appends one header sector of sector, sectors, flags and data length, then, for a plain
    // write, sectors data sectors where sector k is filled with data[k % data.size()], or with 'x'
    // when data is empty; for example entry(3, 2, 0, "z") adds a header and two sectors of 'z'. A
    // mark's text goes into its header after the 32 bytes of fields.
    LogMaker &entry(uint64_t sector, uint64_t sectors, uint64_t flags, const std::string &data = "")
    {
        std::string head(kSector, '\0');
        Put64(&head, 0, sector);
        Put64(&head, 8, sectors);
        Put64(&head, 16, flags);
        // Only a mark has a data length, the length of its text; a write's length stays 0 and its
        // sectors follow the header instead.
        Put64(&head, 24, flags & replay::kMark ? data.size() : 0);
        if (flags & replay::kMark)
            head.replace(32, data.size(), data);
        bytes += head;
        // Marks and discards are headers alone, so the reader must not skip any data sectors after
        // them.
        if (!(flags & (replay::kMark | replay::kDiscard)))
            for (uint64_t k = 0; k < sectors; ++k)
                bytes += std::string(kSector, data.empty() ? 'x' : data[static_cast<size_t>(k % data.size())]);
        ++count;
        return *this;
    }
    // One sector filled with c.
    LogMaker &write(uint64_t sector, char c, uint64_t flags = 0) { return entry(sector, 1, flags, std::string(1, c)); }
    // A flush names no sectors, so it adds a header and nothing else.
    LogMaker &flush() { return entry(0, 0, replay::kFlush); }
    std::string done() const
    {
        // Works on a copy, so the maker can keep appending after a call.
        std::string out = bytes;
        Put64(&out, 0, magic);
        Put64(&out, 8, replay::kVersion);
        Put64(&out, 16, count);
        // The sector size takes four bytes at offset 24, not eight like the fields before it.
        for (int i = 0; i < 4; ++i)
            out[24 + static_cast<size_t>(i)] = static_cast<char>(sector_size >> (8 * i));
        return out;
    }
};

struct Dir {
    std::string path;
    Dir()
    {
        char tmpl[] = "/tmp/yox-replay.XXXXXX";
        // mkdtemp rewrites the X's of tmpl in place, so on success tmpl holds the created name; on
        // failure path stays empty and the destructor does nothing.
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Dir()
    {
        if (path.empty())
            return;
        // Removes only the entries directly in the directory, skipping "." and ".."; it does not
        // recurse, so only files put straight into it are cleared before rmdir.
        if (DIR *dir = opendir(path.c_str())) {
            while (const dirent *e = readdir(dir))
                if (e->d_name[0] != '.')
                    unlink((path + "/" + e->d_name).c_str());
            closedir(dir);
        }
        rmdir(path.c_str());
    }
    std::string put(const std::string &name, const std::string &bytes) const
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
        return path + "/" + name;
    }
    std::string get(const std::string &name) const
    {
        // A missing file reads as an empty string.
        std::ifstream in(path + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The disk of that state as a string of one letter per sector ('.' for the
// base's zeros).
std::string Disk(const Dir &d, const std::string &log, const replay::Log &parsed, const replay::State &st,
                 uint64_t sectors)
{
    // Writes a zeroed base image of sectors sectors, so any sector that no applied write reached
    // reads back as '.'.
    const std::string base = d.put("base", std::string(static_cast<size_t>(sectors * kSector), '\0'));
    std::string why;
    EXPECT_TRUE(replay::make_state(log, parsed, st, base, d.path + "/out", &why)) << why;
    const std::string img = d.get("out");
    std::string letters;
    // One letter per whole sector, taken from its first byte, which is the sector's letter because
    // LogMaker fills each data sector with one character.
    for (size_t k = 0; k + kSector <= img.size(); k += kSector)
        letters += img[k] ? img[k] : '.';
    return letters;
}

TEST(CrashReplay, StatesAfterEachFlushHoldEveryEarlierWriteAndNoLaterOne)
{
    const Dir d;
    const std::string log =
        d.put("log", LogMaker().write(0, 'a').write(1, 'b').flush().write(0, 'c').write(2, 'd').flush().write(3, 'e').done());
    replay::Log parsed;
    std::string why;
    ASSERT_TRUE(replay::read_log(log, 4 * kSector, &parsed, &why)) << why;
    // Seven entries: the five writes and the two flushes.
    ASSERT_EQ(7u, parsed.entries.size());

    std::map<std::string, std::string> got;
    for (const replay::State &st : replay::states(parsed, replay::Settings{}))
        got[st.id] = Disk(d, log, parsed, st, 4);
    // Each epoch of two writes gives its two proper subsets; the last
    // epoch's one write has none; its end is the whole log.
    const std::map<std::string, std::string> want = {{"E0.1", "a..."}, {"E0.2", ".b.."}, {"F2", "ab.."},
                                                     {"E3.1", "cb.."}, {"E3.2", "abd."}, {"F5", "cbd."},
                                                     {"END", "cbde"}};
    // For example E3.1 keeps c of its epoch and drops d, so sector 0 shows c over the durable a
    // while sector 2 stays zero.
    EXPECT_EQ(want, got);
}

TEST(CrashReplay, EpochSamplesAreBoundedSeededAndKeepFuaWrites)
{
    const Dir d;
    LogMaker m;
    // The FUA write at sector 0 is followed by ten plain writes 'a' to 'j' at sectors 1 to 10, all
    // in one epoch that the flush at entry 11 ends.
    m.write(0, 'f', replay::kFua);
    for (char c = 'a'; c < 'a' + 10; ++c)
        m.write(static_cast<uint64_t>(c - 'a' + 1), c);
    const std::string log = d.put("log", m.flush().done());
    replay::Log parsed;
    std::string why;
    ASSERT_TRUE(replay::read_log(log, 11 * kSector, &parsed, &why)) << why;

    replay::Settings s;
    s.per_epoch = 5;
    s.seed = 7;
    const auto first = replay::states(parsed, s), again = replay::states(parsed, s);
    // The log ends on its flush, so its states are the five samples of the one epoch and F11.
    ASSERT_EQ(6u, first.size()) << "5 subsets and the flush";
    std::set<std::string> disks;
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(first[k].picked, again[k].picked) << "the same seed, the same states";
        const std::string disk = Disk(d, log, parsed, first[k], 11);
        disks.insert(disk);
        EXPECT_EQ('f', disk[0]) << first[k].id << ": a FUA write is durable at once";
        if (first[k].id[0] == 'E') {
            // An epoch sample is a proper, non-empty subset: some sector stays '.', and more than
            // the FUA write's 'f' is present.
            EXPECT_NE(std::string::npos, disk.find('.')) << first[k].id << " holds every write";
            EXPECT_NE("f..........", disk) << first[k].id << " holds none";
        }
    }
    EXPECT_EQ(6u, disks.size()) << "distinct states";

    s.seed = 8;
    const auto other = replay::states(parsed, s);
    bool differs = false;
    // The last state is F11, which holds every write whatever the seed, so only the samples before
    // it are compared.
    for (size_t k = 0; k + 1 < other.size(); ++k)
        differs = differs || other[k].picked != first[k].picked;
    EXPECT_TRUE(differs) << "another seed, other samples";

    s.max_states = 3;
    // The six states are bounded to three here; the expected last one is still F11.
    const auto few = replay::states(parsed, s);
    ASSERT_EQ(3u, few.size());
    EXPECT_EQ("F11", few.back().id) << "the bound keeps the run's last state";
}

// The program itself: its exit status and what it printed.
int Replay(const std::vector<std::string> &args, std::string *out, std::string *err, const Dir &d)
{
    // Runs the built yox_crash_replay through bed::command_for in a child whose stdout and stderr
    // go to files in d, read back only after the child has exited; returns the exit status, or -1
    // when the child ended by a signal, with 127 meaning a failed redirect or exec.
    std::vector<std::string> argv = {bed::build_dir() + "/tests/testbed/yox_crash_replay"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = bed::command_for(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        // O_NOFOLLOW makes the open fail on a symbolic link at that name instead of writing
        // through it.
        const int o = open((d.path + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        const int e = open((d.path + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        std::vector<char *> v;
        // execv wants writable char pointers; these point into argv's strings, which live until
        // the exec.
        for (auto &w : argv)
            v.push_back(&w[0]);
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *out = d.get("stdout");
    *err = d.get("stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrashReplay, ALogThatCannotBeTrustedStopsWithItsReasonAndNoState)
{
    // Four entries: a at 0, a flush, b at 1 and c at 2; only the last, entry 3, has its data
    // sector at the very end of the log.
    const std::string good = LogMaker().write(0, 'a').flush().write(1, 'b').write(2, 'c').done();
    LogMaker wrongMagic;
    wrongMagic.magic = 0x1234;
    LogMaker oddSector;
    oddSector.sector_size = 1000;
    LogMaker overCount = LogMaker().write(0, 'a').flush();
    // Two entries written but three counted, so the reader runs out at entry 2.
    overCount.count = 3;
    // Cutting 100 bytes from good lands inside entry 3's data sector; 20 bytes is less than the
    // first sector; entry(3, 2, ...) covers sectors 3 and 4 of a disk of 4 * 512 bytes, whose last
    // sector is 3.
    const struct {
        const char *what;
        std::string log;
        const char *reason;
    } cases[] = {
        {"cut in its data", good.substr(0, good.size() - 100), "cut short in the data of entry 3"},
        {"fewer entries than it counts", overCount.done(), "cut short at entry 2 of 3"},
        {"cut in its first sector", good.substr(0, 20), "cut short in its first sector"},
        {"wrong magic", wrongMagic.write(0, 'a').done(), "wrong magic"},
        {"odd sector size", oddSector.write(0, 'a').done(), "sector size 1000"},
        {"past the disk's end", LogMaker().write(0, 'a').entry(3, 2, 0, "z").done(), "entry 1 (sectors 3+2) lies past the disk's end at sector 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Dir d;
        // Each case has its own directory, so the check that no state file exists sees only this
        // case's attempt.
        const std::string log = d.put("log", c.log), base = d.put("base", std::string(4 * kSector, '\0'));
        replay::Log parsed;
        std::string why;
        EXPECT_FALSE(replay::read_log(log, 4 * kSector, &parsed, &why));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        // Both commands must refuse the log with exit status 2, print nothing on stdout and give
        // the reason and "no state judged" on stderr; 2048 bytes is the same four-sector disk.
        for (const auto &args : {std::vector<std::string>{"list", log, "2048"},
                                 std::vector<std::string>{"make", log, base, d.path + "/state", "F1"}}) {
            std::string out, err;
            EXPECT_EQ(2, Replay(args, &out, &err, d)) << args[0] << ": " << err;
            EXPECT_EQ("", out) << args[0];
            EXPECT_NE(std::string::npos, err.find(c.reason)) << args[0] << ": " << err;
            EXPECT_NE(std::string::npos, err.find("no state judged")) << args[0] << ": " << err;
        }
        EXPECT_NE(0, access((d.path + "/state").c_str(), F_OK)) << "no state made";
    }
    // The good log itself is taken, through the program too.
    const Dir d;
    std::string out, err;
    EXPECT_EQ(0, Replay({"check", d.put("log", good), "2048"}, &out, &err, d)) << err;
    // Four states: the first epoch's single write gives no subset, then F1, the two proper subsets
    // of the last epoch's two writes, and the end of the log.
    EXPECT_EQ("entries 4 writes 3 flushes 1 sector 512 states 4\n", out);
}

} // namespace
