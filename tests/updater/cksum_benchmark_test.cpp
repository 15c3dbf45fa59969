// A measurement, not a check: the verification of a directory against one
// run of the tool over the same files, and against one run per file, in
// the same sandbox. Run with --gtest_also_run_disabled_tests
// --gtest_filter='*CksumBenchmark*' (or scripts/cksum-benchmark.sh).
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/cksum_fixture.h"
#include "testbed.h"
#include "updt_cksum.h"

namespace {


// Returns wall-clock seconds with microsecond resolution as a double, so subtracting two calls
// gives an elapsed time.
double Now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Fills path with size bytes: a random mebibyte repeated (the tool's work
// does not depend on the bytes).
void MakeFile(const std::string &path, size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    // The block is at most 1 MiB (1 << 20), so a 400-byte file gets a 400-byte block.
    std::string block(std::min<size_t>(size, 1 << 20), '\0');
    for (char &ch : block)
        ch = static_cast<char>(gen() & 0xFF);
    std::string content;
    content.reserve(size);
    while (content.size() < size)
        content.append(block, 0, std::min(block.size(), size - content.size()));
    cksum_test::WriteFile(path, content);
}

// The best of nine for fn: the least disturbed by other work.
template <typename Fn> double Best(Fn fn)
{
    // Starts far above any run, so the first time measured replaces it.
    double best = 1e9;
    for (int i = 0; i < 9; ++i) {
        const double t0 = Now();
        fn();
        best = std::min(best, Now() - t0);
    }
    return best;
}

void RunTool(const std::vector<std::string> &paths)
{
    // exec makes the shell become the tool, so the pipe and pclose deal with the tool itself.
    std::string cmd = "exec /usr/bin/cksum -o 3";
    for (const std::string &p : paths)
        cmd += " '" + p + "'";
    FILE *pPipe = popen(cmd.c_str(), "r");
    char sz[512];
    // The output is read and thrown away to the end, so the tool is never held up by a full pipe,
    // and pclose waits for it to finish.
    while (pPipe != nullptr && fgets(sz, sizeof(sz), pPipe) != nullptr) {
    }
    if (pPipe != nullptr)
        pclose(pPipe);
}

// One measured set: a label for the printout, and each file's name under /b with its size in
// bytes.
struct Set {
    const char *name;
    std::vector<std::pair<std::string, size_t>> files;
};

TEST(CksumBenchmark, DISABLED_VerifyAgainstOneToolRun)
{
    REQUIRE_BED();
    Set patch{"patch-like directory", {{"hda1.tgz", 128u << 20}, {"zImage", 3u << 20}, {"rd.bin", 5u << 20},
                                       {"RedBoot.msys", 2u << 20}, {"VERSION", 400}}};
    // Thirty small files texts/tN/strings of 2000 to 4900 bytes (2000 + 100 × 29).
    for (int i = 0; i < 30; ++i)
        patch.files.push_back({"texts/t" + std::to_string(i) + "/strings", 2000u + 100u * static_cast<size_t>(i)});
    const Set boot{"three boot files", {{"zImage", 3u << 20}, {"rd.gz", 5u << 20}, {"vendor", 64u << 10}}};
    for (const Set &set : {patch, boot}) {
        bed::Device dev;
        // The directories exist before the run because MakeFile writes into them, and the long
        // timeout leaves room for 27 timed passes.
        dev.dir("/b/texts").timeout(600);
        for (int i = 0; i < 30; ++i)
            dev.dir("/b/texts/t" + std::to_string(i));
        bed::Run r = bed::run(dev, [&set] {
            std::vector<std::string> names, paths;
            // Seeds 1, 2, 3 and so on give each file its own random block.
            unsigned seed = 1;
            for (const auto &f : set.files) {
                MakeFile("/b/" + f.first, f.second, seed++);
                names.push_back(f.first);
                paths.push_back("/b/" + f.first);
            }
            // The list is built from the files just written, so the verification should find every
            // line matching.
            cksum_test::WriteFile("/b/" CKSUM_FILE_NAME, cksum_test::ListOf(cksum_test::FieldsOf("/b", names)));
            int code = 0;
            // code ORs the results of all nine verifications, so a failure in any pass shows.
            const double tVerify = Best([&code] { code |= CksumFileVerify("/b", 0); });
            const double tOne = Best([&paths] { RunTool(paths); });
            // Calls the tool once per file, to set the per-process cost against a single run over
            // all the files.
            const double tEach = Best([&paths] {
                for (const std::string &p : paths)
                    RunTool({p});
            });
            printf("%-22s %3zu files: verify %.3f s, one tool run %.3f s (ratio %.2f), a run per file %.3f s "
                   "(ratio %.2f)\n",
                   set.name, paths.size(), tVerify, tOne, tVerify / tOne, tEach, tEach / tOne);
            // A failed verification makes the run return 1.
            return code == 0 ? 0 : 1;
        });
        ASSERT_TRUE(updt_test::RanClean(r));
        // The table printed inside the run comes back in r.out and is shown here.
        printf("%s", r.out.c_str());
    }
}

} // namespace
