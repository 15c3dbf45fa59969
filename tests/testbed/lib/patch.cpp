/*
 * Builds the input files of a test patch in memory, hands them to the patch maker in a scratch
 * directory, reads its output back and edits the output's checksum.yarv as a PatchSpec asks. Image
 * bytes come from a seeded generator, so a name gives the same bytes, and so the same checksum
 * line, in every run. patch_files is the center: patch_inputs feeds make_patch, whose results are
 * cached per process by updater and input checksums. patch_lines and migrated_names each call
 * patch_files again rather than taking its result. The same checksum helpers also give the lines
 * of the device's old boot files.
 */
#include "patch.h"

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal.h"
#include "patch_maker.h"
#include "testbed.h"

namespace bed {

namespace {

// Deterministic filler: the name is folded into a 32-bit seed by xor-and-multiply, then each byte
// is the top eight bits of the next step of a multiply-add generator, so different names give
// different streams and a name gives the same bytes in every run.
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

// Sizes are chosen per image name; any other name, such as "vendor", gets 5121 bytes. old_image
// takes 1000 less, so the new and old image of one name never have the same size.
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

// The CRC that the device's cksum -o 3 prints: zlib's crc32 over the bytes
// alone.
uint32_t cksum_crc(const std::string &bytes)
{
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib's crc32 takes its length as uInt, so the bytes are fed in pieces of at most 1 MiB;
  // chaining the pieces gives the same CRC as one call over all of them.
  for (size_t at = 0; at < bytes.size(); at += 1u << 20) {
    const size_t n = std::min<size_t>(bytes.size() - at, 1u << 20);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data() + at), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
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
  // The four-byte window starts at the middle, s / 2, and moves back when fewer than four bytes
  // follow it: 10 bytes give p = 5 and sample 15; 6 bytes give q = 3, 6 is not below 6, so p = 2;
  // 2 bytes give p = 0.
  const long p = q + 3 < s ? q : q > 3 ? q - 4 : s > 3 ? s - 4 : 0;
  long sum = 0;
  // The bound i < s keeps a file shorter than four bytes from being read past its end, so a 2-byte
  // file sums only two bytes.
  for (long i = p; i < p + 4 && i < s; ++i) {
    sum += static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  }
  *sample_out = s + p;
  *sum_out = sum;
}

// Reads the whole host file; a file that cannot be opened yields an empty string.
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
  // The bytes live for the whole process; while they stay empty, because mkdtemp, the shell
  // command or the read failed, each later call tries again.
  static std::string bytes;
  if (bytes.empty()) {
    char dir[] = "/tmp/bed-archive-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      return "";
    }
    const std::string d = dir;
    // The tree holds a short text file and a 300000-byte run of zeros, and tar's -J compresses it
    // with xz, so the archive is a real xz tar stream, unlike corrupt_archive's filler.
    const std::string cmd = "mkdir -p '" + d + "/tree/etc' && echo yox >'" + d + "/tree/etc/issue' && head -c 300000 " +
                            "/dev/zero >'" + d + "/tree/etc/blob' && tar -C '" + d + "/tree' -cJf '" + d + "/hda1.tgz' .";
    // The scratch directory is removed whether or not the command succeeded; the archive bytes are
    // by then in memory.
    if (system(cmd.c_str()) == 0) {
      bytes = host_file(d + "/hda1.tgz");
    }
    (void)!system(("rm -rf '" + d + "'").c_str());
  }
  return bytes;
}

