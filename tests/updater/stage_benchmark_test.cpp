// A measurement, not a check: the system-file stage with an archive that
// extracts to 256 MiB, staged once extracted and once moved, in the bed.
// It prints the stage's own CPU time against its children's (xz, cp, mv,
// cksum), the process's peak RSS and its growth during the stage. Run with
// --gtest_also_run_disabled_tests --gtest_filter='*StageBenchmark*' (or
// scripts/stage-benchmark.sh).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "patch.h"
#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "testbed.h"
#include "updt_stage.h"
#include "updt_state.h"
#include "updt_version.h"

namespace {

constexpr size_t kExtractedMiB = 256;

double Now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double Seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char *szField)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(szField) + ":";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return atol(line.c_str() + prefix.size());
    return -1;
}

// hda1.tgz of a tar holding one file of kExtractedMiB: a random 64 KiB
// block repeated, so xz packs it quickly and unpacks at full speed.
bool MakeArchive()
{
    std::mt19937 gen(7);
    std::string block(64 * 1024, '\0');
    for (char &ch : block)
        ch = static_cast<char>(gen() & 0xFF);
    {
        std::ofstream out("/volume1/bench/system.img", std::ios::binary);
        for (size_t i = 0; i < kExtractedMiB * 16; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out)
            return false;
    }
    return system("cd /volume1/bench && tar -cf - system.img | xz -0 >hda1.tgz && rm -f system.img") == 0;
}

struct Figures {
    double wall, self, children;
    long rssBefore, hwmAfter, maxrss;
};

Figures Measure(const UPDT_PATCH_INFO &info, int fExtract)
{
    rusage selfBefore, childBefore, selfAfter, childAfter;
    getrusage(RUSAGE_SELF, &selfBefore);
    getrusage(RUSAGE_CHILDREN, &childBefore);
    Figures f{};
    f.rssBefore = StatusKiB("VmRSS");
    const double t0 = Now();
    EXPECT_EQ(UPDTStageSystemFiles(&info, fExtract), 0);
    f.wall = Now() - t0;
    getrusage(RUSAGE_SELF, &selfAfter);
    getrusage(RUSAGE_CHILDREN, &childAfter);
    f.hwmAfter = StatusKiB("VmHWM");
    f.maxrss = selfAfter.ru_maxrss;
    f.self = Seconds(selfAfter.ru_utime) + Seconds(selfAfter.ru_stime) - Seconds(selfBefore.ru_utime) -
             Seconds(selfBefore.ru_stime);
    f.children = Seconds(childAfter.ru_utime) + Seconds(childAfter.ru_stime) - Seconds(childBefore.ru_utime) -
                 Seconds(childBefore.ru_stime);
    return f;
}

void Print(const char *szHow, const Figures &f)
{
    printf("%-9s wall %6.2f s   stage CPU %6.3f s   children CPU %6.2f s   stage/children %5.2f %%\n", szHow, f.wall,
           f.self, f.children, f.children > 0 ? 100.0 * f.self / f.children : 0.0);
    printf("%-9s RSS before %5ld KiB   peak (VmHWM) %5ld KiB   growth %5ld KiB\n", "", f.rssBefore, f.hwmAfter,
           f.hwmAfter - f.rssBefore);
}

TEST(StageBenchmark, DISABLED_ExtractedAndMoved)
{
    REQUIRE_BED();
    bed::PatchSpec spec;
    spec.dir = "/volume1/bench";
    bed::Device dev;
    dev.timeout(600)
        .volume("/volume1", 700 * 1024)
        .file("/etc.defaults/yarvinfo.conf", "unique=\"yox_arm_ds1\"\nportbay=\"yes\"\n");
    for (const auto &f : bed::patch_files(spec))
        dev.file(spec.dir + "/" + f.first, f.second);
    bed::mtd::Sim(flash_test::kBase, flash_test::kBlock, flash_test::kBlock).apply(dev);
    bed::Run r = bed::run(dev, [=] {
        EXPECT_TRUE(MakeArchive());
        snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", spec.dir.c_str());
        EXPECT_EQ(chdir(spec.dir.c_str()), 0);
        UPDT_PATCH_INFO info = {};
        info.extractsize = kExtractedMiB * 1024;
        // The bed's body is a fork of the test program: its resident pages
        // count from the start, so the growth is the stage's own share.
        printf("archive %lld KiB, extracts to %zu MiB\n",
               static_cast<long long>(std::ifstream("hda1.tgz", std::ios::ate | std::ios::binary).tellg() / 1024),
               kExtractedMiB);
        Print("extracted", Measure(info, 1));
        // The patch moves only once; bring back what the first run moved.
        EXPECT_EQ(system("mv /volume1/YarvUpgradePackages packages && mv /volume1/YarvUpgradeIndexdb.txz indexdb.txz "
                         "&& mv /volume1/YarvUpgradeYarvhdpackImg.txz yarvhdpack_img.txz && rm -f "
                         "/volume1/YarvUpgrade.tar"),
                  0);
        info.extractsize = int64_t{1} << 40;  // more than the volume: moved
        const Figures moved = Measure(info, 0);
        Print("moved", moved);
        printf("process peak RSS (ru_maxrss) %ld KiB\n", moved.maxrss);
        fflush(stdout);
        return 0;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    printf("%s", r.out.c_str());
}

} // namespace
