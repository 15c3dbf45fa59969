// The patch maker as a command: its CRC is the device's algorithm 3, its
// patch is the one the test bed runs its updates on, its checksum.yarv is
// what the bed's cksum stand-in and the sampler give, and bad input is
// refused with a message naming the file and leaves nothing behind.
#include <dirent.h>
#include <elf.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch.h"
#include "patch_maker.h"
#include "testbed.h"
#include "updt_cksum.h"
#include "yox_release.h"

namespace {

using Files = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

void Put(const std::string &path, const std::string &bytes)
{
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

constexpr uint32_t kEabi5 = EF_ARM_EABI_VER5;

// The head of an ELF file: its header and one program header (the
// interpreter's or a load segment), then the tail.
template <typename Ehdr, typename Phdr> std::string Elf(unsigned char cls, uint16_t machine, uint32_t flags,
                                                        uint16_t type, bool interpreter, const std::string &tail = "")
{
    Ehdr h = {};
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = cls;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = type;
    h.e_machine = machine;
    h.e_version = EV_CURRENT;
    h.e_flags = flags;
    h.e_ehsize = sizeof(Ehdr);
    h.e_phoff = sizeof(Ehdr);
    h.e_phentsize = sizeof(Phdr);
    h.e_phnum = 1;
    Phdr ph = {};
    ph.p_type = interpreter ? PT_INTERP : PT_LOAD;
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) +
           std::string(reinterpret_cast<const char *>(&ph), sizeof(ph)) + tail;
}

// A program that the device runs, naming its release.
std::string DeviceUpdater(const std::string &release)
{
    return Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, kEabi5 | EF_ARM_ABI_FLOAT_HARD, ET_EXEC, false,
                                       std::string(100, '\0') + YOX_UPDATER_RELEASE_MARKER + release +
                                           std::string(1, '\0'));
}

// What the maker says of this build's updater.
std::string HostKind()
{
#if defined(__arm__)
    return "32-bit ARM hard-float executable";
#elif defined(__x86_64__)
    return "x86-64 executable";
#elif defined(__aarch64__)
    return "64-bit ARM executable";
#else
    return "?";
#endif
}