std::string version(const PatchSpec &spec)
{
  // VERSION in the device's key="value" form: fixed 6.2 version fields, the spec's build number,
  // unique and extract size, and three further sizes fixed at 0.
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

// Only top-level names outside kSkip count, so "packages/yox-pkg.spk" and "texts/enu/strings" are
// never migrated, nor are hda1.tgz or RedBoot.msys.
bool migrated(const std::string &name) { return name.find('/') == std::string::npos && !skipped(name); }

// What the patch maker makes of these input files with that updater. A
// case asks for the same patch many times: the same input gives the same
// patch, made once per process.
std::map<std::string, std::string> make_patch(const std::map<std::string, std::string> &inputs,
                                              const std::string &updater)
{
  // The key is the updater path followed, for each input in the map's name order, by a NUL, the
  // name, a NUL and its "crc size" words, so the same inputs always give the same key.
  std::string key = updater;
  for (const auto &f : inputs) {
    key += '\0' + f.first + '\0' + cksum_words(f.second);
  }
  // Only successful makes are stored; a failure returns an empty map, and the next call with the
  // same inputs runs the maker again.
  static std::map<std::string, std::map<std::string, std::string>> made_before;
  auto it = made_before.find(key);
  if (it != made_before.end()) {
    return it->second;
  }
  std::map<std::string, std::string> out;
  char dir[] = "/tmp/bed-mkpatch-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << detail::errno_text("mkdtemp");
    return out;
  }
  const std::string d = dir;
  bool written = true;
  for (const auto &f : inputs) {
    const std::string path = d + "/in/" + f.first;
    // Parent directories are made first, since names like "packages/yox-pkg.spk" lie below in;
    // once one write fails the && skips the rest, and the failure is reported instead of running
    // the maker. The bootloader script gets mode 0755 so it can be run.
    written = written && detail::mkdir_p(path.substr(0, path.rfind('/')), 0755) &&
              detail::write_file(path, f.second, f.first == "uboot_do_upd.sh" ? 0755 : 0644);
  }
  mkpatch::Options opt;
  opt.input = d + "/in";
  opt.output = d + "/out";
  opt.updater = updater;
  // The sandbox runs the host's build of the updater, also on patches
  // whose file list the device's copy cannot take.
  opt.hostUpdater = true;
  opt.anyFileList = true;
  mkpatch::Made made;
  std::string why;
  if (!written) {
    ADD_FAILURE() << "the bed's patch input could not be written in " << d;
  } else if (!mkpatch::MakePatch(opt, &made, &why)) {
    ADD_FAILURE() << "the patch maker refused the bed's patch: " << why;
  } else {
    // The output directory is read back whole, so the map holds whatever the maker wrote there,
    // including its checksum.yarv.
    out = files_under(opt.output);
    made_before[key] = out;
  }
  // Every call that got past mkdtemp removes its scratch directory, whatever the outcome.
  detail::remove_tree(d);
  return out;
}

}  // namespace

