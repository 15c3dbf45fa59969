#include "update_bed.h"

#include <cstdint>

#include "flash_fixture.h"

namespace updt_test {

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
    return layout == BootLayout::UsbBoot ? "/dev/yarvboot2" : layout == BootLayout::Emmc ? "/dev/sda4" : "";
}

std::string UpdateBed::SystemDevice() const { return layout == BootLayout::Emmc ? "/dev/sda1" : "/dev/md0"; }

bed::Device &UpdateBed::Build()
{
    const bool fEmmc = layout == BootLayout::Emmc;
    dev.timeout(120)
        .dyn_module(layout == BootLayout::UsbBoot ? "1\n" : "0\n")
        .file("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                       "productversion=\"6.2\"\nbuildnumber=\"" +
                                           system_build + "\"\nunique=\"yox_arm_ds1\"\n")
        .file("/etc.defaults/yarvinfo.conf", std::string("unique=\"yox_arm_ds1\"\nsupportraid=\"") +
                                                 (fEmmc ? "no" : "yes") + "\"\nsupport_emmc_boot=\"" +
                                                 (fEmmc ? "yes" : "no") + "\"\nsupport_dual_head=\"" +
                                                 (dual_head ? "yes" : "no") + "\"\nportbay=\"no\"\n")
        .volume("/volume1", volume_kb)
        .sfdisk_partition(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n")
        .sfdisk_partition(3, "/dev/sda3 4982528 1953520064 1948537537 fd Linux raid autodetect\n");
    if (!BootDevice().empty()) {
        const std::string b = BootDevice();
        dev.block_device(b, "ext2", 4 * 1024).device_file(b, "/checksum.yarv", bed::old_boot_checksum());
        for (const auto &f : bed::old_boot_files())
            dev.device_file(b, "/" + f.first, f.second);
    }
    dev.block_device(SystemDevice(), "ext2", 16 * 1024)
        .device_file(SystemDevice(), "/etc.defaults/VERSION", "buildnumber=\"" + system_build + "\"\n");
    for (const auto &f : bed::patch_files(spec))
        dev.file(spec.dir + "/" + f.first, f.second, f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
    if (fast_sleep)
        sim.fast_sleep();
    sim.apply(dev);
    return dev;
}

std::vector<std::string> UpdateBed::Command(const std::vector<std::string> &options) const
{
    std::vector<std::string> argv = {spec.dir + "/updater"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

} // namespace updt_test
