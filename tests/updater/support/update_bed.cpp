/*
 * Builds the bed device for an update run of one BootLayout, and gives the progress records each
 * layout's flash stage is expected to write. UpdateBed's constructor sets up the simulated flash.
 * Build adds the version files and the volume, then fills the block devices in one of three ways:
 * from stored images, from an earlier run's result, or fresh with the old boot files and the
 * patch. The case's own steps go last. FlashRecord and FlashRecords turn kLayoutProgress into the
 * expected "P:" records, and Records joins lists of records.
 */
#include "update_bed.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "flash_fixture.h"

namespace updt_test {

namespace {

// The tree under path of an earlier run's root, into dev at the same path.
void CopyTree(bed::Device &dev, const std::string &root, const std::string &path)
{
    DIR *d = opendir((root + path).c_str());
    // A path missing from the earlier run copies nothing.
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string at = path + "/" + name;
        struct stat st;
        if (lstat((root + at).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The directory is made before its contents are copied, keeping its permission bits;
            // entries that are neither directories, symlinks nor regular files are skipped.
            dev.dir(at, st.st_mode & 07777);
            CopyTree(dev, root, at);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // One byte is kept free, so the longest target read is 4095 bytes; a link that cannot
            // be read is left out.
            const ssize_t n = readlink((root + at).c_str(), target, sizeof(target) - 1);
            if (n >= 0)
                dev.symlink(at, std::string(target, static_cast<size_t>(n)));
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(root + at, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            dev.file(at, bytes.str(), st.st_mode & 07777);
        }
    }
    closedir(d);
}

// The flash as a run left it, its devices where its FIS directory puts
// them (the kernel reads the directory at boot; an entry that is gone
// leaves the device where it was).
void RestartFlash(bed::mtd::Sim &sim, const std::string &flash)
{
    // The whole flash goes in at offset 0 first; the devices are then mapped onto it.
    sim.put(0, flash);
    const auto layout = flash_test::Layout();
    // The directory is read from the default layout's fixed slot, whatever the run wrote into the
    // entries.
    const std::string dir = flash.substr(layout[5].flash_base - flash_test::kBase, layout[5].size);
    for (int n = 0; n < 5; ++n) {
        // Scans whole entries only, and the first entry with the device's name wins.
        for (size_t i = 0; (i + 1) * bed::mtd::kFisEntrySize <= dir.size(); ++i) {
            const bed::mtd::FisEntry e = bed::mtd::fis_entry_at(dir, i);
            if (e.name != layout[static_cast<size_t>(n)].name)
                continue;
            // An entry lying off the flash or with zero size leaves the device where the
            // simulation already had it.
            if (e.flash_base >= flash_test::kBase &&
                uint64_t(e.flash_base - flash_test::kBase) + e.size <= sim.state.flash_size && e.size > 0)
                sim.device(n, e.flash_base - flash_test::kBase, e.size);
            break;
        }
    }
}

// The value each layout's flash stage records as it comes to each step of
// FlashStep, Start to End (-1: no such step); the run's own table is
// kLayoutProgress in updater/updater_run.cpp.
constexpr int kFlashSteps = static_cast<int>(FlashStep::End) + 1;
// Rows are indexed by the BootLayout value and columns by the FlashStep value, so both enums must
// keep this order.
constexpr int kLayoutProgress[][kFlashSteps] = {
    /* UsbBoot */ {0, 10, 30, 40, 60, 70, 80, -1, -1, -1, 100},
    /* Emmc */ {0, 10, 20, 30, 40, 50, -1, 60, 70, 80, 100},
    /* Mtd */ {0, -1, -1, -1, -1, -1, -1, 10, 20, 60, 100},
};

} // namespace

std::string FlashRecord(BootLayout layout, FlashStep step)
{
    const int value = kLayoutProgress[static_cast<int>(layout)][static_cast<int>(step)];
    // Steps a layout does not have give "", which callers skip.
    return value < 0 ? "" : "P:" + std::to_string(value);
}

std::vector<std::string> FlashRecords(BootLayout layout, FlashStep last)
{
    // The list always starts with kFlashCheck, even when no step is included.
    std::vector<std::string> records = {kFlashCheck};
    for (int i = 0; i <= static_cast<int>(last); ++i) {
        const FlashStep step = static_cast<FlashStep>(i);
        const std::string record = FlashRecord(layout, step);
        if (record.empty())
            continue;
        records.push_back(record);
        // An extra "P:*" entry follows each of these two steps whenever the layout records them.
        if (step == FlashStep::FisBackup || step == FlashStep::FisWrite)
            records.push_back("P:*");
    }
    return records;
}

// Joins the lists in the order given, duplicates kept.
std::vector<std::string> Records(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

UpdateBed::UpdateBed(BootLayout l, const bed::PatchSpec &s)
    : layout(l), spec(s),
      sim(l == BootLayout::UsbBoot ? bed::mtd::Sim(flash_test::kBase, flash_test::kBlock, flash_test::kBlock)
                                   : flash_test::OldFlash(flash_test::Layout({static_cast<uint32_t>(
                                         bed::old_image("RedBoot.msys").size())})))
{
    // The bootloader partition holds the old bootloader, padded as the
    // flash engine pads an image.
    if (layout != BootLayout::UsbBoot) {
        std::string boot = bed::old_image("RedBoot.msys");
        boot.resize(0x40000, '\xFF');
        sim.put_dev(0, boot);
    }
}

std::string UpdateBed::BootDevice() const
{
    // Mtd has no boot partition, and callers skip the empty name.
    return layout == BootLayout::UsbBoot ? "/dev/yarvboot2" : layout == BootLayout::Emmc ? "/dev/sda4" : "";
}

std::string UpdateBed::SystemDevice() const { return layout == BootLayout::Emmc ? "/dev/sda1" : "/dev/md0"; }

bed::Device &UpdateBed::Build()
{
    // The case's own steps change the device that the lines below make, so
    // they go last (a file of the patch included).
    if (std::find(kBootFileSystems.begin(), kBootFileSystems.end(), boot_fs) == kBootFileSystems.end())
        ADD_FAILURE() << "boot_fs \"" << boot_fs << "\" is none of kBootFileSystems";
    // The case's steps are moved out here and put back after the device is built.
    std::vector<bed::Device::Step> own;
    own.swap(dev.steps);
    const bool fEmmc = layout == BootLayout::Emmc;
    dev.timeout(120)
        .dyn_module(layout == BootLayout::UsbBoot ? "1\n" : "0\n")
        .file("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                       "productversion=\"6.2\"\nbuildnumber=\"" +
                                           system_build + "\"\nunique=\"yox_arm_ds1\"\n")
        .file("/etc.defaults/yarvinfo.conf", std::string("unique=\"yox_arm_ds1\"\nsupportraid=\"") +
                                                 (fEmmc ? "no" : "yes") + "\"\nsupport_emmc_boot=\"" +
                                                 (fEmmc ? "yes" : "no") + "\"\nsupport_dual_head=\"" +
                                                 (dual_head ? "yes" : "no") + "\"\nportbay=\"no\"\n");
    // Stored images are used when volume_store is set; otherwise the volume is a fresh one of
    // volume_kb.
    if (!volume_store.empty())
        dev.volume_at("/volume1", "ext4", volume_store, store_copies);
    else
        dev.volume("/volume1", volume_kb);
    dev.sfdisk_partition(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n")
        .sfdisk_partition(3, "/dev/sda3 4982528 1953520064 1948537537 fd Linux raid autodetect\n");
    if (!volume_store.empty()) {
        for (const std::string &b : {BootDevice(), SystemDevice()}) {
            if (b.empty())
                continue;
            // The boot device gets boot_fs and the system device always gets ext2; store_copies
            // chooses between copying the stored image and using it in place.
            const std::string &from = b == BootDevice() ? boot_store : system_store;
            const std::string fs = b == BootDevice() ? boot_fs : "ext2";
            if (store_copies)
                dev.block_device_copy(b, fs, from);
            else
                dev.block_device_at(b, fs, from);
        }
        // flash_bytes only counts together with stored images, and UsbBoot has no flash to
        // restart.
        if (layout != BootLayout::UsbBoot && !flash_bytes.empty())
            RestartFlash(sim, flash_bytes);
    } else if (restart) {
        // A restart copies the earlier run's block devices, its /volume1 tree and the flash its
        // run left, so the second run sees everything the first one changed.
        for (const std::string &b : {BootDevice(), SystemDevice()})
            if (!b.empty())
                dev.block_device_copy(b, b == BootDevice() ? boot_fs : "ext2", restart->host_device(b));
        CopyTree(dev, restart->root, "/volume1");
        if (layout != BootLayout::UsbBoot)
            RestartFlash(sim, bed::mtd::observe(restart->root).flash);
    } else {
        if (!BootDevice().empty()) {
            const std::string b = BootDevice();
            // A fresh boot partition of 4 MiB holds the old checksum.yarv and the old boot files.
            dev.block_device(b, boot_fs, 4 * 1024).device_file(b, "/checksum.yarv", bed::old_boot_checksum());
            for (const auto &f : bed::old_boot_files())
                dev.device_file(b, "/" + f.first, f.second);
        }
        dev.block_device(SystemDevice(), "ext2", system_kb)
            .device_file(SystemDevice(), "/etc.defaults/VERSION", "buildnumber=\"" + system_build + "\"\n");
        for (const auto &f : bed::patch_files(spec))
            dev.file(spec.dir + "/" + f.first, f.second,
                     f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
    }
    // Set before apply, so that the setting goes into the device with the rest of the simulation.
    if (fast_sleep)
        sim.fast_sleep();
    sim.apply(dev);
    dev.steps.insert(dev.steps.end(), own.begin(), own.end());
    return dev;
}

std::vector<std::string> UpdateBed::Command(const std::vector<std::string> &options) const
{
    // The updater is run from the patch directory, with the options after it.
    std::vector<std::string> argv = {spec.dir + "/updater"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// googletest uses this to print a BootLayout, and LayoutName uses the same text for the
// parameterised cases' names.
void PrintTo(BootLayout layout, std::ostream *os)
{
    *os << (layout == BootLayout::UsbBoot ? "UsbBoot" : layout == BootLayout::Emmc ? "Emmc" : "Mtd");
}

std::string LayoutName(const testing::TestParamInfo<BootLayout> &info)
{
    return testing::PrintToString(info.param);
}

} // namespace updt_test