namespace {

// The regular files under root/rel into out, named relative to root.
void read_tree(const std::string &root, const std::string &rel, std::map<std::string, std::string> *out)
{
  // rel is the path below root built up by recursion; the top call passes "", so keys carry no
  // leading slash, e.g. "packages/yox-pkg.spk".
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << detail::errno_text("opendir " + dir);
    return;
  }
  while (const struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is not descended into but
    // handed to read_file like any other entry; an entry lstat fails on is also tried with
    // read_file and reported if that fails.
    if (lstat((root + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      read_tree(root, sub, out);
    } else if (!detail::read_file(root + "/" + sub, &(*out)[sub])) {
      ADD_FAILURE() << detail::errno_text("read " + sub);
    }
  }
  closedir(d);
}

}  // namespace

std::map<std::string, std::string> files_under(const std::string &dir)
{
  std::map<std::string, std::string> files;
  read_tree(dir, "", &files);
  return files;
}

// The "new " and "old " prefixes give the two images of one name different seeds, and so different
// bytes.
std::string new_image(const std::string &name) { return pattern("new " + name, image_size(name)); }
std::string old_image(const std::string &name) { return pattern("old " + name, image_size(name) - 1000); }

std::string cksum_words(const std::string &bytes)
{
  // For a 5121-byte vendor image the words are its CRC in decimal, a space and "5121".
  return std::to_string(cksum_crc(bytes)) + " " + std::to_string(bytes.size());
}

std::string checksum_line(const std::string &name, const std::string &bytes)
{
  long at = 0, sum = 0;
  // For vendor (5121 bytes): q = 2560 and 2563 < 5121, so p = 2560; the sample field is 5121 +
  // 2560 = 7681 and the sum adds bytes 2560 to 2563.
  sample(bytes, &at, &sum);
  return cksum_words(bytes) + " " + name + " " + std::to_string(at) + " " + std::to_string(sum);
}

std::map<std::string, std::string> patch_inputs(const PatchSpec &spec)
{
  // VERSION, zImage, rd.bin, vendor and texts/enu/strings are present for every spec; the switches
  // add the rest.
  std::map<std::string, std::string> files;
  files["VERSION"] = version(spec);
  for (const char *name : {"zImage", "rd.bin", "vendor"}) {
    files[name] = new_image(name);
  }
  if (spec.bootloader) {
    // With bootloader_unchanged the patch carries the device's old bootloader bytes, the same that
    // old_image("RedBoot.msys") gives.
    files["RedBoot.msys"] = spec.bootloader_unchanged ? old_image("RedBoot.msys") : new_image("RedBoot.msys");
  }
  if (spec.uboot_script) {
    files["uboot_do_upd.sh"] = "pwd >>/tmp/uboot_do_upd.runs\n";
  }
  if (spec.noflashupdate) {
    files["noflashupdate"] = "";
  }
  if (spec.archive) {
    // corrupt_archive swaps in 4096 filler bytes that are not an xz stream.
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
  // extra goes last, so an extra file of the same name replaces any file the switches made.
  for (const auto &f : spec.extra) {
    files[f.first] = f.second;
  }
  return files;
}

std::map<std::string, std::string> patch_files(const PatchSpec &spec)
{
  std::map<std::string, std::string> inputs = patch_inputs(spec);
  // The maker refuses a patch without its archive; the bed's patch then
  // goes without it.
  const bool archive = inputs.count("hda1.tgz") != 0;
  if (!archive) {
    // An empty hda1.tgz satisfies the maker; erasing it from the output afterwards gives a patch
    // without the archive.
    inputs["hda1.tgz"] = "";
  }
  std::map<std::string, std::string> files = make_patch(inputs, updater_path());
  if (!archive) {
    files.erase("hda1.tgz");
  }

  std::string sums;
  // operator[] leaves an empty checksum.yarv if the maker wrote none; the loop then writes it back
  // empty.
  std::istringstream lines(files["checksum.yarv"]);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string crc, size, name;
    words >> crc >> size >> name;
    if (name == spec.no_line) {
      continue;
    }
    if (name == spec.wrong_line) {
      // Prefixing the digit 1 gives another CRC: "123 5121 vendor ..." becomes "1123 5121 vendor
      // ...", while size, name and sample stay as made.
      line = "1" + line;  // a CRC that no file has
    }
    sums += line + "\n";
  }
  files["checksum.yarv"] = sums;
  // leave_out files go only after the checksum rewrite, so checksum.yarv keeps lines for files
  // that are not there.
  for (const std::string &name : spec.leave_out) {
    files.erase(name);
  }
  return files;
}

std::vector<std::string> patch_lines(const PatchSpec &spec, const std::vector<std::string> &names)
{
  std::vector<std::string> out;
  // Each call builds the patch again through patch_files; make_patch's cache keeps the maker from
  // running twice for the same inputs.
  std::istringstream in(patch_files(spec)["checksum.yarv"]);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string crc, size, name;
    words >> crc >> size >> name;
    // Lines come out in checksum.yarv's order, not in the order of names, and a name with no line
    // adds nothing.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> migrated_names(const PatchSpec &spec)
{
  std::vector<std::string> names;
  // The map iterates sorted by name, so the names come out sorted.
  for (const auto &f : patch_files(spec)) {
    if (migrated(f.first)) {
      names.push_back(f.first);
    }
  }
  return names;
}

std::map<std::string, std::string> old_boot_files()
{
  // The ramdisk is stored as rd.gz with old_image("rd.bin")'s bytes, so it is 160 * 1024 + 17 -
  // 1000 = 162857 bytes.
  return {{"zImage", old_image("zImage")}, {"rd.gz", old_image("rd.bin")}, {"vendor", old_image("vendor")}};
}

std::string old_boot_checksum()
{
  std::string sums;
  // Lines follow the fixed order zImage, rd.gz, vendor; each pass calls old_boot_files, which
  // rebuilds all three images.
  for (const char *name : {"zImage", "rd.gz", "vendor"}) {
    sums += checksum_line(name, old_boot_files()[name]) + "\n";
  }
  return sums;
}

}  // namespace bed
