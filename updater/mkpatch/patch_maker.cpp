// Makes a patch directory from a folder of input files. Everything is built
// in a hidden folder beside the output and checked there; only a patch that
// the updater's verifier accepts is renamed to the output's name, and every
// failure removes what was made.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cksum_verify.h"
#include "internal/full_io.h"
#include "internal/holders.h"
#include "patch_maker.h"
#include "updt_cksum.h"
#include "updt_patchinfo.h"
#include "updt_version.h"
#include "yarv_fs.h"
#include "ylibc_proc.h"

namespace mkpatch {

namespace {

constexpr const char *kRequired[] = {UPDT_PATCH_VERSION_FILE, "zImage", "rd.bin", "vendor", "hda1.tgz"};
constexpr const char *kRequiredText = "VERSION, zImage, rd.bin, vendor and hda1.tgz";
constexpr const char *kUpdaterName = "updater";
constexpr const char *kTarTool = "/bin/tar";
constexpr mode_t kModeBits = 0777;

std::string Join(const std::string &dir, const std::string &name)
{
    return dir.empty() || dir == "." ? name : dir + "/" + name;
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ParentOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Fail(std::string *pWhy, const std::string &what)
{
    *pWhy = what;
    return false;
}

bool FailErrno(std::string *pWhy, const std::string &path)
{
    return Fail(pWhy, path + ": " + strerror(errno));
}

// The absolute form of a path whose parent exists; the path itself need not.
bool Resolved(const std::string &path, std::string *pOut, std::string *pWhy)
{
    char sz[PATH_MAX];
    if (realpath(ParentOf(path).c_str(), sz) == nullptr)
        return FailErrno(pWhy, ParentOf(path));
    const std::string dir = sz;
    *pOut = (dir == "/" ? "" : dir) + "/" + BaseOf(path);
    return true;
}

bool Within(const std::string &inner, const std::string &outer)
{
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

int RemoveEntry(const char *szPath, const struct stat *, int, struct FTW *)
{
    return remove(szPath);
}

void RemoveTree(const std::string &path)
{
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Removes a made path when the making fails.
struct Undo {
    std::string path;
    bool tree = false;
    ~Undo()
    {
        if (path.empty())
            return;
        if (tree)
            RemoveTree(path);
        else
            unlink(path.c_str());
    }
};

struct Entry {
    std::string rel; // relative to the input folder
    mode_t mode;
};

// The input tree, each folder before what it holds, names in byte order.
bool ListTree(const std::string &root, const std::string &rel, std::vector<Entry> *pOut, std::string *pWhy)
{
    const std::string dir = Join(root, rel);
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return FailErrno(pWhy, dir);
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent *pEntry = readdir(d.get())) {
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
            names.emplace_back(pEntry->d_name);
    }
    if (errno != 0)
        return FailErrno(pWhy, dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string sub = rel.empty() ? name : rel + "/" + name;
        const std::string path = Join(root, sub);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return FailErrno(pWhy, path);
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return Fail(pWhy, path + ": not a regular file or folder (a patch holds only those)");
        pOut->push_back({sub, st.st_mode});
        if (S_ISDIR(st.st_mode) && !ListTree(root, sub, pOut, pWhy))
            return false;
    }
    return true;
}

// The files that get a checksum.yarv line: those of the top folder that
// the System Migration copy takes (all but the ones the stages install
// themselves).
bool GetsLine(const std::string &name)
{
    for (const auto &szSkip : SystemPatchSkipList) {
        if (name == szSkip)
            return false;
    }
    return true;
}

bool CheckInput(const Options &opt, const std::vector<Entry> &tree, std::string *pWhy)
{
    for (const Entry &e : tree) {
        if (e.rel.find('/') != std::string::npos)
            continue;
        const std::string path = Join(opt.input, e.rel);
        if (e.rel == kUpdaterName)
            return Fail(pWhy, path + ": the patch maker copies in the target's updater itself (--updater FILE)");
        if (e.rel == CKSUM_FILE_NAME)
            return Fail(pWhy, path + ": the patch maker writes checksum.yarv itself");
        if (S_ISREG(e.mode) && GetsLine(e.rel) && e.rel.find_first_of(" \t\n") != std::string::npos)
            return Fail(pWhy, path + ": a checksum.yarv line cannot carry a name with a blank or a newline");
    }
    for (const char *szName : kRequired) {
        auto it = std::find_if(tree.begin(), tree.end(), [szName](const Entry &e) { return e.rel == szName; });
        const std::string path = Join(opt.input, szName);
        if (it == tree.end())
            return Fail(pWhy, path + ": missing (a patch needs " + kRequiredText + ")");
        if (!S_ISREG(it->mode))
            return Fail(pWhy, path + ": not a regular file");
    }
    UPDT_PATCH_INFO info = {};
    int err = 0;
    if (UPDTGetPatchVersion(opt.input.c_str(), &info, &err) != 0) {
        const std::string path = Join(opt.input, UPDT_PATCH_VERSION_FILE);
        if (err == UPDT_ERR_PATCH_UNIQUE)
            return Fail(pWhy, path + ": no platform identity (unique) that the updater can read");
        return Fail(pWhy, path + ": the updater's version reader refuses it (error " + std::to_string(err) +
                              ": a key missing or too long, or an invalid version or build number)");
    }
    return true;
}

// The destinations must not lie inside the input nor hold it: a
// replacement would remove the input.
bool CheckPlaces(const Options &opt, std::string *pWhy)
{
    struct stat st;
    if (stat(opt.input.c_str(), &st) != 0)
        return FailErrno(pWhy, opt.input);
    if (!S_ISDIR(st.st_mode))
        return Fail(pWhy, opt.input + ": not a folder");
    char szInput[PATH_MAX];
    if (realpath(opt.input.c_str(), szInput) == nullptr)
        return FailErrno(pWhy, opt.input);

    std::string output;
    if (!Resolved(opt.output, &output, pWhy))
        return false;
    if (Within(output, szInput) || Within(szInput, output))
        return Fail(pWhy, opt.output + ": the output folder and the input folder must lie apart");
    if (lstat(opt.output.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return Fail(pWhy, opt.output + ": exists and is not a folder");
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(opt.output.c_str()), closedir);
        if (!d)
            return FailErrno(pWhy, opt.output);
        bool fEmpty = true;
        while (const struct dirent *pEntry = readdir(d.get()))
            fEmpty = fEmpty && (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0);
        if (!fEmpty && !opt.replace)
            return Fail(pWhy, opt.output + ": exists and is not empty (--replace replaces it)");
    } else if (errno != ENOENT) {
        return FailErrno(pWhy, opt.output);
    }

    if (!opt.tar.empty()) {
        std::string tar;
        if (!Resolved(opt.tar, &tar, pWhy))
            return false;
        if (Within(tar, szInput) || Within(tar, output))
            return Fail(pWhy, opt.tar + ": the archive must lie outside the input and the output folders");
        if (lstat(opt.tar.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return Fail(pWhy, opt.tar + ": exists and is not a regular file");
            if (!opt.replace)
                return Fail(pWhy, opt.tar + ": exists (--replace replaces it)");
        } else if (errno != ENOENT) {
            return FailErrno(pWhy, opt.tar);
        }
    }

    if (stat(opt.updater.c_str(), &st) != 0)
        return Fail(pWhy, opt.updater + ": " + strerror(errno) + " (the target's updater: --updater FILE)");
    if (!S_ISREG(st.st_mode))
        return Fail(pWhy, opt.updater + ": not a regular file (the target's updater: --updater FILE)");
    return true;
}

bool CopyFile(const std::string &from, const std::string &to, mode_t mode, std::string *pWhy)
{
    ycore::FdHolder in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return FailErrno(pWhy, from);
    ycore::FdHolder out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0)
        return FailErrno(pWhy, to);
    static thread_local char buf[256 * 1024];
    for (;;) {
        const ssize_t got = ycore::ReadFull(in.get(), buf, sizeof(buf));
        if (got < 0)
            return FailErrno(pWhy, from);
        if (got == 0)
            break;
        if (!ycore::WriteAll(out.get(), buf, static_cast<size_t>(got)))
            return FailErrno(pWhy, to);
    }
    // The mode as asked, whatever the umask took away.
    if (fchmod(out.get(), mode) != 0 || close(out.release()) != 0)
        return FailErrno(pWhy, to);
    return true;
}

bool WriteText(const std::string &path, const std::string &text, std::string *pWhy)
{
    ycore::FdHolder fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !ycore::WriteAll(fd.get(), text.data(), text.size()) || close(fd.release()) != 0)
        return FailErrno(pWhy, path);
    return true;
}

std::string CodeText(int code)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%04X", static_cast<unsigned>(code));
    return sz;
}

// "crc size name sample sum" for the file at path, listed as name. The
// sample lies in the middle of the file, so that the same input makes the
// same patch.
bool LineFor(const std::string &path, const std::string &name, std::string *pLine, std::string *pWhy)
{
    std::string words;
    int code = FileCrcWords(path.c_str(), &words);
    if (code != 0)
        return Fail(pWhy, path + ": cannot be read (" + CodeText(code) + ")");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return FailErrno(pWhy, path);
    // Position plus size is a signed 32-bit number on the device.
    const int64_t s = st.st_size;
    const int64_t middle = std::min<int64_t>(s / 2, INT32_MAX - std::min<int64_t>(s, INT32_MAX));
    int32_t offset = static_cast<int32_t>(std::min<int64_t>(s + middle, INT32_MAX));
    int32_t sum = 0, size = 0;
    code = CksumSampleGet(path.c_str(), &offset, &sum, &size);
    if (code == CKSUM_ERR_PARAMETER)
        return Fail(pWhy, path + ": 2 GiB or more, more than a checksum.yarv line can describe");
    if (code != 0)
        return Fail(pWhy, path + ": cannot be sampled (" + CodeText(code) + ")");
    *pLine = words + " " + name + " " + std::to_string(int64_t{offset} + size) + " " + std::to_string(sum);
    return true;
}

// A name in the check folder for a file of the patch: a hard link, or a
// copy where the file system has none.
bool Place(const std::string &from, const std::string &to, std::string *pWhy)
{
    if (link(from.c_str(), to.c_str()) == 0)
        return true;
    return CopyFile(from, to, 0644, pWhy);
}

// The updater's own verification, on a folder that holds every name of
// the patch's checksum.yarv as the device checks it: the migrated files
// under their own names, the boot images under their boot-partition names.
bool Verify(const std::string &patch, const std::string &check, const std::vector<std::pair<std::string, std::string>> &listed,
            const std::string &output, std::string *pWhy)
{
    if (mkdir(check.c_str(), 0700) != 0)
        return FailErrno(pWhy, check);
    for (const auto &l : listed) {
        if (!Place(Join(patch, l.second), Join(check, l.first), pWhy))
            return false;
    }
    if (!Place(Join(patch, CKSUM_FILE_NAME), Join(check, CKSUM_FILE_NAME), pWhy))
        return false;
    // From inside the folder, so that its own path never counts against
    // the verifier's path lengths.
    ycore::FdHolder here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (here.get() < 0 || chdir(check.c_str()) != 0)
        return FailErrno(pWhy, check);
    const int code = updt::CksumFileVerifyWith(".", 0, FileCrcWords);
    if (fchdir(here.get()) != 0)
        return FailErrno(pWhy, ".");
    if (code != 0)
        return Fail(pWhy, output + ": the updater's verification refuses the checksum.yarv made for it (" +
                              CodeText(code) + ")");
    return true;
}

// The patch as a tar archive into the open file fd: its top entries by
// name, owned by root.
bool WriteTar(const std::string &patch, const std::vector<std::string> &top, int fd, const std::string &tar,
              std::string *pWhy)
{
    std::vector<std::string> args = {kTarTool, "--create", "--file=-", "--directory=" + patch, "--sort=name",
                                     "--owner=0", "--group=0", "--numeric-owner", "--"};
    args.insert(args.end(), top.begin(), top.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    FILE *pPipe = YLIBCProcPopenV(kTarTool, "r", argv.data());
    if (pPipe == nullptr)
        return Fail(pWhy, tar + ": " + kTarTool + " could not be started");
    char buf[64 * 1024];
    bool fWritten = true;
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), pPipe)) > 0) {
        if (fWritten && !ycore::WriteAll(fd, buf, got))
            fWritten = false;
    }
    const int status = YLIBCProcPclose(pPipe);
    if (!fWritten)
        return FailErrno(pWhy, tar);
    if (status != 0)
        return Fail(pWhy, tar + ": " + kTarTool + " failed (wait status " + std::to_string(status) + ")");
    return true;
}

