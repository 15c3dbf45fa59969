// yox_crash_replay check LOG DISK_BYTES
// yox_crash_replay list LOG DISK_BYTES [-s SEED] [-e PER_EPOCH] [-m MAX]
// yox_crash_replay make LOG BASE OUT ID [-s SEED] [-e PER_EPOCH] [-m MAX]
//
// check reads the log and prints its entries, writes, flushes and epochs;
// list prints one crash state a line (id, first entry not present, entries
// present in full, the epoch's entries picked); make writes the disk of
// that state: a copy of BASE (the disk before the log's first entry) with
// the state's writes applied. A log that cannot be trusted stops each of
// them with its reason and exit status 2; no state is listed or made.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "replay.h"

namespace {

int Usage()
{
    fprintf(stderr, "usage: yox_crash_replay check LOG DISK_BYTES\n"
                    "       yox_crash_replay list LOG DISK_BYTES [-s SEED] [-e PER_EPOCH] [-m MAX]\n"
                    "       yox_crash_replay make LOG BASE OUT ID [-s SEED] [-e PER_EPOCH] [-m MAX]\n");
    return 64;
}

bool Number(const char *text, uint64_t *v)
{
    char *end = nullptr;
    *v = strtoull(text, &end, 0);
    return *text != '\0' && *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return Usage();
    const std::string cmd = argv[1], logPath = argv[2];
    const int fixed = cmd == "make" ? 6 : 4;
    if ((cmd != "check" && cmd != "list" && cmd != "make") || argc < fixed)
        return Usage();
    replay::Settings s;
    for (int i = fixed; i < argc; i += 2) {
        uint64_t v = 0;
        if (i + 1 >= argc || !Number(argv[i + 1], &v))
            return Usage();
        const std::string opt = argv[i];
        if (opt == "-s")
            s.seed = v;
        else if (opt == "-e")
            s.per_epoch = static_cast<unsigned>(v);
        else if (opt == "-m")
            s.max_states = static_cast<unsigned>(v);
        else
            return Usage();
    }
    uint64_t diskBytes = 0;
    if (cmd == "make") {
        struct stat st;
        if (stat(argv[3], &st) != 0) {
            perror(argv[3]);
            return 2;
        }
        diskBytes = static_cast<uint64_t>(st.st_size);
    } else if (!Number(argv[3], &diskBytes)) {
        return Usage();
    }
    replay::Log log;
    std::string why;
    if (!replay::read_log(logPath, diskBytes, &log, &why)) {
        fprintf(stderr, "yox_crash_replay: %s; no state judged\n", why.c_str());
        return 2;
    }
    const std::vector<replay::State> all = replay::states(log, s);
    if (cmd == "check") {
        size_t writes = 0, flushes = 0;
        for (const replay::Entry &e : log.entries) {
            flushes += (e.flags & replay::kFlush) != 0;
            writes += (e.flags & replay::kMark) == 0 && e.sectors > 0;
        }
        printf("entries %zu writes %zu flushes %zu sector %u states %zu\n", log.entries.size(), writes, flushes,
               log.sector_size, all.size());
        return 0;
    }
    if (cmd == "list") {
        for (const replay::State &st : all) {
            std::string picked;
            for (size_t k : st.picked)
                picked += (picked.empty() ? "" : ",") + std::to_string(k);
            printf("%s\t%zu\t%zu\t%s\n", st.id.c_str(), st.instant, st.durable, picked.empty() ? "-" : picked.c_str());
        }
        return 0;
    }
    for (const replay::State &st : all)
        if (st.id == argv[5]) {
            if (!replay::make_state(logPath, log, st, argv[3], argv[4], &why)) {
                fprintf(stderr, "yox_crash_replay: %s\n", why.c_str());
                return 2;
            }
            return 0;
        }
    fprintf(stderr, "yox_crash_replay: no state %s in this log with these settings\n", argv[5]);
    return 2;
}
