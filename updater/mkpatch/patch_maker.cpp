// Makes a patch directory from a folder of input files. Everything is built
// in a hidden folder beside the output and checked there; only a patch that
// the updater's verifier accepts is renamed to the output's name, and every
// failure removes what was made.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cksum_verify.h"
#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/int32_text.h"
#include "internal/patch_limits.h"
#include "patch_maker.h"
#include "updt_cksum.h"
#include "updt_patchinfo.h"
#include "updt_version.h"
#include "yarv_fs.h"
#include "ylibc_file.h"
#include "ylibc_proc.h"
#include "yox_release.h"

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

std::string SkipListText()
{
    std::string text;
    for (size_t i = 0; i < SYSTEM_PATCH_SKIP_COUNT; ++i)
        text += std::string(i == 0 ? "" : ", ") + SystemPatchSkipList[i];
    return text + " and folders";
}

// The name a checksum.yarv line gives a file of another name (the ramdisk
// is rd.gz on the boot partition), or nullptr.
const char *LineNameTakenFrom(const std::string &name)
{
    for (const PATCHINFO &row : gBootFileTemplate) {
        if (strcmp(row.part, row.file) != 0 && name == row.part)
            return row.file;
    }
    return nullptr;
}

// Every name of the input as the device's stages can take it. The System
// Migration copy lists the top folder's files in slots of 64 bytes, 32 of
// them, and copies each with cp; checksum.yarv lines split at blanks.
bool CheckNames(const Options &opt, const std::vector<Entry> &tree, std::string *pWhy)
{
    int cCopied = 1; // the updater
    for (const Entry &e : tree) {
        const std::string path = Join(opt.input, e.rel);
        const std::string name = BaseOf(e.rel);
        if (std::any_of(name.begin(), name.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u <= ' ' || u == 0x7f;
            }))
            return Fail(pWhy, path + ": a name with a blank or a newline (checksum.yarv lines and the device's "
                                     "commands split it)");
        if (e.rel.find('/') != std::string::npos)
            continue;
        if (name[0] == '-' && !opt.anyFileList)
            return Fail(pWhy, path + ": a name that begins with \"-\" (the device's cp would read it as an option)");
        if (name == kUpdaterName)
            return Fail(pWhy, path + ": the patch maker copies in the target's updater itself (--updater FILE)");
        if (name == CKSUM_FILE_NAME)
            return Fail(pWhy, path + ": the patch maker writes checksum.yarv itself");
        if (const char *szOwner = LineNameTakenFrom(name))
            return Fail(pWhy,
                        path + ": checksum.yarv gives this name to " + szOwner + " (its name on the boot partition)");
        if (!S_ISREG(e.mode) || !GetsLine(name) || opt.anyFileList)
            continue;
        if (name.size() >= SYSTEM_PATCH_NAME_SIZE)
            return Fail(pWhy, path + ": a name of " + std::to_string(name.size()) + " bytes; the device's copy lists " +
                                  "names of at most " + std::to_string(SYSTEM_PATCH_NAME_SIZE - 1));
        ++cCopied;
    }
    if (cCopied > updt::kPatchFileSlots)
        return Fail(pWhy, opt.input + ": " + std::to_string(cCopied) + " files for the device's copy, which lists " +
                              std::to_string(updt::kPatchFileSlots) + " of the top folder at most, the updater " +
                              "included (all but " + SkipListText() + ")");
    return true;
}

// A number as the device's reader converts it, and whether that is what
// the text says.
bool NumberAsWritten(const char *szText, updt::VersionValue kind, long long *pValue)
{
    errno = 0;
    char *pEnd = nullptr;
    const long long value = strtoll(szText, &pEnd, 10);
    *pValue = kind == updt::VersionValue::Int32 ? ycore::TextToInt32(szText) : value;
    if (pEnd == szText || *pEnd != '\0' || errno == ERANGE)
        return false;
    return kind == updt::VersionValue::Int64 || (value >= INT32_MIN && value <= INT32_MAX);
}

