// The updater that a build installs must be a program for that build's
// processor and must start there: a cross build that picked up a host
// library or the soft-float ABI would only show it on a customer's device.
#include <elf.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testbed.h"

#include <cstring>
#include <string>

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

TEST(UpdaterBinary, IsAnExecutableForThisTarget)
{
    ElfHeader h = ReadElfHeader(bed::updater_path().c_str());
    ASSERT_TRUE(h.read) << bed::updater_path() << " is no ELF file";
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
    EXPECT_EQ(access(bed::updater_path().c_str(), X_OK), 0);
}

// The run goes through the loader and the program's libraries: a missing or
// foreign library shows as a loader complaint and a status of its own.
TEST(UpdaterBinary, StartsAndEndsWithItsOwnStatus)
{
    REQUIRE_BED();
#ifdef YOX_TARGET_EMULATOR
    // A cross build's updater is started through the emulator.
    EXPECT_NE(bed::command_for({bed::updater_path()}).size(), 1u);
#endif
    bed::Run r = bed::exec(bed::Device(), {bed::updater_path(), "-h"});
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_TRUE(r.exited) << "signal " << r.signal << ", stderr: " << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nupdater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n -k: execute pre/post hook\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Its start line reached the bed's syslog, and its update log line the
    // bed's /var/log, through the target's system library.
    EXPECT_TRUE(r.logged("Start of the updater..."));
    EXPECT_NE(r.read("/var/log/yarvupdate.log").find("\tStart of the update...\n"), std::string::npos);
}

}  // namespace
