/*
 * Support code for the core tests. TempDir makes a scratch directory with mkdtemp. Its destructor
 * walks the tree twice with nftw: first to give the owner full rights on every directory, then to
 * delete entries depth-first. Listing, WriteFile and HasError give sorted directory listings, file
 * writing and error-state checks. RunForked runs a function in a child process and collects the
 * text it returns through a pipe, so a case can change process-wide state without touching the
 * test runner.
 */
#include "support/core_test_util.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ylibc_error.h"

namespace coretest {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards szTemplate holds the created
    // relative name.
    char szTemplate[] = "core-test.XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        // On failure path_ stays empty, which makes the destructor skip all cleanup.
        return;
    }
    char szCwd[4096];
    if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
        ADD_FAILURE() << "getcwd: " << strerror(errno);
        return;
    }
    // Stored as an absolute path, so it still names the directory if a case changes the working
    // directory.
    path_ = std::string(szCwd) + "/" + szTemplate;
}

static int OpenDirectory(const char *szPath, const struct stat *pSt, int type, struct FTW *)
{
    // FTW_DNR marks a directory nftw could not read. Adding S_IRWXU while keeping the other mode
    // bits lets the second walk enter every directory and delete its entries.
    if (type == FTW_D || type == FTW_DNR)
        chmod(szPath, (pSt->st_mode & 07777) | S_IRWXU);
    return 0;
}

static int RemoveEntry(const char *szPath, const struct stat *, int, struct FTW *)
{
    return remove(szPath);
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // A case may have left a directory without write or search permission.
    nftw(path_.c_str(), OpenDirectory, 16, FTW_PHYS);
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds it
    // empty. FTW_PHYS does not follow symbolic links, so only the link is removed and never its
    // target.
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Listing() const
{
    std::vector<std::string> names;
    if (DIR *pDir = opendir(path_.c_str())) {
        while (struct dirent *pEnt = readdir(pDir)) {
            if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
                names.emplace_back(pEnt->d_name);
        }
        closedir(pDir);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto &name : names)
        out += (out.empty() ? "" : " ") + name;
    return out;
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A fatal assertion here returns only from WriteFile; the calling case goes on running.
    ASSERT_TRUE(out.good()) << path;
}

::testing::AssertionResult HasError(int code, const char *szFile)
{
    const char *szGot = YLIBCErrorGetFile();
    // Only the part after the last '/' is compared, so the check holds whatever directory prefix
    // the error state recorded.
    const char *szBase = szGot ? strrchr(szGot, '/') : nullptr;
    szBase = szBase ? szBase + 1 : szGot;
    if (YLIBCErrorGet() == code && szBase != nullptr && strcmp(szBase, szFile) == 0)
        return ::testing::AssertionSuccess();
    char szDesc[256];
    snprintf(szDesc, sizeof(szDesc), "error state [0x%04X %s:%d], expected [0x%04X %s]",
             static_cast<unsigned>(YLIBCErrorGet()), szGot ? szGot : "(null)",
             YLIBCErrorGetLine(), static_cast<unsigned>(code), szFile);
    return ::testing::AssertionFailure() << szDesc;
}

std::string RunForked(const std::function<std::string()> &fn)
{
    int rgFd[2];
    if (pipe(rgFd) != 0)
        return std::string("pipe: ") + strerror(errno);
    // Flushes every stdio stream before forking, so buffered output is not written twice, once by
    // each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(rgFd[0]);
        close(rgFd[1]);
        return std::string("fork: ") + strerror(errno);
    }
    if (pid == 0) {
        close(rgFd[0]);
        std::string result = fn();
        size_t off = 0;
        while (off < result.size()) {
            ssize_t n = write(rgFd[1], result.data() + off, result.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and stdio flushing inherited from the parent, so the child
        // adds no output of its own.
        _exit(0);
    }
    // The parent closes its write end so that read reports end-of-file once the child has exited.
    close(rgFd[1]);
    std::string result;
    char buf[512];
    ssize_t n;
    while ((n = read(rgFd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            result.append(buf, static_cast<size_t>(n));
    }
    close(rgFd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any end other than a normal exit with 0 appends the raw wait status after whatever text
    // arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result += " (child ended with status " + std::to_string(status) + ")";
    return result;
}

} // namespace coretest