// VERSION as the device's reader takes it: each value whole, within its
// field, a number where one is read, and the same in every line of its key.
bool CheckVersion(const std::string &input, UPDT_PATCH_INFO *pInfo, std::string *pWhy)
{
    const std::string path = Join(input, UPDT_PATCH_VERSION_FILE);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return FailErrno(pWhy, path);
    if ((st.st_mode & S_IRUSR) == 0) {
        char sz[8];
        snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Fail(pWhy, path + ": its owner may not read it (mode " + sz + "), and the device reads no such file");
    }
    if (st.st_size == 0)
        return Fail(pWhy, path + ": empty");
    ycore::FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return FailErrno(pWhy, path);
    for (const updt::VersionKey &key : updt::kPatchVersionKeys) {
        const std::string named = path + ": " + key.szKey;
        errno = 0;
        const int cb = YLIBCFileGetKeyValue(path.c_str(), key.szKey, nullptr, 0, 0);
        if (cb < 0)
            return Fail(pWhy,
                        path + ": cannot be read" + (errno != 0 ? std::string(" (") + strerror(errno) + ")" : ""));
        if (cb == 0) {
            if (!key.fRequired)
                continue;
            return Fail(pWhy, named + " missing or without a value (the device needs it)");
        }
        if (cb > key.cbField)
            return Fail(pWhy, named + ": a value of " + std::to_string(cb - 1) +
                                  " characters; the device reads at most " + std::to_string(key.cbField - 1));
        char szFirst[updt::kUniqueField] = {}, szLast[updt::kUniqueField] = {};
        if (YLIBCFileGetKeyValue(path.c_str(), key.szKey, szFirst, key.cbField, 0) != cb)
            return FailErrno(pWhy, path);
        // The last line of the key, when it is another, says otherwise.
        const int cbLast = YLIBCFileGetKeyValue(path.c_str(), key.szKey, nullptr, 0, YLIBC_FILE_KEY_LAST_MATCH);
        if (cbLast == cb &&
            YLIBCFileGetKeyValue(path.c_str(), key.szKey, szLast, key.cbField, YLIBC_FILE_KEY_LAST_MATCH) != cb)
            return FailErrno(pWhy, path);
        if (cbLast != cb || strcmp(szFirst, szLast) != 0)
            return Fail(pWhy,
                        named + " given twice with different values; the device reads the first, \"" + szFirst + "\"");
        long long value = 0;
        if (key.kind != updt::VersionValue::Text && !NumberAsWritten(szFirst, key.kind, &value))
            return Fail(pWhy, named + "=\"" + szFirst + "\" is not a " +
                                  (key.kind == updt::VersionValue::Int32 ? "32" : "64") +
                                  "-bit decimal number; the device would read " + std::to_string(value));
    }
    int err = 0;
    if (UPDTGetPatchVersion(input.c_str(), pInfo, &err) != 0)
        return Fail(pWhy, path + ": buildnumber 0 or a version below 1.0 (majorversion x 100 + minorversion under "
                                 "100); the device refuses it");
    return true;
}

