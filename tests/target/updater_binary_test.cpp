// The updater that a build installs must be a program for that build's
// processor and must start there: a cross build that picked up a host
// library or the soft-float ABI would only show it on a customer's device.
#include <elf.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__arm__)
constexpr unsigned char kElfClass = ELFCLASS32;
constexpr unsigned kElfMachine = EM_ARM;
#elif defined(__x86_64__)
constexpr unsigned char kElfClass = ELFCLASS64;
constexpr unsigned kElfMachine = EM_X86_64;
#else
#error "no ELF machine known for this target"
#endif

// Records and offsets on the device: 64-bit file offsets, 32-bit long.
static_assert(sizeof(off_t) == 8, "file offsets are 64-bit on every target");
#if defined(__arm__)
static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "the device is a 32-bit machine");
#endif

struct ElfHeader {
    bool read = false;
    unsigned char ident[EI_NIDENT] = {};
    unsigned type = 0, machine = 0;
    unsigned long long entry = 0;
    uint32_t flags = 0;
};

template <typename Ehdr>
void TakeHeader(const unsigned char *raw, ElfHeader *h)
{
    Ehdr e;
    memcpy(&e, raw, sizeof e);
    h->type = e.e_type;
    h->machine = e.e_machine;
    h->entry = e.e_entry;
    h->flags = e.e_flags;
}

ElfHeader ReadElfHeader(const char *path)
{
    ElfHeader h;
    unsigned char raw[sizeof(Elf64_Ehdr)] = {};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return h;
    ssize_t n = read(fd, raw, sizeof raw);
    close(fd);
    if (n < static_cast<ssize_t>(sizeof(Elf32_Ehdr)) || memcmp(raw, ELFMAG, SELFMAG) != 0)
        return h;
    memcpy(h.ident, raw, EI_NIDENT);
    if (raw[EI_CLASS] == ELFCLASS32)
        TakeHeader<Elf32_Ehdr>(raw, &h);
    else if (raw[EI_CLASS] == ELFCLASS64 && n == static_cast<ssize_t>(sizeof(Elf64_Ehdr)))
        TakeHeader<Elf64_Ehdr>(raw, &h);
    else
        return h;
    h.read = true;
    return h;
}

// The command that starts a program of this build: the emulator's words
// first in a cross build, then the program.
std::vector<std::string> TargetCommand(const std::vector<std::string> &argv)
{
    std::vector<std::string> cmd;
#ifdef YOX_TARGET_EMULATOR
    std::istringstream words(YOX_TARGET_EMULATOR);
    for (std::string w; words >> w;)
        cmd.push_back(w);
#endif
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

struct Finished {
    int status = -1;
    std::string out, err;
};

std::string Drain(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Output that fits the pipes (usage text, loader complaints) is all this
// reads, so draining one pipe after the other cannot block.
Finished RunToEnd(const std::vector<std::string> &cmd)
{
    Finished f;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return f;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : cmd)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execvp(args[0], args.data());
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    f.out = Drain(out[0]);
    f.err = Drain(err[0]);
    if (pid > 0)
        while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
        }
    return f;
}

TEST(UpdaterBinary, IsAnExecutableForThisTarget)
{
    ElfHeader h = ReadElfHeader(YOX_UPDATER_PATH);
    ASSERT_TRUE(h.read) << YOX_UPDATER_PATH << " is no ELF file";
    EXPECT_EQ(h.ident[EI_CLASS], kElfClass);
    EXPECT_EQ(h.ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(h.machine, kElfMachine);
    EXPECT_TRUE(h.type == ET_EXEC || h.type == ET_DYN) << "e_type " << h.type;
    EXPECT_NE(h.entry, 0u);
#if defined(__arm__)
    // The device's system library is EABI 5, hard-float.
    EXPECT_EQ(EF_ARM_EABI_VERSION(h.flags), static_cast<uint32_t>(EF_ARM_EABI_VER5));
    EXPECT_TRUE(h.flags & EF_ARM_ABI_FLOAT_HARD) << std::hex << h.flags;
#endif
    EXPECT_EQ(access(YOX_UPDATER_PATH, X_OK), 0);
}

// The run goes through the loader and the program's libraries: a missing or
// foreign library shows as a loader complaint and a status of its own.
TEST(UpdaterBinary, StartsAndEndsWithItsOwnStatus)
{
    Finished f = RunToEnd(TargetCommand({YOX_UPDATER_PATH, "-h"}));
    ASSERT_TRUE(WIFEXITED(f.status)) << "status " << f.status << ", stderr: " << f.err;
    // No task is available in this build yet, and every command line ends
    // with 255. Once the usage text lands: exit status 0 and stdout
    // beginning with the usage line.
    EXPECT_EQ(WEXITSTATUS(f.status), 255) << f.err;
    EXPECT_EQ(f.err, "");
}

}  // namespace
