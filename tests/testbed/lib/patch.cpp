#include "patch.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testbed.h"

namespace bed {

namespace {

std::string pattern(const std::string &name, size_t size)
{
  std::string s;
  s.reserve(size);
  uint32_t v = 2166136261u;
  for (char c : name) {
    v = (v ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  while (s.size() < size) {
    v = v * 1103515245u + 12345u;
    s += static_cast<char>(v >> 24);
  }
  return s;
}

size_t image_size(const std::string &name)
{
  if (name == "zImage") {
    return 96 * 1024;
  }
  if (name == "rd.bin") {
    return 160 * 1024 + 17;
  }
  if (name == "RedBoot.msys") {
    return 100 * 1024 + 3;
  }
  return 5 * 1024 + 1;
}

// The POSIX CRC that the cksum tool prints: the bytes, then the length.
uint32_t cksum_crc(const std::string &bytes)
{
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) {
        c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      }
      table[i] = c;
    }
  }
  uint32_t crc = 0;
  auto feed = [&](unsigned char b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
  for (char c : bytes) {
    feed(static_cast<unsigned char>(c));
  }
  for (uint64_t n = bytes.size(); n != 0; n >>= 8) {
    feed(static_cast<unsigned char>(n & 0xFF));
  }
  return ~crc;
}

// The sample at the middle of the file, placed by the sampler's rule.
void sample(const std::string &bytes, long *sample_out, long *sum_out)
{
  const long s = static_cast<long>(bytes.size());
  if (s == 0) {
    *sample_out = 0;
    *sum_out = 2767;  // the fixed sample of an empty file
    return;
  }
  const long q = s / 2;
  const long p = q + 3 < s ? q : q > 3 ? q - 4 : s > 3 ? s - 4 : 0;
  long sum = 0;
  for (long i = p; i < p + 4 && i < s; ++i) {
    sum += static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  }
  *sample_out = s + p;
  *sum_out = sum;
}

std::string host_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tiny system tree as tar through xz, made once with the host's tools.
std::string system_archive()
{
  static std::string bytes;
  if (bytes.empty()) {
    char dir[] = "/tmp/bed-archive-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      return "";
    }
    const std::string d = dir;
    const std::string cmd = "mkdir -p '" + d + "/tree/etc' && echo yox >'" + d + "/tree/etc/issue' && head -c 300000 " +
                            "/dev/zero >'" + d + "/tree/etc/blob' && tar -C '" + d + "/tree' -cJf '" + d + "/hda1.tgz' .";
    if (system(cmd.c_str()) == 0) {
      bytes = host_file(d + "/hda1.tgz");
    }
    (void)!system(("rm -rf '" + d + "'").c_str());
  }
  return bytes;
}

std::string version(const PatchSpec &spec)
{
  return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"" + spec.build +
         "\"\nunique=\"" + spec.unique + "\"\nextractsize=\"" + spec.extractsize +
         "\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n";
}

// The files that the stages handle themselves, outside the copy.
bool skipped(const std::string &name)
{
  static const char *const kSkip[] = {"hda1.tgz", "indexdb.txz", "yarvhdpack_img.txz", "checksum.yarv",
                                      "RedBoot.msys"};
  return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

bool migrated(const std::string &name) { return name.find('/') == std::string::npos && !skipped(name); }

}  // namespace

std::string new_image(const std::string &name) { return pattern("new " + name, image_size(name)); }
std::string old_image(const std::string &name) { return pattern("old " + name, image_size(name) - 1000); }

std::string cksum_words(const std::string &bytes)
{
  return std::to_string(cksum_crc(bytes)) + " " + std::to_string(bytes.size());
}

std::string checksum_line(const std::string &name, const std::string &bytes)
{
  long at = 0, sum = 0;
  sample(bytes, &at, &sum);
  return cksum_words(bytes) + " " + name + " " + std::to_string(at) + " " + std::to_string(sum);
}

std::map<std::string, std::string> patch_files(const PatchSpec &spec)
{
  std::map<std::string, std::string> files;
  files["VERSION"] = version(spec);
  for (const char *name : {"zImage", "rd.bin", "vendor"}) {
    files[name] = new_image(name);
  }
  files["updater"] = host_file(updater_path());
  if (spec.bootloader) {
    files["RedBoot.msys"] = spec.bootloader_unchanged ? old_image("RedBoot.msys") : new_image("RedBoot.msys");
  }
  if (spec.uboot_script) {
    files["uboot_do_upd.sh"] = "pwd >>/tmp/uboot_do_upd.runs\n";
  }
  if (spec.noflashupdate) {
    files["noflashupdate"] = "";
  }
  if (spec.archive) {
    files["hda1.tgz"] = spec.corrupt_archive ? pattern("not xz", 4096) : system_archive();
  }
  if (spec.packages) {
    files["packages/yox-pkg.spk"] = pattern("package", 2048);
  }
  if (spec.indexdb) {
    files["indexdb.txz"] = pattern("indexdb", 3000);
  }
  if (spec.hdpack) {
    files["yarvhdpack_img.txz"] = pattern("hdpack", 3000);
  }
  files["texts/enu/strings"] = "[update]\nfinished=\"The update has been completed.\"\n";
  for (const auto &f : spec.extra) {
    files[f.first] = f.second;
  }

  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto &f : files) {
    if (migrated(f.first)) {
      listed.emplace_back(f.first, f.second);
    }
  }
  listed.emplace_back("rd.gz", files["rd.bin"]);
  std::string sums;
  for (const auto &f : listed) {
    if (f.first == spec.no_line) {
      continue;
    }
    std::string line = checksum_line(f.first, f.second);
    if (f.first == spec.wrong_line) {
      line = "1" + line;  // a CRC that no file has
    }
    sums += line + "\n";
  }
  files["checksum.yarv"] = sums;
  return files;
}

std::vector<std::string> patch_lines(const PatchSpec &spec, const std::vector<std::string> &names)
{
  std::vector<std::string> out;
  std::istringstream in(patch_files(spec)["checksum.yarv"]);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string crc, size, name;
    words >> crc >> size >> name;
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> migrated_names(const PatchSpec &spec)
{
  std::vector<std::string> names;
  for (const auto &f : patch_files(spec)) {
    if (migrated(f.first)) {
      names.push_back(f.first);
    }
  }
  return names;
}

std::map<std::string, std::string> old_boot_files()
{
  return {{"zImage", old_image("zImage")}, {"rd.gz", old_image("rd.bin")}, {"vendor", old_image("vendor")}};
}

std::string old_boot_checksum()
{
  std::string sums;
  for (const char *name : {"zImage", "rd.gz", "vendor"}) {
    sums += checksum_line(name, old_boot_files()[name]) + "\n";
  }
  return sums;
}

}  // namespace bed
