// The patch maker as a command: its CRC is the device's algorithm 3, its
// patch is the one the test bed runs its updates on, its checksum.yarv is
// what the bed's cksum stand-in and the sampler give, and bad input is
// refused with a message naming the file and leaves nothing behind.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// yox-mkpatch with these arguments (through the emulator in a cross build).
Result MkPatch(const Strings &args)
{
    Strings argv{YOX_MKPATCH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string cmd;
    for (const std::string &a : bed::command_for(argv))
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
    const Result r = MkPatch({s.dir + "/in", s.dir + "/out", "--tar", s.dir + "/patch.tar", "--updater", bed::updater_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("made " + s.dir + "/out: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote " + s.dir + "/patch.tar"), std::string::npos) << r.out;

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

// Each bad input: exit status 1, one message that names the file, and the
// folder that would have held the output holds what it held before.
TEST(MkPatch, BadInputIsRefusedAndLeavesNothing)
{
    struct Case {
        std::string name;
        std::function<void(const std::string &dir)> spoil; // dir holds in/ (and more)
        Strings extra;                                     // further arguments
        std::string message;                               // after "yox-mkpatch: <dir>/"
    };
    std::vector<Case> cases;
    for (const char *required : {"VERSION", "zImage", "rd.bin", "vendor", "hda1.tgz"})
        cases.push_back({std::string("without ") + required,
                         [required](const std::string &d) { unlink((d + "/in/" + required).c_str()); },
                         {},
                         std::string("in/") + required + ": missing (a patch needs VERSION, zImage, rd.bin, vendor and hda1.tgz)"});
    const std::string refused = "in/VERSION: the updater's version reader refuses it (error 7: a key missing or too "
                                "long, or an invalid version or build number)";
    cases.push_back({"build number 0",
                     [](const std::string &d) { Put(d + "/in/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"0\"\nunique=\"u\"\nextractsize=\"1\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\nyarvhdpackimgextractsize=\"0\"\n"); },
                     {}, refused});
    cases.push_back({"no archive sizes",
                     [](const std::string &d) { Put(d + "/in/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7400\"\nunique=\"u\"\n"); },
                     {}, refused});
    cases.push_back({"no platform identity",
                     [](const std::string &d) { Put(d + "/in/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7400\"\n"); },
                     {}, "in/VERSION: no platform identity (unique) that the updater can read"});
    cases.push_back({"VERSION a folder", [](const std::string &d) {
                         unlink((d + "/in/VERSION").c_str());
                         mkdir((d + "/in/VERSION").c_str(), 0755);
                     },
                     {}, "in/VERSION: not a regular file"});
    for (const char *odd : {"RedBoot Config", "tab\tname", "new\nline"})
        cases.push_back({std::string("name ") + odd, [odd](const std::string &d) { Put(d + "/in/" + odd, "x"); }, {},
                         std::string("in/") + odd + ": a checksum.yarv line cannot carry a name with a blank or a newline"});
    cases.push_back({"an updater of its own", [](const std::string &d) { Put(d + "/in/updater", "x"); }, {},
                     "in/updater: the patch maker copies in the target's updater itself (--updater FILE)"});
    cases.push_back({"a checksum.yarv of its own", [](const std::string &d) { Put(d + "/in/checksum.yarv", "x"); },
                     {}, "in/checksum.yarv: the patch maker writes checksum.yarv itself"});
    cases.push_back({"a link", [](const std::string &d) { (void)!symlink("zImage", (d + "/in/kernel").c_str()); }, {},
                     "in/kernel: not a regular file or folder (a patch holds only those)"});
    cases.push_back({"output not empty", [](const std::string &d) { Put(d + "/out/old", "old patch"); }, {},
                     "out: exists and is not empty (--replace replaces it)"});
    cases.push_back({"archive exists", [](const std::string &d) { Put(d + "/p.tar", "old archive"); },
                     {"--tar", "p.tar"}, "p.tar: exists (--replace replaces it)"});
    cases.push_back({"output in the input", [](const std::string &) {}, {"--replace"},
                     "in/sub: the output folder and the input folder must lie apart"});
    cases.push_back({"no updater", [](const std::string &) {}, {"--updater", "/nonexistent/updater"},
                     ""});
    // Found only by the verification at the end, after everything was
    // made: the name is too long for the verifier's paths.
    cases.push_back({"verification fails", [](const std::string &d) { Put(d + "/in/" + std::string(254, 'n'), "x"); },
                     {}, "out: the updater's verification refuses the checksum.yarv made for it (0x3800)"});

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
            args.insert(args.end(), {"--updater", bed::updater_path()});
        // Relative names, as a user gives them, from the scratch folder.
        char szCwd[4096];
        ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
        ASSERT_EQ(chdir(s.dir.c_str()), 0);
        const Result r = MkPatch(args);
        ASSERT_EQ(chdir(szCwd), 0);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        const std::string message = c.message.empty() ? "/nonexistent/updater: No such file or directory (the target's updater: --updater FILE)" : c.message;
        EXPECT_NE(r.err.find("yox-mkpatch: " + message + "\n"), std::string::npos) << r.err;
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
                              bed::updater_path()});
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

// The default updater is the one installed with the maker: in the build
// tree, the updater built beside it.
TEST(MkPatch, DefaultUpdaterIsTheOneBuiltBesideIt)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteInputs(s.dir + "/in", bed::patch_inputs(bed::PatchSpec{}));
    const Result r = MkPatch({s.dir + "/in", s.dir + "/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bed::slurp(s.dir + "/out/updater"), bed::slurp(bed::updater_path()));
    const Result usage = MkPatch({s.dir + "/in"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.rfind("usage: yox-mkpatch INPUT-DIR OUTPUT-DIR [--tar FILE] [--replace] [--updater FILE]\n", 0), 0u)
        << usage.err;
}

} // namespace
