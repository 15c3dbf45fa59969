// The sample device and its sample patch: the one place that says what a
// plausible update looks like, for the sample run and end-to-end cases.
// It grows with the updater.
#include "testbed.h"

#include <stdio.h>
#include <stdlib.h>

namespace bed {


namespace {

// Bytes that look like an image and differ per name.
std::string image_bytes(const std::string &name, size_t size)
{
  std::string s;
  s.reserve(size);
  unsigned v = 2166136261u;
  for (char c : name) {
    v = (v ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  while (s.size() < size) {
    v = v * 1103515245u + 12345u;
    s += static_cast<char>(v >> 24);
  }
  return s;
}

}  // namespace

Device sample_device()
{
  const std::string patch = kPatchDir;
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
      .sfdisk_partition(1, "/dev/sda1 2048 4982527 4980480 fd\n")
      .sfdisk_partition(3, "/dev/sda3 4982528 1953520064 1948537537 fd\n");
  if (loop_available(nullptr)) {
    dev.block_device("/dev/yarvboot2", "ext2", 8 * 1024)
        .device_file("/dev/yarvboot2", "/zImage", image_bytes("old zImage", 64 * 1024))
        .device_file("/dev/yarvboot2", "/rd.bin", image_bytes("old rd.bin", 96 * 1024))
        .device_file("/dev/yarvboot2", "/vendor", image_bytes("old vendor", 4 * 1024))
        .block_device("/dev/sda1", "ext2", 16 * 1024)
        .device_file("/dev/sda1", "/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
  }
  // The patch, unpacked on the volume as the device's web interface leaves it.
  dev.file(patch + "/VERSION",
           "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\n"
           "buildnumber=\"7321\"\nunique=\"yox_arm_ds1\"\nextractsize=\"2048\"\n"
           "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n")
      .file(patch + "/zImage", image_bytes("zImage", 64 * 1024))
      .file(patch + "/rd.bin", image_bytes("rd.bin", 96 * 1024))
      .file(patch + "/vendor", image_bytes("vendor", 4 * 1024))
      .dir(patch + "/packages")
      .file(patch + "/texts/enu/strings", "[update]\nfinished=\"The update has been completed.\"\n")
      .symlink(patch + "/updater", updater_path());
  // The system archive: an xz-compressed tar of a tiny system tree.
  dev.before_run([patch](const std::string &root) {
    std::string tree = root + "/tmp/.sample-system";
    std::string cmd = "mkdir -p '" + tree + "/etc' && echo sample >'" + tree + "/etc/issue' && tar -C '" +
                      tree + "' -cJf '" + root + patch + "/hda1.tgz' . && rm -rf '" + tree + "'";
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "sample: could not build hda1.tgz\n");
    }
  });
  return dev;
}

std::vector<std::string> sample_update_command()
{
  return {std::string(kPatchDir) + "/updater"};
}

}  // namespace bed
