// The sample device and its sample patch: the one place that says what a
// plausible update looks like, for the sample run and end-to-end cases.
// The patch is the complete one that bed::patch_files builds, or one that
// the patch maker made on the host.
#include "patch.h"
#include "testbed.h"

namespace bed {


Device sample_device() { return sample_device(patch_files(PatchSpec{})); }

Device sample_device(const std::map<std::string, std::string> &patch)
{
  PatchSpec spec;
  spec.dir = kPatchDir;
  Device dev;
  // A model that boots from USB: its boot images live in /dev/yarvboot2.
  dev.dyn_module("1\n")
      .file("/etc.defaults/VERSION",
            "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\n"
            "buildnumber=\"7300\"\n")
      .file("/etc.defaults/yarvinfo.conf",
            "unique=\"yox_arm_ds1\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"no\"\n"
            "support_dual_head=\"no\"\nportbay=\"no\"\n")
      .volume("/volume1", 200 * 1024)
      .sfdisk_partition(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n")
      .sfdisk_partition(3, "/dev/sda3 4982528 1953520064 1948537537 fd Linux raid autodetect\n");
  if (loop_available(nullptr)) {
    dev.block_device("/dev/yarvboot2", "ext2", 8 * 1024)
        .device_file("/dev/yarvboot2", "/checksum.yarv", old_boot_checksum());
    for (const auto &f : old_boot_files()) {
      dev.device_file("/dev/yarvboot2", "/" + f.first, f.second);
    }
    dev.block_device("/dev/sda1", "ext2", 16 * 1024)
        .device_file("/dev/sda1", "/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
  }
  // The patch, unpacked on the volume as the device's web interface leaves it.
  for (const auto &f : patch) {
    dev.file(spec.dir + "/" + f.first, f.second,
             f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
  }
  return dev;
}

std::vector<std::string> sample_update_command()
{
  return {std::string(kPatchDir) + "/updater"};
}

}  // namespace bed