// A fresh hidden name beside path, reserved as an empty file.
bool ReserveBeside(const std::string &path, const char *szWhat, std::string *pName, std::string *pWhy)
{
    std::string name = Join(ParentOf(path), "." + BaseOf(path) + "." + szWhat + "-XXXXXX");
    const int fd = mkstemp(&name[0]);
    if (fd < 0)
        return FailErrno(pWhy, name);
    close(fd);
    *pName = name;
    return true;
}

std::string MachineOf(const std::string &path)
{
    unsigned char ident[20] = {};
    ycore::FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ycore::ReadFull(fd.get(), ident, sizeof(ident)) != static_cast<ssize_t>(sizeof(ident)) ||
        memcmp(ident, ELFMAG, SELFMAG) != 0)
        return "";
    const unsigned machine = ident[EI_DATA] == ELFDATA2MSB ? (ident[18] << 8 | ident[19]) : (ident[19] << 8 | ident[18]);
    const bool f64 = ident[EI_CLASS] == ELFCLASS64;
    switch (machine) {
    case EM_ARM:
        return "32-bit ARM";
    case EM_AARCH64:
        return "64-bit ARM";
    case EM_X86_64:
        return "x86-64";
    case EM_386:
        return "x86";
    default:
        return std::string(f64 ? "64" : "32") + "-bit machine " + std::to_string(machine);
    }
}

} // namespace

