// A measurement, not a check: the flash traffic of a sample update against
// the least that its steps need, and the engine's time against that of its
// dd and cksum children. Run with --gtest_also_run_disabled_tests
// --gtest_filter='*FlashBenchmark*'.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "updt_flash.h"

namespace {

using namespace flash_test;

double Seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

TEST(FlashBenchmark, DISABLED_SampleUpdate)
{
    REQUIRE_BED();
    const auto layout = Layout({0x30000, 0x180000, 0x400000, 0x1000, 0x1000, 0x600});
    const std::string zImage = Image('z', 0x150000), rd = Image('r', 0x300000), loader = Image('b', 0x30000);
    bed::mtd::Sim sim = OldFlash(layout, false);
    bed::Device dev = PatchDevice(sim, {{"zImage", zImage}, {"rd.bin", rd}, {"RedBoot.msys", loader}});
    bed::Run r = bed::run(dev, [] {
        std::vector<FIS_DIR_ENTRY> entries;
        if (!EnterFlashStage(&entries))
            return 1;
        const int n = static_cast<int>(entries.size());
        timeval t0, t1;
        gettimeofday(&t0, nullptr);
        const bool fOk = UPDTInitPatchInfo(entries.data(), n) == 0 && UPDTBackupOldPartition(entries.data(), n) == 0 &&
                         UPDTDoPatch(entries.data(), n) == 0;
        gettimeofday(&t1, nullptr);
        rusage children;
        getrusage(RUSAGE_CHILDREN, &children);
        fprintf(stderr, "engine wall %.3f s, children user+sys %.3f s\n", Seconds(t1) - Seconds(t0),
                Seconds(children.ru_utime) + Seconds(children.ru_stime));
        return fOk ? 0 : 2;
    });
    ASSERT_TRUE(updt_test::RanClean(r));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    // Least: every device read once by its dump, the written rows erased
    // whole, written and read back once. The bootloader comparison's cksum
    // of mtd0 and the directory reads of mtd5 come on top.
    const uint64_t image[6] = {loader.size(), zImage.size(), rd.size(), 0, 0, 0};
    printf("%s", r.err.substr(r.err.rfind("engine wall")).c_str());
    printf("%-6s %10s %10s %10s %10s %10s %10s\n", "device", "erased", "min", "written", "min", "read", "min");
    for (int n = 0; n < 6; ++n) {
        const bed::mtd::DevState &d = o.dev(n);
        const uint64_t size = layout[static_cast<size_t>(n)].size;
        const bool fWritten = image[n] != 0;
        printf("mtd%-3d %10llu %10llu %10llu %10llu %10llu %10llu\n", n, static_cast<unsigned long long>(d.erased),
               static_cast<unsigned long long>(fWritten ? size : 0), static_cast<unsigned long long>(d.written),
               static_cast<unsigned long long>(image[n]), static_cast<unsigned long long>(d.read),
               static_cast<unsigned long long>(size + image[n]));
    }
}

} // namespace