bool CheckInput(const Options &opt, const std::vector<Entry> &tree, UPDT_PATCH_INFO *pInfo, std::string *pWhy)
{
    if (!CheckNames(opt, tree, pWhy))
        return false;
    for (const char *szName : kRequired) {
        auto it = std::find_if(tree.begin(), tree.end(), [szName](const Entry &e) { return e.rel == szName; });
        const std::string path = Join(opt.input, szName);
        if (it == tree.end())
            return Fail(pWhy, path + ": missing (a patch needs " + kRequiredText + ")");
        if (!S_ISREG(it->mode))
            return Fail(pWhy, path + ": not a regular file");
    }
    return CheckVersion(opt.input, pInfo, pWhy);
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
bool Verify(const std::string &patch, const std::string &check,
            const std::vector<std::pair<std::string, std::string>> &listed, const std::string &output,
            std::string *pWhy)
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

// The patch as a tar archive into the open file fd: its entries by name,
// owned by root, all of one time, so that the same patch gives the same
// bytes.
bool WriteTar(const std::string &patch, const std::vector<std::string> &top, int64_t time, int fd,
              const std::string &tar, std::string *pWhy)
{
    std::vector<std::string> args = {
        kTarTool,      "--create",  "--file=-",  "--directory=" + patch, "--format=gnu",
        "--sort=name", "--owner=0", "--group=0", "--numeric-owner",      "--mtime=@" + std::to_string(time),
        "--"};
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

// The hidden names of a run's work beside path: ".NAME.mkpatch-XXXXXX".
std::string WorkPrefix(const std::string &path)
{
    return "." + BaseOf(path) + ".mkpatch-";
}
constexpr size_t kUniqueChars = 6; // mkstemp's XXXXXX

// A hidden work folder (or file) beside path, made and locked for the run:
// a later run takes an unlocked one for what a killed run left. Another
// run's clean-up may remove it between its making and its lock; then the
// path no longer names the locked one and a new name is tried.
bool MakeLockedBeside(const std::string &path, bool fFolder, std::string *pName, ycore::FdHolder *pLock,
                      std::string *pWhy)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = Join(ParentOf(path), WorkPrefix(path) + std::string(kUniqueChars, 'X'));
        int fd = -1;
        if (fFolder) {
            if (mkdtemp(&name[0]) == nullptr)
                return FailErrno(pWhy, path);
            fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            fd = mkostemp(&name[0], O_CLOEXEC);
            if (fd < 0)
                return FailErrno(pWhy, path);
        }
        ycore::FdHolder lock(fd);
        struct stat stHeld, stNamed;
        if (lock.get() < 0 || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || fstat(lock.get(), &stHeld) != 0 ||
            lstat(name.c_str(), &stNamed) != 0 || stHeld.st_ino != stNamed.st_ino || stHeld.st_dev != stNamed.st_dev)
            continue;
        *pName = name;
        pLock->reset(lock.release());
        return true;
    }
    return Fail(pWhy, path + ": no work folder could be held beside it");
}