// Every regular file under dir (name -> bytes) and every name there,
// folders and hidden entries included.
void Walk(const std::string &root, const std::string &rel, Files *pFiles, Strings *pNames)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string sub = rel.empty() ? name : rel + "/" + name;
        pNames->push_back(sub);
        struct stat st;
        if (lstat((root + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            Walk(root, sub, pFiles, pNames);
        else
            (*pFiles)[sub] = bed::slurp(root + "/" + sub);
    }
    closedir(d);
}

Files FilesUnder(const std::string &dir)
{
    Files files;
    Strings names;
    Walk(dir, "", &files, &names);
    return files;
}

Strings NamesUnder(const std::string &dir)
{
    Files files;
    Strings names;
    Walk(dir, "", &files, &names);
    std::sort(names.begin(), names.end());
    return names;
}

// A scratch folder of the case, removed at its end.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char sz[] = "/tmp/mkpatch-test-XXXXXX";
        dir = mkdtemp(sz) != nullptr ? sz : "";
    }
    ~Scratch()
    {
        if (!dir.empty())
            (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

void WriteInputs(const std::string &dir, const Files &inputs)
{
    for (const auto &f : inputs)
        Put(dir + "/" + f.first, f.second);
}

struct Result {
    int status = -1;
    std::string out, err;
};

// The command line that runs yox-mkpatch (through the emulator in a cross
// build).
Strings MkPatchArgv(const Strings &args)
{
    Strings argv{YOX_MKPATCH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed::command_for(argv);
}

// yox-mkpatch with these arguments; env: "NAME=value" settings for it.
Result MkPatch(const Strings &args, const std::string &env = "")
{
    std::string cmd = env.empty() ? "" : env + " ";
    for (const std::string &a : MkPatchArgv(args))
        cmd += "'" + a + "' ";
    char szOut[] = "/tmp/mkpatch-out-XXXXXX", szErr[] = "/tmp/mkpatch-err-XXXXXX";
    close(mkstemp(szOut));
    close(mkstemp(szErr));
    Result r;
    const int status = system((cmd + ">" + szOut + " 2>" + szErr).c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = bed::slurp(szOut);
    r.err = bed::slurp(szErr);
    unlink(szOut);
    unlink(szErr);
    return r;
}

// The CRC of the device's cksum -o 3: zlib's crc32 of the bytes alone, no
// length appended; the three places that compute it agree.
TEST(MkPatch, CrcIsTheDevicesAlgorithmThree)
{
    REQUIRE_BED();
    const struct {
        const char *name;
        std::string bytes;
        const char *words; // nullptr: only that the three agree
    } cases[] = {
        {"the check value", "123456789", "3421780262 9"},
        {"empty", "", "0 0"},
        {"one zero byte", std::string(1, '\0'), "3523407757 1"},
        {"more than one read", std::string(300 * 1024 + 7, 'y'), nullptr},
    };
    bed::Device dev;
    for (const auto &c : cases)
        dev.file(std::string("/d/") + c.name, c.bytes);
    bed::Run r = bed::run(dev, [&cases] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = std::string("/d/") + c.name;
            std::string words;
            EXPECT_EQ(mkpatch::FileCrcWords(path.c_str(), &words), 0);
            if (c.words != nullptr) {
                EXPECT_EQ(words, c.words);
            }
            EXPECT_EQ(words, bed::cksum_words(c.bytes));
            FILE *pipe = popen(("/usr/bin/cksum -o 3 '" + path + "'").c_str(), "r");
            char line[512] = {};
            EXPECT_NE(fgets(line, sizeof(line), pipe), nullptr);
            EXPECT_EQ(pclose(pipe), 0);
            EXPECT_EQ(std::string(line), words + " " + path + "\n");
        }
        // Without options the tool stays the POSIX one, with the length,
        // as the flash planning's comparison of images reads it.
        FILE *pipe = popen("/usr/bin/cksum '/d/the check value'", "r");
        char line[512] = {};
        EXPECT_NE(fgets(line, sizeof(line), pipe), nullptr);
        pclose(pipe);
        EXPECT_EQ(std::string(line), "930766865 9 /d/the check value\n");
        return 0;
    });
    EXPECT_TRUE(r.ran_clean());
}

// The command makes from the bed's input files exactly the patch that the
// bed runs its updates on (every layout, in the update tests), with this
// build's updater in it; its archive holds the same files.
TEST(MkPatch, CommandMakesTheBedsPatch)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    bed::PatchSpec spec;
    WriteInputs(s.dir + "/in", bed::patch_inputs(spec));
    const Result r = MkPatch({s.dir + "/in", s.dir + "/out", "--tar", s.dir + "/patch.tar", "--updater",
                              bed::updater_path(), "--host-updater"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // What it read and what it copied in, then what it made.
    const std::string version = "yox-mkpatch: " + s.dir + "/in/VERSION: ";
    EXPECT_EQ(r.out, version + "product version \"6.2\", majorversion 6, minorversion 2, buildphase 0, buildnumber " +
                         spec.build + ", unique \"" + spec.unique + "\"\n" + version + "sizes (KB): extractsize " +
                         spec.extractsize +
                         ", packageextractsize 0, indexdbextractsize 0, yarvhdpackimgextractsize 0\n"
                         "yox-mkpatch: " +
                         bed::updater_path() + ": " + HostKind() +
                         ", release " YOX_RELEASE "\n"
                         "yox-mkpatch: made " +
                         s.dir +
                         "/out: 13 files, 7 lines in checksum.yarv, verified\n"
                         "yox-mkpatch: wrote " +
                         s.dir + "/patch.tar\n");

    const Files made = FilesUnder(s.dir + "/out");
    EXPECT_EQ(made, bed::patch_files(spec));
    EXPECT_EQ(made.at("updater"), bed::slurp(bed::updater_path()));
    struct stat st;
    ASSERT_EQ(stat((s.dir + "/out/updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ASSERT_EQ(system(("mkdir '" + s.dir + "/x' && tar -xf '" + s.dir + "/patch.tar' -C '" + s.dir + "/x'").c_str()), 0);
    EXPECT_EQ(FilesUnder(s.dir + "/x"), made);
    // Nothing of the making is left beside the results.
    Strings top;
    for (const std::string &n : NamesUnder(s.dir))
        if (n.find('/') == std::string::npos)
            top.push_back(n);
    EXPECT_EQ(top, (Strings{"in", "out", "patch.tar", "x"}));
}

// checksum.yarv byte for byte: a line for each file that the System
// Migration copy takes, in name order, then the ramdisk as rd.gz; the CRC
// and size as the bed's cksum stand-in prints them, the sample in the
// middle of the file as the sampler reads it.
TEST(MkPatch, ChecksumFileIsTheStandInsLines)
{
    REQUIRE_BED();
    bed::PatchSpec spec;
    spec.noflashupdate = true; // an empty file among them
    spec.extra["notes.txt"] = "x";
    bed::Device dev;
    for (const auto &f : bed::patch_inputs(spec))
        dev.file("/in/" + f.first, f.second);
    const std::string updater = bed::updater_path();
    bed::Run r = bed::run(dev, [updater] {
        mkpatch::Options opt;
        opt.input = "/in";
        opt.output = "/out";
        opt.updater = updater;
        opt.hostUpdater = true;
        mkpatch::Made made;
        std::string why;
        EXPECT_TRUE(mkpatch::MakePatch(opt, &made, &why)) << why;
        EXPECT_EQ(chdir("/out"), 0);
        std::string want;
        for (const char *name : {"VERSION", "noflashupdate", "notes.txt", "rd.bin", "uboot_do_upd.sh", "updater",
                                 "vendor", "zImage", "rd.gz"}) {
            const std::string file = std::string(name) == "rd.gz" ? "rd.bin" : name;
            FILE *pipe = popen(("/usr/bin/cksum -o 3 " + file).c_str(), "r");
            char crc[32] = {}, size[32] = {};
            EXPECT_EQ(fscanf(pipe, "%31s %31s", crc, size), 2) << name;
            EXPECT_EQ(pclose(pipe), 0);
            struct stat st;
            EXPECT_EQ(stat(file.c_str(), &st), 0);
            int32_t offset = static_cast<int32_t>(st.st_size + st.st_size / 2), sum = 0, cb = 0;
            EXPECT_EQ(CksumSampleGet(file.c_str(), &offset, &sum, &cb), 0);
            want += std::string(crc) + " " + size + " " + name + " " + std::to_string(int64_t{offset} + cb) + " " +
                    std::to_string(sum) + "\n";
        }
        EXPECT_EQ(bed::slurp("/out/checksum.yarv"), want);
        EXPECT_EQ(made.cLines, 9);
        // And the device's own verification, with its tool, accepts the
        // lines of the files that stand under their names.
        EXPECT_EQ(system("grep -v ' rd.gz ' checksum.yarv >c && mv c checksum.yarv"), 0);
        EXPECT_EQ(YARVCksumVerify("/out"), 0);
        return 0;
    });
    EXPECT_TRUE(r.ran_clean());
}

// A VERSION of the bed's patch with one line changed (key=value).
std::string VersionWith(const std::string &key, const std::string &line)
{
    std::string text = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\n"
                       "buildnumber=\"7400\"\nunique=\"u\"\nextractsize=\"1\"\npackageextractsize=\"0\"\n"
                       "indexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n";
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return text + line + "\n";
    const size_t end = text.find('\n', at);
    return text.substr(0, at) + line + text.substr(end);
}

// Each bad input: exit status 1, one message that names the file as the
// user named it (never a work folder nor a source line of the updater), and
// the folder that would have held the output holds what it held before.
TEST(MkPatch, BadInputIsRefusedAndLeavesNothing)
{
    struct Case {
        std::string name;
        std::function<void(const std::string &dir)> spoil; // dir holds in/ (and more)
        Strings extra;                                     // further arguments
        std::string message;                               // after "yox-mkpatch: "
    };
    std::vector<Case> cases;
    for (const char *required : {"VERSION", "zImage", "rd.bin", "vendor", "hda1.tgz"})
        cases.push_back(
            {std::string("without ") + required,
             [required](const std::string &d) { unlink((d + "/in/" + required).c_str()); },
             {},
             std::string("in/") + required + ": missing (a patch needs VERSION, zImage, rd.bin, vendor and hda1.tgz)"});
    auto version = [](const std::string &key, const std::string &line) {
        return [key, line](const std::string &d) { Put(d + "/in/VERSION", VersionWith(key, line)); };
    };
    // VERSION as the device reads it: each value as written, or refused
    // with its key.
    const struct {
        std::string key, line, message;
    } versions[] = {
        {"buildnumber", "buildnumber=\"73x1\"",
         "buildnumber=\"73x1\" is not a 32-bit decimal number; the device would read 73"},
        {"majorversion", "majorversion=\"6.2\"",
         "majorversion=\"6.2\" is not a 32-bit decimal number; the device would read 6"},
        {"buildphase", "buildphase=\"9999999999\"",
         "buildphase=\"9999999999\" is not a 32-bit decimal number; the device would read 2147483647"},
        {"extractsize", "extractsize=\"99999999999999999999\"",
         "extractsize=\"99999999999999999999\" is not a 64-bit decimal number; the device would read "
         "9223372036854775807"},
        {"extractsize", "extractsize=\"\"", "extractsize=\"\" is not a 64-bit decimal number; the device would read 0"},
        {"packageextractsize", "packageextractsize=\"2 KB\"",
         "packageextractsize=\"2 KB\" is not a 64-bit decimal number; the device would read 2"},
        {"buildnumber", "buildnumber=\"123456789\"",
         "buildnumber: a value of 9 characters; the device reads at most 8"},
        {"unique", "unique=\"" + std::string(129, 'u') + "\"",
         "unique: a value of 129 characters; the device reads at most 128"},
        {"yarvhdpackimgextractsize", "", "yarvhdpackimgextractsize missing or without a value (the device needs it)"},
        {"unique", "unique=", "unique missing or without a value (the device needs it)"},
        {"buildnumber", "buildnumber=\"7400\"\nbuildnumber=\"7401\"",
         "buildnumber given twice with different values; the device reads the first, \"7400\""},
        {"unique", "unique=\"u\"\nunique=\"" + std::string(200, 'u') + "\"",
         "unique given twice with different values; the device reads the first, \"u\""},
        {"buildnumber", "buildnumber=\"0\"",
         "buildnumber 0 or a version below 1.0 (majorversion x 100 + minorversion under 100); the device refuses it"},
        {"majorversion", "majorversion=\"0\"",
         "buildnumber 0 or a version below 1.0 (majorversion x 100 + minorversion under 100); the device refuses it"},
    };
    for (const auto &v : versions)
        cases.push_back({"VERSION " + v.line, version(v.key, v.line), {}, "in/VERSION: " + v.message});
    cases.push_back({"VERSION without its owner's read permission",
                     [](const std::string &d) { chmod((d + "/in/VERSION").c_str(), 0244); },
                     {},
                     "in/VERSION: its owner may not read it (mode 0244), and the device reads no such file"});
    cases.push_back(
        {"VERSION empty", [](const std::string &d) { Put(d + "/in/VERSION", ""); }, {}, "in/VERSION: empty"});
    cases.push_back({"VERSION a folder",
                     [](const std::string &d) {
                         unlink((d + "/in/VERSION").c_str());
                         mkdir((d + "/in/VERSION").c_str(), 0755);
                     },
                     {},
                     "in/VERSION: not a regular file"});
    // Names the device cannot take.
    const std::string blank =
        ": a name with a blank or a newline (checksum.yarv lines and the device's commands split it)";
    const struct {
        const char *file, *named; // the input file, the name refused
    } odd[] = {
        {"RedBoot Config", "RedBoot Config"},
        {"tab\tname", "tab\tname"},
        {"new\nline", "new\nline"},
        {"carriage\rreturn", "carriage\rreturn"},
        {"packages/new\nline.spk", "packages/new\nline.spk"},
        {"packages/a b.spk", "packages/a b.spk"},
        {"texts/en u/strings", "texts/en u"},
    };
    for (const auto &o : odd)
        cases.push_back({std::string("name ") + o.file,
                         [o](const std::string &d) { Put(d + "/in/" + o.file, "x"); },
                         {},
                         std::string("in/") + o.named + blank});
    cases.push_back(
        {"a name of 64 bytes",
         [](const std::string &d) { Put(d + "/in/" + std::string(64, 'n'), "x"); },
         {},
         "in/" + std::string(64, 'n') + ": a name of 64 bytes; the device's copy lists names of at most 63"});
    cases.push_back({"a name that begins with -",
                     [](const std::string &d) { Put(d + "/in/-f", "x"); },
                     {},
                     "in/-f: a name that begins with \"-\" (the device's cp would read it as an option)"});
    cases.push_back({"a folder that begins with -",
                     [](const std::string &d) { Put(d + "/in/-r/x", "x"); },
                     {},
                     "in/-r: a name that begins with \"-\" (the device's cp would read it as an option)"});
    cases.push_back({"one file too many",
                     [](const std::string &d) {
                         // With the updater and the bed's five, 33 files for
                         // the copy; folders and the five of the stages
                         // do not count.
                         for (int i = 0; i < 27; ++i)
                             Put(d + "/in/extra" + std::to_string(i), "x");
                     },
                     {},
                     "in: 33 files for the device's copy, which lists 32 of the top folder at most, the updater "
                     "included (all but hda1.tgz, indexdb.txz, yarvhdpack_img.txz, checksum.yarv, RedBoot.msys "
                     "and folders)"});
    cases.push_back({"rd.gz",
                     [](const std::string &d) { Put(d + "/in/rd.gz", "x"); },
                     {},
                     "in/rd.gz: checksum.yarv gives this name to rd.bin (its name on the boot partition)"});
    cases.push_back({"an updater of its own",
                     [](const std::string &d) { Put(d + "/in/updater", "x"); },
                     {},
                     "in/updater: the patch maker copies in the target's updater itself (--updater FILE)"});
    cases.push_back({"a checksum.yarv of its own",
                     [](const std::string &d) { Put(d + "/in/checksum.yarv", "x"); },
                     {},
                     "in/checksum.yarv: the patch maker writes checksum.yarv itself"});
    cases.push_back({"a link",
                     [](const std::string &d) { (void)!symlink("zImage", (d + "/in/kernel").c_str()); },
                     {},
                     "in/kernel: not a regular file or folder (a patch holds only those)"});
    // Places.
    cases.push_back({"output not empty",
                     [](const std::string &d) { Put(d + "/out/old", "old patch"); },
                     {},
                     "out: exists and is not empty (--replace replaces it)"});
    cases.push_back({"archive exists",
                     [](const std::string &d) { Put(d + "/p.tar", "old archive"); },
                     {"--tar", "p.tar"},
                     "p.tar: exists (--replace replaces it)"});
    cases.push_back({"output in the input",
                     [](const std::string &) {},
                     {"--replace"},
                     "in/sub: the output folder and the input folder must lie apart"});
    cases.push_back({"no updater",
                     [](const std::string &) {},
                     {"--updater", "/nonexistent/updater"},
                     "/nonexistent/updater: No such file or directory (the target's updater: --updater FILE)"});
    // An updater the device cannot run, without --host-updater.
    const std::string notDevice = ", not the device's 32-bit ARM hard-float executable (--host-updater takes it for a "
                                  "patch that runs on this machine)";
    const struct {
        const char *name;
        std::string bytes;
        const char *kind;
    } updaters[] = {
        {"x86-64", Elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, 0, ET_DYN, true), "x86-64 executable"},
        {"soft-float", Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, kEabi5 | EF_ARM_ABI_FLOAT_SOFT, ET_DYN, true),
         "32-bit ARM soft-float executable"},
        {"a script", "#!/bin/sh\nexit 0\n", "not an ELF file"},
    };
    for (const auto &u : updaters)
        cases.push_back({std::string("updater ") + u.name,
                         [&u](const std::string &d) { Put(d + "/updater." + u.name, u.bytes); },
                         {"--updater", std::string("updater.") + u.name},
                         std::string("updater.") + u.name + ": " + u.kind + notDevice});
    cases.push_back({"SOURCE_DATE_EPOCH not a number",
                     [](const std::string &) {},
                     {},
                     "SOURCE_DATE_EPOCH: \"yesterday\" is not a number of seconds"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        ASSERT_FALSE(s.dir.empty());
        WriteInputs(s.dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
        c.spoil(s.dir);
        const Strings before = NamesUnder(s.dir);
        Strings args = {"in", c.name == "output in the input" ? "in/sub" : "out"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (std::find(args.begin(), args.end(), "--updater") == args.end())
            args.insert(args.end(), {"--updater", bed::updater_path(), "--host-updater"});
        // Relative names, as a user gives them, from the scratch folder.
        char szCwd[4096];
        ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
        ASSERT_EQ(chdir(s.dir.c_str()), 0);
        const Result r = MkPatch(args, c.name == "SOURCE_DATE_EPOCH not a number" ? "SOURCE_DATE_EPOCH=yesterday" : "");
        ASSERT_EQ(chdir(szCwd), 0);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "yox-mkpatch: " + c.message + "\n");
        EXPECT_EQ(NamesUnder(s.dir), before);
    }
}

// --replace puts the new patch (and archive) in the place of the old ones,
// whole: nothing of the old patch stays in the new one.
TEST(MkPatch, ReplaceTakesThePlaceOfTheOldPatch)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteInputs(s.dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
    Put(s.dir + "/out/stale", "from an older patch");
    Put(s.dir + "/p.tar", "old archive");
    const Result r = MkPatch({s.dir + "/in", s.dir + "/out", "--replace", "--tar", s.dir + "/p.tar", "--updater",
                              bed::updater_path(), "--host-updater"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Files made = FilesUnder(s.dir + "/out");
    EXPECT_EQ(made.count("stale"), 0u);
    EXPECT_EQ(made, bed::patch_files(bed::PatchSpec{}));
    EXPECT_NE(bed::slurp(s.dir + "/p.tar"), "old archive");
    Strings top;
    for (const std::string &n : NamesUnder(s.dir))
        if (n.find('/') == std::string::npos)
            top.push_back(n);
    EXPECT_EQ(top, (Strings{"in", "out", "p.tar"}));
}

// Without --updater the maker takes the device's updater: the one the
// device's package installs for it, or, for the maker built for the device
// itself, the updater built beside it. --version names the release.
TEST(MkPatch, DefaultUpdaterIsTheDevicesAndVersionIsTheRelease)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteInputs(s.dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
    const Result r = MkPatch({s.dir + "/in", s.dir + "/out"});
#if defined(__arm__) && defined(__ARM_PCS_VFP)
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bed::slurp(s.dir + "/out/updater"), bed::slurp(bed::updater_path()));
#else
    EXPECT_EQ(mkpatch::DefaultUpdater(), YOX_TEST_DEVICE_UPDATER);
    struct stat st;
    if (stat(YOX_TEST_DEVICE_UPDATER, &st) != 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "yox-mkpatch: " YOX_TEST_DEVICE_UPDATER ": No such file or directory (the target's updater: "
                         "--updater FILE)\n");
    }
#endif
    const Result usage = MkPatch({s.dir + "/in"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.rfind("usage: yox-mkpatch INPUT-DIR OUTPUT-DIR [--tar FILE] [--replace] [--updater FILE] "
                              "[--host-updater]\n",
                              0),
              0u)
        << usage.err;
    const Result version = MkPatch({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "yox-mkpatch release " YOX_RELEASE "\n");
}

// What the maker tells of a program: only a 32-bit little-endian ARM
// hard-float EABI5 executable (fixed or position-independent) is the
// device's.
TEST(MkPatch, OnlyTheDevicesKindOfProgramIsTaken)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    const std::string armhf = DeviceUpdater("1.0.0");
    const struct {
        const char *name;
        std::string bytes;
        bool device;
        const char *kind;
    } cases[] = {
        {"armhf executable", armhf, true, "32-bit ARM hard-float executable"},
        {"armhf position-independent executable",
         Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, kEabi5 | EF_ARM_ABI_FLOAT_HARD, ET_DYN, true), true,
         "32-bit ARM hard-float executable"},
        {"armhf shared library",
         Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, kEabi5 | EF_ARM_ABI_FLOAT_HARD, ET_DYN, false), false,
         "32-bit ARM hard-float shared library"},
        {"armhf object", Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, kEabi5 | EF_ARM_ABI_FLOAT_HARD, ET_REL, false),
         false, "32-bit ARM hard-float object file"},
        {"soft-float", Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, kEabi5 | EF_ARM_ABI_FLOAT_SOFT, ET_EXEC, false),
         false, "32-bit ARM soft-float executable"},
        {"old ABI",
         Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, EF_ARM_EABI_VER4 | EF_ARM_ABI_FLOAT_HARD, ET_EXEC, false),
         false, "32-bit ARM hard-float EABI4 executable"},
        {"x86-64", Elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, 0, ET_DYN, true), false, "x86-64 executable"},
        {"64-bit ARM", Elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_AARCH64, 0, ET_EXEC, false), false,
         "64-bit ARM executable"},
        {"x86", Elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_386, 0, ET_EXEC, false), false, "x86 executable"},
        {"big-endian", armhf.substr(0, EI_DATA) + std::string(1, ELFDATA2MSB) + armhf.substr(EI_DATA + 1), false,
         "big-endian ELF file"},
        {"cut short", armhf.substr(0, 30), false, "truncated ELF file"},
        {"a script", "#!/bin/sh\n", false, "not an ELF file"},
        {"empty", "", false, "not an ELF file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s.dir + "/program";
        Put(path, c.bytes);
        std::string kind;
        EXPECT_EQ(mkpatch::DescribeProgram(path, &kind), c.device);
        EXPECT_EQ(kind, c.kind);
    }
#ifdef YOX_TEST_ARMHF_PROGRAM
    std::string kind;
    EXPECT_TRUE(mkpatch::DescribeProgram(YOX_TEST_ARMHF_PROGRAM, &kind));
    EXPECT_EQ(kind, "32-bit ARM hard-float executable");
#endif
}

