/*
 * Sets up the simulated RedBoot flash for the flash engine's cases and reads what the engine
 * leaves behind. Layout sets out the six partitions back to back from kBase. OldFlash fills each
 * device with its own pattern and writes the FIS directory into device 5. PatchDevice puts the
 * patch files into a device. EnterFlashStage then runs inside the body: it fills the global tables
 * as the update run does and reads the directory back. ProgressTap reads the interposer's record
 * file from the point where the tap was made.
 */
#include "flash_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "updt_flash.h"
#include "updt_state.h"
#include "updt_status.h"

namespace flash_test {

std::vector<bed::mtd::FisEntry> Layout(const std::vector<uint32_t> &dataLengths)
{
    const struct {
        const char *name;
        uint32_t size;
    } parts[] = {
        {"RedBoot", 0x40000}, {"zImage", 0x200000},        {"rd.gz", 0x560000},
        {"vendor", 0x20000},  {"RedBoot Config", 0x20000}, {"FIS Directory", 0x20000},
    };
    std::vector<bed::mtd::FisEntry> dir;
    uint32_t at = 0;
    // Offsets add up: RedBoot at kBase, zImage at kBase+0x40000, rd.gz at kBase+0x240000, vendor
    // at +0x7A0000, RedBoot Config at +0x7C0000 and FIS Directory at +0x7E0000, which ends at
    // +0x800000.
    for (size_t i = 0; i < 6; ++i) {
        bed::mtd::FisEntry e;
        e.name = parts[i].name;
        e.flash_base = kBase + at;
        e.size = parts[i].size;
        // A shorter dataLengths leaves the later entries with data length 0.
        e.data_length = i < dataLengths.size() ? dataLengths[i] : 0;
        dir.push_back(e);
        at += parts[i].size;
    }
    return dir;
}

std::string Old(int n, uint32_t size)
{
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<uint32_t>(n) * 31 + (i >> 9)) & 0xFF);
    return bytes;
}

std::string Image(char seed, uint32_t length)
{
    std::string bytes(length, '\0');
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((static_cast<unsigned char>(seed) + i * 13 + (i >> 11)) & 0xFF);
    return bytes;
}

bed::mtd::Sim OldFlash(const std::vector<bed::mtd::FisEntry> &layout, bool fUnlocked)
{
    bed::mtd::Sim sim = bed::mtd::Sim::redboot();
    // Only devices 0 to 4 get Old bytes, each as large as its layout entry; device 5 gets the
    // directory below.
    for (int n = 0; n < 5; ++n)
        sim.put_dev(n, Old(n, layout[static_cast<size_t>(n)].size));
    std::string dir = bed::mtd::fis_directory(layout);
    // The unused rest of the directory partition reads as erased flash (0xFF).
    dir.resize(layout[5].size, '\xFF');
    sim.put_dev(5, dir);
    if (fUnlocked)
        sim.unlocked();
    return sim;
}

bed::Device PatchDevice(const bed::mtd::Sim &sim, const std::map<std::string, std::string> &files)
{
    bed::Device dev;
    dev.timeout(90);
    dev.dir(kPatchDir);
    for (const auto &file : files)
        dev.file(std::string(kPatchDir) + "/" + file.first, file.second);
    sim.apply(dev);
    return dev;
}

bool EnterFlashStage(std::vector<FIS_DIR_ENTRY> *pEntries)
{
    // The tables are copied from their templates in the order the update run fills them. The
    // working directory must be the patch directory, because the flash stage works from it.
    memcpy(gBootPartTable, gMtdPartTemplate, sizeof(gMtdPartTemplate));
    gBootPartCount = UPDT_MTD_PART_ROWS;
    memcpy(gMtdDevMap, gMtdDevMapTemplate, sizeof(gMtdDevMapTemplate));
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", "/dev/mtd5");
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
    if (chdir(kPatchDir) != 0)
        return false;
    int32_t cb = 0;
    // The first call, with no buffer, only reports the entry count and the bytes needed in cb. The
    // second call fills the vector, and it counts as success only if it returns the same count.
    const int n = YARVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cb);
    if (n <= 0)
        return false;
    pEntries->assign(static_cast<size_t>(n), FIS_DIR_ENTRY{});
    return YARVMTDGetPartitionInfo("/dev/mtd5", pEntries->data(), cb, &cb) == n;
}

ProgressTap::ProgressTap()
{
    struct stat st;
    // Starting at the record file's current size means only records written after the tap was made
    // are seen; with no file yet, the tap reads from the start.
    if (stat(bed::mtd::kProgressRecord, &st) == 0)
        offset_ = st.st_size;
}

std::vector<int> ProgressTap::Values()
{
    // The interposer keeps every record written, one "L:value" a line.
    std::ifstream in(bed::mtd::kProgressRecord);
    in.seekg(offset_);
    std::string line;
    // A last line with no newline yet sets eof and is not taken, so offset_ stays before it and
    // the next call reads it whole.
    while (std::getline(in, line) && !in.eof()) {
        // The offset moves past malformed lines too, so they are skipped once and never read
        // again.
        offset_ += static_cast<off_t>(line.size() + 1);
        if (line.size() < 3 || line[1] != ':')
            continue;
        letters_ += line[0];
        values_.push_back(atoi(line.c_str() + 2));
    }
    // Returns every value seen since construction, not only the ones read by this call.
    return values_;
}

} // namespace flash_test