// Removes beside path the work that no run holds any more, and names path
// in *pCleaned when there was some. A work folder holding an old output
// that a killed replacement had moved aside gives it back first.
void RemoveLeftoversBeside(const std::string &path, std::vector<std::string> *pCleaned)
{
    const std::string dir = ParentOf(path);
    const std::string prefix = WorkPrefix(path);
    ycore::DirPtr d(opendir(dir.c_str()));
    if (!d)
        return;
    std::vector<std::string> names;
    while (const struct dirent *pEntry = readdir(d.get())) {
        const std::string name = pEntry->d_name;
        if (name.size() == prefix.size() + kUniqueChars && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    bool fRemoved = false;
    for (const std::string &name : names) {
        const std::string left = Join(dir, name);
        ycore::FdHolder lock(open(left.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (lock.get() < 0 || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || fstat(lock.get(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            struct stat stOut;
            if (lstat(path.c_str(), &stOut) != 0 && errno == ENOENT)
                rename(Join(left, "old").c_str(), path.c_str());
            RemoveTree(left);
        } else {
            unlink(left.c_str());
        }
        fRemoved = true;
    }
    if (fRemoved)
        pCleaned->push_back(path);
}

// Blocks the signals that end a run, for the steps that must not stop
// half-way.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// The time every entry of the patch carries: SOURCE_DATE_EPOCH, else the
// time of VERSION, so that the same input gives the same bytes.
bool FixedTime(const std::string &input, int64_t *pTime, std::string *pWhy)
{
    if (const char *sz = getenv("SOURCE_DATE_EPOCH")) {
        long long value = 0;
        if (!NumberAsWritten(sz, updt::VersionValue::Int64, &value) || value < 0)
            return Fail(pWhy, std::string("SOURCE_DATE_EPOCH: \"") + sz + "\" is not a number of seconds");
        *pTime = value;
        return true;
    }
    const std::string path = Join(input, UPDT_PATCH_VERSION_FILE);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return FailErrno(pWhy, path);
    *pTime = st.st_mtime;
    return true;
}

bool SetTimes(const std::string &patch, const std::vector<Entry> &tree, const std::vector<std::string> &made,
              int64_t time, std::string *pWhy)
{
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(time);
    std::vector<std::string> paths;
    for (const std::string &name : made)
        paths.push_back(Join(patch, name));
    // Folders after what they hold, the patch itself last.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        paths.push_back(Join(patch, it->rel));
    paths.push_back(patch);
    for (const std::string &path : paths) {
        if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return FailErrno(pWhy, path);
    }
    return true;
}

// "32-bit ARM hard-float" and the like for an ELF header's machine.
template <typename Ehdr> std::string MachineName(const Ehdr &h, bool f64)
{
    switch (h.e_machine) {
    case EM_ARM: {
        std::string name = "32-bit ARM";
        name += (h.e_flags & EF_ARM_ABI_FLOAT_HARD) != 0 ? " hard-float" : " soft-float";
        const unsigned eabi = (h.e_flags & EF_ARM_EABIMASK) >> 24;
        if (eabi != 5)
            name += " EABI" + std::to_string(eabi);
        return name;
    }
    case EM_AARCH64:
        return "64-bit ARM";
    case EM_X86_64:
        return "x86-64";
    case EM_386:
        return "x86";
    default:
        return std::string(f64 ? "64" : "32") + "-bit machine " + std::to_string(h.e_machine);
    }
}

// Whether the ELF file has a program interpreter: a position-independent
// executable rather than a shared library.
template <typename Ehdr, typename Phdr> bool HasInterpreter(int fd, const Ehdr &h)
{
    if (h.e_phentsize != sizeof(Phdr))
        return false;
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        Phdr ph;
        const off_t at = static_cast<off_t>(h.e_phoff) + static_cast<off_t>(i) * static_cast<off_t>(sizeof(Phdr));
        if (pread(fd, &ph, sizeof(ph), at) != static_cast<ssize_t>(sizeof(ph)))
            return false;
        if (ph.p_type == PT_INTERP)
            return true;
    }
    return false;
}

template <typename Ehdr, typename Phdr> std::string KindOf(int fd, const Ehdr &h, bool *pExecutable)
{
    *pExecutable = h.e_type == ET_EXEC || (h.e_type == ET_DYN && HasInterpreter<Ehdr, Phdr>(fd, h));
    std::string kind = MachineName(h, sizeof(Ehdr) == sizeof(Elf64_Ehdr)) + " ";
    if (*pExecutable)
        return kind + "executable";
    switch (h.e_type) {
    case ET_DYN:
        return kind + "shared library";
    case ET_REL:
        return kind + "object file";
    case ET_CORE:
        return kind + "core file";
    default:
        return kind + "ELF file of type " + std::to_string(h.e_type);
    }
}

} // namespace

bool DescribeProgram(const std::string &path, std::string *pKind)
{
    ycore::FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char header[sizeof(Elf64_Ehdr)] = {};
    const ssize_t got = fd.get() < 0 ? -1 : ycore::ReadFull(fd.get(), header, sizeof(header));
    if (got < 0) {
        *pKind = std::string("cannot be read (") + strerror(errno) + ")";
        return false;
    }
    if (got < EI_NIDENT || memcmp(header, ELFMAG, SELFMAG) != 0) {
        *pKind = "not an ELF file";
        return false;
    }
    // The hosts that run the maker, like the device, are little-endian.
    if (header[EI_DATA] != ELFDATA2LSB) {
        *pKind = "big-endian ELF file";
        return false;
    }
    bool fExecutable = false;
    if (header[EI_CLASS] == ELFCLASS32 && got >= static_cast<ssize_t>(sizeof(Elf32_Ehdr))) {
        Elf32_Ehdr h;
        memcpy(&h, header, sizeof(h));
        *pKind = KindOf<Elf32_Ehdr, Elf32_Phdr>(fd.get(), h, &fExecutable);
        return fExecutable && h.e_machine == EM_ARM && (h.e_flags & EF_ARM_ABI_FLOAT_HARD) != 0 &&
               (h.e_flags & EF_ARM_EABIMASK) == EF_ARM_EABI_VER5;
    }
    if (header[EI_CLASS] == ELFCLASS64 && got >= static_cast<ssize_t>(sizeof(Elf64_Ehdr))) {
        Elf64_Ehdr h;
        memcpy(&h, header, sizeof(h));
        *pKind = KindOf<Elf64_Ehdr, Elf64_Phdr>(fd.get(), h, &fExecutable);
        return false;
    }
    *pKind = "truncated ELF file";
    return false;
}

std::string ReleaseOf(const std::string &path)
{
    constexpr const char kMarker[] = YOX_UPDATER_RELEASE_MARKER;
    constexpr size_t cchMarker = sizeof(kMarker) - 1;
    constexpr size_t cchRelease = 32;
    // A marker that starts in the last kKept bytes of a window is looked
    // at again whole in the next.
    constexpr size_t kKept = cchMarker + cchRelease + 1;
    ycore::FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return "";
    static thread_local char buf[kKept + 256 * 1024];
    size_t kept = 0;
    for (;;) {
        const ssize_t got = ycore::ReadFull(fd.get(), buf + kept, sizeof(buf) - kept);
        if (got <= 0)
            return "";
        const size_t have = kept + static_cast<size_t>(got);
        const char *pEnd = buf + have;
        for (const char *p = buf;
             (p = static_cast<const char *>(memmem(p, static_cast<size_t>(pEnd - p), kMarker, cchMarker))) != nullptr;
             ++p) {
            const char *pValue = p + cchMarker;
            size_t n = 0;
            while (pValue + n < pEnd && n < cchRelease &&
                   (isalnum(static_cast<unsigned char>(pValue[n])) ||
                    (pValue[n] != '\0' && strchr(".+~-", pValue[n]) != nullptr)))
                ++n;
            if (n > 0 && pValue + n < pEnd && pValue[n] == '\0')
                return std::string(pValue, n);
        }
        kept = std::min(have, kKept);
        memmove(buf, buf + have - kept, kept);
    }
}

#if defined(__arm__) && defined(__ARM_PCS_VFP)
static std::string InstalledUpdater()
{
    char sz[PATH_MAX];
    const ssize_t cch = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (cch <= 0)
        return YOX_MKPATCH_UPDATER;
    sz[cch] = '\0';
    return Join(ParentOf(sz), YOX_MKPATCH_UPDATER);
}
#endif

std::string DefaultUpdater()
{
#if defined(__arm__) && defined(__ARM_PCS_VFP)
    return InstalledUpdater();
#else
    return YOX_DEVICE_UPDATER;
#endif
}

void RemoveLeftovers(const Options &optIn, std::vector<std::string> *pCleaned)
{
    const std::string output = WithoutTrailingSlashes(optIn.output);
    if (!output.empty())
        RemoveLeftoversBeside(output, pCleaned);
    if (!optIn.tar.empty())
        RemoveLeftoversBeside(optIn.tar, pCleaned);
}

namespace {

// A failure inside the hidden work is told as one of the name it is made
// for.
void NameTheTarget(const std::string &work, const std::string &target, std::string *pWhy)
{
    if (work.empty() || pWhy->compare(0, work.size(), work) != 0)
        return;
    const size_t colon = pWhy->find(": ", work.size());
    *pWhy = target + ": cannot be made" + (colon == std::string::npos ? "" : " (" + pWhy->substr(colon + 2) + ")");
}

bool Make(const Options &opt, Made *pMade, std::string *pWork, std::string *pTarWork, std::string *pWhy);

} // namespace

bool MakePatch(const Options &optIn, Made *pMade, std::string *pWhy)
{
    Options opt = optIn;
    opt.input = WithoutTrailingSlashes(opt.input);
    opt.output = WithoutTrailingSlashes(opt.output);
    if (opt.updater.empty())
        opt.updater = DefaultUpdater();
    if (opt.input.empty() || opt.output.empty())
        return Fail(pWhy, "an input and an output folder are needed");
    std::string work, tarWork;
    if (Make(opt, pMade, &work, &tarWork, pWhy))
        return true;
    NameTheTarget(work, opt.output, pWhy);
    NameTheTarget(tarWork, opt.tar, pWhy);
    return false;
}

namespace {

bool Make(const Options &opt, Made *pMade, std::string *pWork, std::string *pTarWork, std::string *pWhy)
{
    if (!CheckPlaces(opt, pWhy))
        return false;
    RemoveLeftovers(opt, &pMade->cleaned);
    std::vector<Entry> tree;
    if (!ListTree(opt.input, "", &tree, pWhy) || !CheckInput(opt, tree, &pMade->version, pWhy))
        return false;
    if (!DescribeProgram(opt.updater, &pMade->machine) && !opt.hostUpdater)
        return Fail(pWhy, opt.updater + ": " + pMade->machine +
                              ", not the device's 32-bit ARM hard-float executable (--host-updater takes it "
                              "for a patch that runs on this machine)");
    pMade->release = ReleaseOf(opt.updater);
    if (!FixedTime(opt.input, &pMade->mtime, pWhy))
        return false;

    Undo work;
    work.tree = true;
    ycore::FdHolder workLock;
    if (!MakeLockedBeside(opt.output, true, &work.path, &workLock, pWhy))
        return false;
    *pWork = work.path;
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
    if (!SetTimes(patch, tree, {kUpdaterName, CKSUM_FILE_NAME}, pMade->mtime, pWhy))
        return false;

    Undo tarTmp;
    ycore::FdHolder tarLock;
    if (!opt.tar.empty()) {
        if (!MakeLockedBeside(opt.tar, false, &tarTmp.path, &tarLock, pWhy))
            return false;
        *pTarWork = tarTmp.path;
        if (!WriteTar(patch, top, pMade->mtime, tarLock.get(), opt.tar, pWhy))
            return false;
        if (fchmod(tarLock.get(), 0644) != 0 || fsync(tarLock.get()) != 0)
            return FailErrno(pWhy, tarTmp.path);
    }

    // Into place, with no signal between the steps: the output first (an
    // old one aside into the work folder), then the archive over its old
    // one; a failed archive puts the old output back.
    SignalsHeld held;
    struct stat st;
    const std::string oldOutput = work.path + "/old";
    const bool fOldAside =
        opt.replace && lstat(opt.output.c_str(), &st) == 0 && rename(opt.output.c_str(), oldOutput.c_str()) == 0;
    if (rename(patch.c_str(), opt.output.c_str()) != 0) {
        FailErrno(pWhy, opt.output);
        if (fOldAside)
            rename(oldOutput.c_str(), opt.output.c_str());
        return false;
    }
    if (!opt.tar.empty() && rename(tarTmp.path.c_str(), opt.tar.c_str()) != 0) {
        FailErrno(pWhy, opt.tar);
        rename(opt.output.c_str(), patch.c_str());
        if (fOldAside)
            rename(oldOutput.c_str(), opt.output.c_str());
        return false;
    }
    tarTmp.path.clear();
    if (opt.pCommitted != nullptr)
        *opt.pCommitted = 1;

    pMade->cFiles = cFiles;
    pMade->cLines = static_cast<int>(listed.size());
    pMade->updater = opt.updater;
    return true;
}

} // namespace

} // namespace mkpatch