// The updater names its release in its file, where the maker (and
// strings(1): printable, ended by a NUL) find it; the maker finds the
// marker wherever it lies, also across its reads, and takes only a whole
// release after it.
TEST(MkPatch, UpdaterNamesItsRelease)
{
    const std::string built = bed::slurp(bed::updater_path());
    EXPECT_NE(built.find(std::string(YOX_UPDATER_RELEASE) + '\0'), std::string::npos);
    EXPECT_EQ(mkpatch::ReleaseOf(bed::updater_path()), YOX_RELEASE);

    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    const std::string marker = YOX_UPDATER_RELEASE_MARKER;
    const size_t window = 256 * 1024;
    const struct {
        const char *name;
        std::string bytes;
        const char *release;
    } cases[] = {
        {"at the start", marker + "2.3.4" + '\0', "2.3.4"},
        {"across the first read", std::string(window + 40, 'x') + marker + "2.3.4" + '\0', "2.3.4"},
        {"release across the first read", std::string(window + marker.size() + 50, 'x') + marker + "2.3.4" + '\0',
         "2.3.4"},
        {"after a bare marker", marker + '\0' + std::string(window, 'y') + marker + "5.6.7~rc1" + '\0', "5.6.7~rc1"},
        {"not ended by a NUL", marker + "2.3.4", ""},
        {"followed by other text", marker + "2.3.4 and more" + '\0', ""},
        {"none", std::string(1000, 'z'), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Put(s.dir + "/updater", c.bytes);
        EXPECT_EQ(mkpatch::ReleaseOf(s.dir + "/updater"), c.release);
    }
}

// An updater of the device's kind is taken without --host-updater, and the
// maker names its kind and release; the device's limits themselves (a
// name of 63 bytes, 32 files for the copy) are taken.
TEST(MkPatch, DevicesUpdaterAndTheDevicesLimitsAreTaken)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteInputs(s.dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
    Put(s.dir + "/in/" + std::string(63, 'n'), "x");
    for (int i = 0; i < 25; ++i)
        Put(s.dir + "/in/extra" + std::to_string(i), "x");
    Put(s.dir + "/in/packages/-dash.spk", "x");
    Put(s.dir + "/updater.armhf", DeviceUpdater("9.8.7"));
    const Result r = MkPatch({s.dir + "/in", s.dir + "/out", "--updater", s.dir + "/updater.armhf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("yox-mkpatch: " + s.dir + "/updater.armhf: 32-bit ARM hard-float executable, release 9.8.7\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(bed::slurp(s.dir + "/out/updater"), DeviceUpdater("9.8.7"));
    Put(s.dir + "/updater.armhf", DeviceUpdater("").substr(0, 200));
    const Result none = MkPatch({s.dir + "/in", s.dir + "/out2", "--updater", s.dir + "/updater.armhf"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("executable, release unknown (it names none)\n"), std::string::npos) << none.out;
}

// The same input gives the same bytes: the folder (names, contents, modes,
// times), its checksum.yarv and the archive, whenever it is made; the time
// is SOURCE_DATE_EPOCH's, else VERSION's.
TEST(MkPatch, SameInputGivesTheSameBytes)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteInputs(s.dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
    const struct timespec then[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (s.dir + "/in/VERSION").c_str(), then, 0), 0);
    auto stamp = [](const std::string &root) {
        std::string all;
        for (const std::string &name : NamesUnder(root)) {
            struct stat st;
            EXPECT_EQ(lstat((root + "/" + name).c_str(), &st), 0);
            all += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + "\n";
        }
        struct stat st;
        EXPECT_EQ(lstat(root.c_str(), &st), 0);
        return all + ". " + std::to_string(st.st_mtime) + "\n";
    };
    Strings stamps, tars;
    std::vector<Files> folders;
    for (const char *run : {"1", "2", "3"}) {
        const std::string out = s.dir + "/out" + run, tar = s.dir + "/patch" + run + ".tar";
        const Result r = MkPatch({s.dir + "/in", out, "--tar", tar, "--updater", bed::updater_path(), "--host-updater"},
                                 std::string(run) == "3" ? "SOURCE_DATE_EPOCH=1234567890" : "");
        ASSERT_EQ(r.status, 0) << r.err;
        stamps.push_back(stamp(out));
        tars.push_back(bed::slurp(tar));
        folders.push_back(FilesUnder(out));
        // The runs lie in different seconds.
        if (std::string(run) == "1")
            sleep(1);
    }
    EXPECT_EQ(folders[0], folders[1]);
    EXPECT_EQ(stamps[0], stamps[1]);
    auto allAt = [](const std::string &stamp, const std::string &time) {
        std::istringstream lines(stamp);
        std::string line;
        int c = 0;
        while (std::getline(lines, line)) {
            ++c;
            if (line.size() < time.size() || line.compare(line.size() - time.size(), time.size(), time) != 0)
                return false;
        }
        return c > 10;
    };
    EXPECT_TRUE(allAt(stamps[0], " 1500000000")) << stamps[0];
    EXPECT_TRUE(tars[0] == tars[1]) << "the two archives differ";
    EXPECT_EQ(folders[2], folders[0]);
    EXPECT_TRUE(allAt(stamps[2], " 1234567890")) << stamps[2];
    // tar's listing: sorted, root's, of the one time.
    FILE *pipe = popen(("tar -tvf '" + s.dir + "/patch3.tar' --numeric-owner --full-time").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[1024];
    Strings names;
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string mode, owner, size, day, time, name;
        fields >> mode >> owner >> size >> day >> time >> name;
        EXPECT_EQ(owner, "0/0") << line;
        EXPECT_EQ(day + " " + time, "2009-02-13 23:31:30") << line;
        names.push_back(name);
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), NamesUnder(s.dir + "/out3").size());
}

// The hidden entries that a run keeps beside the output and the archive.
Strings WorkBeside(const std::string &dir)
{
    Strings work;
    DIR *d = opendir(dir.c_str());
    while (const struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (strstr(e->d_name, ".mkpatch-") != nullptr)
            work.push_back(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    std::sort(work.begin(), work.end());
    return work;
}

// The maker started in the background, stopped by sig once its work
// folder stands; the wait status.
int StopMidRun(const std::string &dir, int sig, std::string *pErr)
{
    const Strings argv = MkPatchArgv(
        {dir + "/in", dir + "/out", "--tar", dir + "/p.tar", "--updater", bed::updater_path(), "--host-updater"});
    const std::string err = dir + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        freopen(err.c_str(), "w", stderr);
        freopen("/dev/null", "w", stdout);
        execv(args[0], args.data());
        _exit(127);
    }
    // Its work folder appears after the checks and stays while the big
    // file is copied, summed and archived.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WorkBeside(dir).empty() && std::chrono::steady_clock::now() < until) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ADD_FAILURE() << "the maker ended before it was stopped";
            return status;
        }
        usleep(500);
    }
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    *pErr = bed::slurp(err);
    unlink(err.c_str());
    return status;
}

// A big file keeps a run busy long enough to be stopped.
void WriteBusyInputs(const std::string &dir)
{
    WriteInputs(dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
    Put(dir + "/in/big.bin", std::string(64 << 20, 'b'));
}

// SIGTERM, SIGINT or SIGHUP during a run: it ends by that signal, says so,
// and nothing of it is left beside the output or the archive.
TEST(MkPatch, InterruptedRunLeavesNothing)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch s;
        ASSERT_FALSE(s.dir.empty());
        WriteBusyInputs(s.dir);
        const Strings before = NamesUnder(s.dir);
        std::string err;
        const int status = StopMidRun(s.dir, sig, &err);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(err, "yox-mkpatch: " + s.dir + "/out: not made: interrupted (" + strsignal(sig) +
                           "); nothing of it is left\n");
        EXPECT_EQ(NamesUnder(s.dir), before);
    }
}

