#include "update_bed.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "flash_fixture.h"

namespace updt_test {

namespace {

const char *const kBootFiles[] = {"zImage", "rd.bin", "vendor"};

std::string Pattern(const std::string &name, size_t size)
{
    std::string s;
    s.reserve(size);
    uint32_t v = 2166136261u;
    for (char c : name)
        v = (v ^ static_cast<unsigned char>(c)) * 16777619u;
    while (s.size() < size) {
        v = v * 1103515245u + 12345u;
        s += static_cast<char>(v >> 24);
    }
    return s;
}

size_t ImageSize(const std::string &name)
{
    if (name == "zImage")
        return 96 * 1024;
    if (name == "rd.bin")
        return 160 * 1024 + 17;
    if (name == "RedBoot.msys")
        return 100 * 1024 + 3;
    return 5 * 1024 + 1;
}

uint32_t CksumCrc(const std::string &bytes)
{
    static uint32_t table[256];
    if (table[1] == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    }
    uint32_t crc = 0;
    auto feed = [&](unsigned char b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
    for (char c : bytes)
        feed(static_cast<unsigned char>(c));
    for (uint64_t n = bytes.size(); n != 0; n >>= 8)
        feed(static_cast<unsigned char>(n & 0xFF));
    return ~crc;
}

// The position rule of the sample, applied to the middle of the file.
void Sample(const std::string &bytes, long *pSample, long *pSum)
{
    const long s = static_cast<long>(bytes.size());
    if (s == 0) {
        *pSample = 0;
        *pSum = 2767;
        return;
    }
    const long q = s / 2;
    const long p = q + 3 < s ? q : q > 3 ? q - 4 : s > 3 ? s - 4 : 0;
    long sum = 0;
    for (long i = p; i < p + 4 && i < s; ++i)
        sum += static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    *pSample = s + p;
    *pSum = sum;
}

std::string HostFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A tiny system tree as tar through xz, made once with the host's tools.
std::string SystemArchive()
{
    static std::string bytes;
    if (bytes.empty()) {
        char dir[] = "/tmp/updt-archive-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return "";
        std::string d = dir;
        std::string cmd = "mkdir -p '" + d + "/tree/etc' && echo yox >'" + d + "/tree/etc/issue' && head -c 300000 " +
                          "/dev/zero >'" + d + "/tree/etc/blob' && tar -C '" + d + "/tree' -cJf '" + d +
                          "/hda1.tgz' .";
        if (system(cmd.c_str()) == 0)
            bytes = HostFile(d + "/hda1.tgz");
        system(("rm -rf '" + d + "'").c_str());
    }
    return bytes;
}

std::string Version(const PatchSpec &spec)
{
    return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"" +
           spec.build + "\"\nunique=\"" + spec.unique + "\"\nextractsize=\"" + spec.extractsize +
           "\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n";
}

bool Skipped(const std::string &name)
{
    static const char *const kSkip[] = {"hda1.tgz", "indexdb.txz", "yarvhdpack_img.txz", "checksum.yarv",
                                        "RedBoot.msys"};
    return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

} // namespace

std::string NewImage(const std::string &name) { return Pattern("new " + name, ImageSize(name)); }
std::string OldImage(const std::string &name) { return Pattern("old " + name, ImageSize(name) - 1000); }

std::string CksumWords(const std::string &bytes)
{
    return std::to_string(CksumCrc(bytes)) + " " + std::to_string(bytes.size());
}

std::string ChecksumLine(const std::string &name, const std::string &bytes)
{
    long sample = 0, sum = 0;
    Sample(bytes, &sample, &sum);
    return CksumWords(bytes) + " " + name + " " + std::to_string(sample) + " " + std::to_string(sum);
}

std::map<std::string, std::string> PatchFiles(const PatchSpec &spec)
{
    std::map<std::string, std::string> files;
    files["VERSION"] = Version(spec);
    for (const char *name : kBootFiles)
        files[name] = NewImage(name);
    files["updater"] = HostFile(bed::updater_path());
    if (spec.bootloader)
        files["RedBoot.msys"] = spec.bootloader_unchanged ? OldImage("RedBoot.msys") : NewImage("RedBoot.msys");
    if (spec.uboot_script)
        files["uboot_do_upd.sh"] = "pwd >>/tmp/uboot_do_upd.runs\n";
    if (spec.noflashupdate)
        files["noflashupdate"] = "";
    if (spec.archive)
        files["hda1.tgz"] = spec.corrupt_archive ? Pattern("not xz", 4096) : SystemArchive();
    if (spec.packages)
        files["packages/yox-pkg.spk"] = Pattern("package", 2048);
    if (spec.indexdb)
        files["indexdb.txz"] = Pattern("indexdb", 3000);
    if (spec.hdpack)
        files["yarvhdpack_img.txz"] = Pattern("hdpack", 3000);
    files["texts/enu/strings"] = "[update]\nfinished=\"The update has been completed.\"\n";
    for (const auto &f : spec.extra)
        files[f.first] = f.second;

    // One line for every file that the System Migration copy takes, and
    // the ramdisk under its name on the boot partition.
    std::string sums;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto &f : files)
        if (f.first.find('/') == std::string::npos && !Skipped(f.first))
            listed.emplace_back(f.first, f.second);
    listed.emplace_back("rd.gz", files["rd.bin"]);
    for (const auto &f : listed) {
        if (f.first == spec.no_line)
            continue;
        std::string line = ChecksumLine(f.first, f.second);
        if (f.first == spec.wrong_line)
            line = "1" + line;  // a CRC no file has
        sums += line + "\n";
    }
    files["checksum.yarv"] = sums;
    return files;
}

std::vector<std::string> PatchLines(const PatchSpec &spec, const std::vector<std::string> &names)
{
    std::vector<std::string> out;
    std::istringstream in(PatchFiles(spec)["checksum.yarv"]);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string crc, size, name;
        words >> crc >> size >> name;
        if (std::find(names.begin(), names.end(), name) != names.end())
            out.push_back(line);
    }
    return out;
}

std::vector<std::string> MigratedNames(const PatchSpec &spec)
{
    std::vector<std::string> names;
    for (const auto &f : PatchFiles(spec))
        if (f.first.find('/') == std::string::npos && !Skipped(f.first))
            names.push_back(f.first);
    return names;
}

UpdateBed::UpdateBed(BootLayout l, const PatchSpec &s)
    : layout(l), spec(s),
      sim(l == BootLayout::UsbBoot ? bed::mtd::Sim(flash_test::kBase, flash_test::kBlock, flash_test::kBlock)
                                   : flash_test::OldFlash(flash_test::Layout({static_cast<uint32_t>(
                                         ImageSize("RedBoot.msys") - 1000)})))
{
    if (layout != BootLayout::UsbBoot) {
        // The bootloader partition holds the old bootloader, padded as the
        // flash engine pads an image.
        std::string boot = OldImage("RedBoot.msys");
        boot.resize(0x40000, '\xFF');
        sim.put_dev(0, boot);
    }
}

std::string UpdateBed::BootDevice() const
{
    return layout == BootLayout::UsbBoot ? "/dev/yarvboot2" : layout == BootLayout::Emmc ? "/dev/sda4" : "";
}

std::string UpdateBed::SystemDevice() const { return layout == BootLayout::Emmc ? "/dev/sda1" : "/dev/md0"; }

std::string UpdateBed::OldBootChecksum() const
{
    return ChecksumLine("zImage", OldImage("zImage")) + "\n" + ChecksumLine("rd.gz", OldImage("rd.bin")) + "\n" +
           ChecksumLine("vendor", OldImage("vendor")) + "\n";
}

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
        .volume("/volume1", 200 * 1024)
        .sfdisk_partition(1, "/dev/sda1 2048 4982527 4980480 fd\n")
        .sfdisk_partition(3, "/dev/sda3 4982528 1953520064 1948537537 fd\n");
    if (!BootDevice().empty()) {
        const std::string b = BootDevice();
        dev.block_device(b, "ext2", 4 * 1024)
            .device_file(b, "/zImage", OldImage("zImage"))
            .device_file(b, "/rd.gz", OldImage("rd.bin"))
            .device_file(b, "/vendor", OldImage("vendor"))
            .device_file(b, "/checksum.yarv", OldBootChecksum());
    }
    dev.block_device(SystemDevice(), "ext2", 8 * 1024)
        .device_file(SystemDevice(), "/etc.defaults/VERSION", "buildnumber=\"" + system_build + "\"\n");
    for (const auto &f : PatchFiles(spec))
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
