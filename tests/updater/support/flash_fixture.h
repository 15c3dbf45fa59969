// The flash engine's cases on the simulated flash of the RedBoot models:
// the layout, a patch directory with images, the tables that the update
// run fills, and the progress records that the engine writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mtdsim.h"
#include "testbed.h"
#include "yarv_mtd.h"

namespace flash_test {

using bed::kPatchDir;
constexpr uint32_t kBase = bed::mtd::kRedbootFlashBase;
constexpr uint32_t kBlock = 0x20000;

// The six partitions of Sim::redboot(), with these data lengths.
std::vector<bed::mtd::FisEntry> Layout(const std::vector<uint32_t> &dataLengths = {});
// Sim::redboot() with that directory, every device filled with its own
// recognisable bytes (Old(n)), unlocked or not.
bed::mtd::Sim OldFlash(const std::vector<bed::mtd::FisEntry> &layout, bool fUnlocked = true);
std::string Old(int n, uint32_t size);
// A recognisable image of that length.
std::string Image(char seed, uint32_t length);

// A device with the patch directory holding these files (name -> bytes).
bed::Device PatchDevice(const bed::mtd::Sim &sim, const std::map<std::string, std::string> &files);

// Inside a body: the tables of the flash stage as the update run fills
// them, the patch directory as the current directory, and the FIS
// directory read from /dev/mtd5 (false when it cannot be read).
bool EnterFlashStage(std::vector<FIS_DIR_ENTRY> *pEntries);

// Inside a body: the progress records written since it was made, as the
// interposer keeps them; Values() reads what came so far.
class ProgressTap {
public:
    ProgressTap();
    std::vector<int> Values();
    std::string Letters() const { return letters_; }

private:
    off_t offset_ = 0;
    std::string letters_;
    std::vector<int> values_;
};

} // namespace flash_test