// kill -9 leaves the work behind; the next run into the same place
// removes it, says so, and makes the patch.
TEST(MkPatch, NextRunRemovesWhatAKilledRunLeft)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteBusyInputs(s.dir);
    std::string err;
    const int status = StopMidRun(s.dir, SIGKILL, &err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const Strings left = WorkBeside(s.dir);
    ASSERT_FALSE(left.empty());
    // The killed run's worker ends with it; its locks go when it has.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const std::string &name : left) {
        for (;;) {
            const int fd = open((s.dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            const bool fFree = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0)
                close(fd);
            if (fFree || std::chrono::steady_clock::now() > until)
                break;
            usleep(10000);
        }
    }
    const Result r = MkPatch(
        {s.dir + "/in", s.dir + "/out", "--tar", s.dir + "/p.tar", "--updater", bed::updater_path(), "--host-updater"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("yox-mkpatch: " + s.dir + "/out: removed the work that an interrupted run left beside it\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(WorkBeside(s.dir), Strings{});
}

// The clean-up takes only what no run holds, gives back an old output
// that a killed replacement had moved aside, and leaves names that only
// look alike.
TEST(MkPatch, LeftoversOfRunningRunsStay)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    const std::string d = s.dir;
    Put(d + "/.out.mkpatch-aaaaaa/patch/zImage", "left");
    Put(d + "/.out.mkpatch-bbbbbb/old/VERSION", "the old output");
    Put(d + "/.out.mkpatch-held00/patch/zImage", "running");
    Put(d + "/.p.tar.mkpatch-cccccc", "left archive");
    Put(d + "/.out.mkpatch-toolong7", "not ours");
    Put(d + "/.other.mkpatch-dddddd", "not ours");
    const int held = open((d + "/.out.mkpatch-held00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    mkpatch::Options opt;
    opt.output = d + "/out/";
    opt.tar = d + "/p.tar";
    std::vector<std::string> cleaned;
    mkpatch::RemoveLeftovers(opt, &cleaned);
    close(held);
    EXPECT_EQ(cleaned, (std::vector<std::string>{d + "/out", d + "/p.tar"}));
    EXPECT_EQ(NamesUnder(d),
              (Strings{".other.mkpatch-dddddd", ".out.mkpatch-held00", ".out.mkpatch-held00/patch",
                       ".out.mkpatch-held00/patch/zImage", ".out.mkpatch-toolong7", "out", "out/VERSION"}));
    EXPECT_EQ(bed::slurp(d + "/out/VERSION"), "the old output");
}

} // namespace