std::string InstalledUpdater()
{
    char sz[PATH_MAX];
    const ssize_t cch = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (cch <= 0)
        return YOX_MKPATCH_UPDATER;
    sz[cch] = '\0';
    return Join(ParentOf(sz), YOX_MKPATCH_UPDATER);
}

bool MakePatch(const Options &optIn, Made *pMade, std::string *pWhy)
{
    Options opt = optIn;
    opt.input = WithoutTrailingSlashes(opt.input);
    opt.output = WithoutTrailingSlashes(opt.output);
    if (opt.updater.empty())
        opt.updater = InstalledUpdater();
    if (opt.input.empty() || opt.output.empty())
        return Fail(pWhy, "an input and an output folder are needed");
    if (!CheckPlaces(opt, pWhy))
        return false;
    std::vector<Entry> tree;
    if (!ListTree(opt.input, "", &tree, pWhy) || !CheckInput(opt, tree, pWhy))
        return false;

    Undo work;
    work.tree = true;
    work.path = Join(ParentOf(opt.output), "." + BaseOf(opt.output) + ".mkpatch-XXXXXX");
    if (mkdtemp(&work.path[0]) == nullptr) {
        const std::string path = work.path;
        work.path.clear();
        return FailErrno(pWhy, path);
    }
    const std::string patch = work.path + "/patch";
    if (mkdir(patch.c_str(), 0755) != 0 || chmod(patch.c_str(), 0755) != 0)
        return FailErrno(pWhy, patch);

    std::vector<std::string> lined, top;
    int cFiles = 0;
    for (const Entry &e : tree) {
        const std::string to = Join(patch, e.rel);
        const bool fTop = e.rel.find('/') == std::string::npos;
        if (fTop)
            top.push_back(e.rel);
        if (S_ISDIR(e.mode)) {
            if (mkdir(to.c_str(), 0700) != 0 || chmod(to.c_str(), e.mode & kModeBits) != 0)
                return FailErrno(pWhy, to);
            continue;
        }
        if (!CopyFile(Join(opt.input, e.rel), to, e.mode & kModeBits, pWhy))
            return false;
        ++cFiles;
        if (fTop && GetsLine(e.rel))
            lined.push_back(e.rel);
    }
    if (!CopyFile(opt.updater, Join(patch, kUpdaterName), 0755, pWhy))
        return false;
    ++cFiles;
    lined.push_back(kUpdaterName);
    top.push_back(kUpdaterName);
    top.push_back(CKSUM_FILE_NAME);
    std::sort(lined.begin(), lined.end());
    std::sort(top.begin(), top.end());

    // Each line's name and the file it describes: the boot images also go
    // onto the boot partition under a name of their own there (rd.gz).
    std::vector<std::pair<std::string, std::string>> listed;
    for (const std::string &name : lined)
        listed.emplace_back(name, name);
    for (const PATCHINFO &row : gBootFileTemplate) {
        if (strcmp(row.part, row.file) != 0 && std::find(lined.begin(), lined.end(), row.file) != lined.end())
            listed.emplace_back(row.part, row.file);
    }
    std::string sums;
    for (const auto &l : listed) {
        std::string line;
        if (!LineFor(Join(patch, l.second), l.first, &line, pWhy))
            return false;
        sums += line + "\n";
    }
    if (!WriteText(Join(patch, CKSUM_FILE_NAME), sums, pWhy))
        return false;
    ++cFiles;
    if (!Verify(patch, work.path + "/check", listed, opt.output, pWhy))
        return false;

    Undo tarTmp;
    if (!opt.tar.empty()) {
        if (!ReserveBeside(opt.tar, "mkpatch", &tarTmp.path, pWhy))
            return false;
        ycore::FdHolder fd(open(tarTmp.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (fd.get() < 0)
            return FailErrno(pWhy, tarTmp.path);
        if (!WriteTar(patch, top, fd.get(), opt.tar, pWhy))
            return false;
        if (fchmod(fd.get(), 0644) != 0 || close(fd.release()) != 0)
            return FailErrno(pWhy, tarTmp.path);
    }

    // Into place: an old archive and an old output go aside first, and come
    // back when a later step fails.
    struct stat st;
    Undo oldTar;
    if (!opt.tar.empty() && lstat(opt.tar.c_str(), &st) == 0) {
        if (!ReserveBeside(opt.tar, "old", &oldTar.path, pWhy))
            return false;
        if (rename(opt.tar.c_str(), oldTar.path.c_str()) != 0)
            return FailErrno(pWhy, opt.tar);
    }
    // An old archive that cannot come back keeps its hidden name.
    auto restoreTar = [&] {
        if (!oldTar.path.empty())
            rename(oldTar.path.c_str(), opt.tar.c_str());
        oldTar.path.clear();
    };
    if (!opt.tar.empty()) {
        if (rename(tarTmp.path.c_str(), opt.tar.c_str()) != 0) {
            FailErrno(pWhy, opt.tar);
            restoreTar();
            return false;
        }
        tarTmp.path = opt.tar; // removed again if the output cannot take its place
    }
    const std::string oldOutput = work.path + "/old";
    const bool fOldAside = opt.replace && lstat(opt.output.c_str(), &st) == 0 &&
                           rename(opt.output.c_str(), oldOutput.c_str()) == 0;
    if (rename(patch.c_str(), opt.output.c_str()) != 0) {
        FailErrno(pWhy, opt.output);
        if (fOldAside)
            rename(oldOutput.c_str(), opt.output.c_str());
        if (!opt.tar.empty()) {
            unlink(opt.tar.c_str());
            tarTmp.path.clear();
            restoreTar();
        }
        return false;
    }
    tarTmp.path.clear();

    pMade->cFiles = cFiles;
    pMade->cLines = static_cast<int>(listed.size());
    pMade->updater = opt.updater;
    pMade->machine = MachineOf(opt.updater);
    return true;
}

} // namespace mkpatch
