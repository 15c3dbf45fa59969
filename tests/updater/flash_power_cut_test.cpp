// A measurement, not a check: where the power goes off during a flash
// write, and what each partition holds afterwards (old, new or broken).
// Run with --gtest_also_run_disabled_tests --gtest_filter='*PowerCut*'.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "updt_flash.h"

namespace {

using namespace flash_test;

const char *State(const std::string &flash, uint32_t oldAt, const std::string &oldBytes, uint32_t newAt,
                  uint32_t newSize, const std::string &image)
{
    std::string want = image;
    want.resize(newSize, '\xFF');
    if (!image.empty() && flash.compare(newAt, newSize, want) == 0)
        return "new";
    if (flash.compare(oldAt, oldBytes.size(), oldBytes) == 0)
        return "old";
    return "broken";
}

TEST(FlashPowerCut, DISABLED_Table)
{
    REQUIRE_BED();
    const auto layout = Layout({0x30000, 0x180000, 0x400000, 0x1000, 0x1000, 0x600});
    const std::string zImage = Image('z', 0x150000), rd = Image('r', 0x300000);
    const uint64_t cuts[] = {0, 0x4000, 0xA0000, 0x150000 - 1, 0x150000, 0x150000 + 0x100, 0x300000, 0x450000 - 1,
                             0x450000, 0x450000 + 0x100};
    printf("%-10s %-8s %-8s %-8s %-8s\n", "cut after", "zImage", "rd.gz", "FIS dir", "others");
    for (uint64_t cut : cuts) {
        bed::mtd::Sim sim = OldFlash(layout, false);
        sim.power_cut(cut);
        bed::Device dev = PatchDevice(sim, {{"zImage", zImage}, {"rd.bin", rd}});
        bed::Run r = bed::run(dev, [] {
            std::vector<FIS_DIR_ENTRY> entries;
            if (!EnterFlashStage(&entries))
                return 1;
            const int n = static_cast<int>(entries.size());
            if (UPDTInitPatchInfo(entries.data(), n) != 0 || UPDTBackupOldPartition(entries.data(), n) != 0)
                return 1;
            return UPDTDoPatch(entries.data(), n) == 0 ? 0 : 2;
        });
        const bed::mtd::Observed o = bed::mtd::observe(r.root);
        const std::string &f = o.flash;
        auto at = [&](size_t i) { return layout[i].flash_base - kBase; };
        auto old = [&](size_t i) { return sim.flash.substr(at(i), layout[i].size); };
        std::string dirWant = sim.flash.substr(at(5), layout[5].size);
        const char *dir = f.compare(at(5), layout[5].size, dirWant) == 0 ? "old" : "changed";
        bool othersOld = true;
        for (size_t i : {0u, 3u, 4u})
            othersOld = othersOld && f.compare(at(i), layout[i].size, old(i)) == 0;
        printf("%-10llu %-8s %-8s %-8s %-8s%s\n", static_cast<unsigned long long>(cut),
               State(f, at(1), old(1), at(1), layout[1].size, zImage),
               State(f, at(2), old(2), at(2), layout[2].size, rd), dir, othersOld ? "old" : "broken",
               o.state.power_off ? "" : "  (no cut: run ended first)");
    }
}

} // namespace
