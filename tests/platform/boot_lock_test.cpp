// The boot partition lock on loop devices, inside the bed: each case has
// its own IPC namespace, so the boot semaphore starts absent every time.
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "support/sem_faults.h"
#include "testbed.h"
#include "yarv_boot.h"

namespace {

using Strings = std::vector<std::string>;

constexpr unsigned kBootKb = 2048;

bool KernelMounts(const std::string &fsType)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.substr(line.find_last_of("\t ") + 1) == fsType)
            return true;
    return false;
}

// File-system type mounted on /tmp/bootmnt, "" when nothing is.
std::string BootMountType()
{
    std::ifstream in("/proc/mounts");
    std::string dev, dir, type, rest;
    std::string found;
    while (in >> dev >> dir >> type && std::getline(in, rest))
        if (dir == SZ_BOOT_MOUNT_POINT)
            found = type;
    return found;
}

Strings Messages(const bed::Run &r)
{
    Strings texts;
    for (const bed::LogLine &line : r.syslog)
        texts.push_back(line.text);
    return texts;
}

bed::Device BootDevice(const std::string &fsType, bool usbBoot)
{
    bed::Device dev;
    dev.block_device(SZ_BOOT_DEVICE, fsType, kBootKb).dyn_module(usbBoot ? "1\n" : "0\n").timeout(30);
    return dev;
}

// Until `count` processes wait on the boot semaphore; false after 10 s.
bool AwaitWaiters(int count)
{
    for (int i = 0; i < 1000; ++i) {
        int semid = semget(YARV_BOOT_SEM_KEY, 1, 0);
        if (semid >= 0 && semctl(semid, 0, GETNCNT) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Table rows carry their own names, for the case names and the messages.
template <typename Case> std::string CaseName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

void ExpectNoOverflow()
{
    EXPECT_LE(semfault::max_boot_value(), 1) << "the boot semaphore went above 1";
}

// --- Unlock and lock by the device's file system ---------------------------

struct MountCase {
    const char *name;
    const char *fsType; // of the loop device; "" unformatted
    bool usbBoot;
    bool nullDevice;      // through YARVBootPartitionLockSet(NULL, ...)
    bool mountPointExists;
    int unlock;
    const char *mounted;
    Strings flagWrites;
    const char *message; // the one line logged, or nullptr for none
};

void PrintTo(const MountCase &c, std::ostream *os) { *os << c.name; }

class BootMountByType : public testing::TestWithParam<MountCase> {};

TEST_P(BootMountByType, MountsUnderTheLockAndGivesItBack)
{
    const MountCase &c = GetParam();
    REQUIRE_LOOP_BED();
    if (std::string(c.fsType) == "vfat" && !KernelMounts("vfat")) {
        GTEST_SKIP() << "this kernel has no vfat";
    }
    bed::Device dev = BootDevice(c.fsType, c.usbBoot);
    if (c.mountPointExists)
        dev.dir(SZ_BOOT_MOUNT_POINT, 0700);

    bed::Run r = bed::run(dev, [&c] {
        EXPECT_EQ(-1, semfault::boot_value());
        int rc = c.nullDevice ? YARVBootPartitionLockSet(nullptr, 1) : YARVBootPartitionUnlock();
        EXPECT_EQ(c.unlock, rc);
        EXPECT_EQ(c.mounted, BootMountType());

        // The first user created the lock: shared by all, taken while mounted.
        int semid = semget(YARV_BOOT_SEM_KEY, 1, 0);
        struct semid_ds ds = {};
        EXPECT_EQ(0, semctl(semid, 0, IPC_STAT, &ds));
        EXPECT_EQ(0666u, ds.sem_perm.mode & 0777u);
        EXPECT_EQ(rc == 0 ? 0 : 1, semfault::boot_value());

        if (rc == 0) {
            EXPECT_EQ(0, c.nullDevice ? YARVBootPartitionLockSet(nullptr, 2) : YARVBootPartitionLock());
            EXPECT_EQ("", BootMountType());
        }
        EXPECT_EQ(1, semfault::boot_value());
        ExpectNoOverflow();
        struct stat st = {};
        EXPECT_EQ(0, stat(SZ_BOOT_MOUNT_POINT, &st)) << "the mount point stays";
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ(c.flagWrites, r.install_flag_writes);
    if (c.message == nullptr) {
        EXPECT_EQ(Strings{}, Messages(r));
    } else {
        ASSERT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
        EXPECT_EQ(LOG_ERR, r.syslog[0].priority);
        EXPECT_EQ(0u, r.syslog[0].text.rfind("boot/boot_lock.cpp(", 0)) << r.syslog[0].text;
        EXPECT_NE(std::string::npos, r.syslog[0].text.find(c.message)) << r.syslog[0].text;
        // The errno of the last try, vfat, which a kernel may lack.
        std::string lastErrno = "(errno:" + std::to_string(KernelMounts("vfat") ? EINVAL : ENODEV) + ")";
        EXPECT_NE(std::string::npos, r.syslog[0].text.find(lastErrno)) << r.syslog[0].text;
    }
}

const MountCase kMountCases[] = {
    {"Ext2OnUsbBoot", "ext2", true, false, false, 0, "ext2", {"1", "0"}, nullptr},
    {"Ext2NotUsbBootNoFlag", "ext2", false, false, true, 0, "ext2", {}, nullptr},
    {"NullDeviceIsTheBootDevice", "ext2", true, true, false, 0, "ext2", {"1", "0"}, nullptr},
    {"VfatOnTheSecondTry", "vfat", true, false, false, 0, "vfat", {"1", "0"}, nullptr},
    {"NeitherTypeFails", "", true, false, false, -1, "",
     {"1", "0"}, "): failed to mount boot device /dev/yarvboot2 /tmp/bootmnt (errno:"},
};

INSTANTIATE_TEST_SUITE_P(BootLock, BootMountByType, testing::ValuesIn(kMountCases),
                         CaseName<MountCase>);

TEST(BootLock, BusyDeviceEndsTheUnlockSilently)
{
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [] {
        // The same device on the same mount point again: the kernel says EBUSY.
        EXPECT_EQ(0, mkdir(SZ_BOOT_MOUNT_POINT, 0755));
        EXPECT_EQ(0, mount(SZ_BOOT_DEVICE, SZ_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr)) << errno;
        EXPECT_EQ(-1, YARVBootPartitionUnlock());
        EXPECT_EQ(1, semfault::boot_value());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    // A vfat attempt would have failed otherwise and said so.
    EXPECT_EQ(Strings{}, Messages(r));
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
}

TEST(BootLock, MountPointThatCannotBeMadeGivesTheLockBack)
{
    REQUIRE_LOOP_BED();
    bed::Device dev = BootDevice("ext2", true);
    dev.volume("/tmp", 1024, true);
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(-1, YARVBootPartitionUnlock());
        EXPECT_EQ("", BootMountType());
        EXPECT_EQ(1, semfault::boot_value());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    ASSERT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
    EXPECT_EQ(0u, r.syslog[0].text.rfind("boot/boot_lock.cpp(", 0));
    EXPECT_NE(std::string::npos, r.syslog[0].text.find("): failed to mkdir."));
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
}

// --- The mount point, planted by another user --------------------------------

constexpr uid_t kUser = 1000;

// Every directory that the boot device is mounted on.
Strings BootDeviceMounts()
{
    std::ifstream in("/proc/mounts");
    std::string dev, dir, rest;
    Strings dirs;
    while (in >> dev >> dir && std::getline(in, rest))
        if (dev == SZ_BOOT_DEVICE)
            dirs.push_back(dir);
    return dirs;
}

struct PlantCase {
    const char *name;
    bool (*asUser)();    // made by the user; nullptr: none
    bool (*asRoot)();    // then by root (mounts, /tmp itself); nullptr: none
    bool unlocked;       // else the unlock fails for want of a mount point
    const char *message; // the mount point's own line, or nullptr for none
};

void PrintTo(const PlantCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootMountPointPlanted : public testing::TestWithParam<PlantCase> {};

// The boot partition is mounted only on a directory of root's at
// /tmp/bootmnt; what another user put there is removed first, never
// followed, and whatever it points to or holds of others stays. When it
// cannot be removed the unlock fails as for a mount point that cannot be
// made, and gives the lock back.
TEST_P(BootMountPointPlanted, MountsOnlyOnADirectoryOfRoots)
{
    const PlantCase &c = GetParam();
    REQUIRE_LOOP_BED();
    bed::Device dev = BootDevice("ext2", true);
    dev.user("mallory", kUser, kUser).file("/etc/precious", "keep me\n");
    bed::Run r = bed::run(dev, [&c] {
        if (c.asUser)
            BODY_ASSERT(bed::as_user(kUser, kUser, c.asUser));
        if (c.asRoot)
            BODY_ASSERT(c.asRoot());
        umask(022);
        EXPECT_EQ(c.unlocked ? 0 : -1, YARVBootPartitionUnlock());
        EXPECT_EQ(c.unlocked ? Strings{SZ_BOOT_MOUNT_POINT} : Strings{}, BootDeviceMounts());
        if (c.unlocked) {
            EXPECT_EQ(0, YARVBootPartitionLock());
            struct stat st;
            EXPECT_EQ(0, lstat(SZ_BOOT_MOUNT_POINT, &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0755u, st.st_mode & 07777);
        }
        EXPECT_EQ(1, semfault::boot_value());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
    Strings lines = Messages(r);
    if (!c.unlocked) {
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("boot/boot_lock.cpp(")) << lines.back();
        EXPECT_NE(std::string::npos, lines.back().find("): failed to mkdir.")) << lines.back();
        lines.pop_back();
    }
    ASSERT_EQ(c.message ? 1u : 0u, lines.size()) << testing::PrintToString(lines);
    if (c.message) {
        EXPECT_EQ(0u, lines[0].rfind("boot/boot_mount_point.cpp(", 0)) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find(c.message)) << lines[0];
    }
    EXPECT_EQ("keep me\n", r.read("/etc/precious"));
}

const char *const kRemoved = "): removed /tmp/bootmnt, which was not a directory of root's";

const PlantCase kPlantCases[] = {
    {"LinkToADirectoryOfTheirs",
     [] { return mkdir("/tmp/chosen", 0777) == 0 && symlink("/tmp/chosen", SZ_BOOT_MOUNT_POINT) == 0; }, nullptr, true,
     kRemoved},
    {"DanglingLink", [] { return symlink("/etc/new-dir", SZ_BOOT_MOUNT_POINT) == 0; }, nullptr, true, kRemoved},
    // Their tree goes, a link in it without its target.
    {"DirectoryOfTheirs",
     [] {
         return mkdir(SZ_BOOT_MOUNT_POINT, 0777) == 0 && mkdir(SZ_BOOT_MOUNT_POINT "/a", 0700) == 0 &&
                mkdir(SZ_BOOT_MOUNT_POINT "/a/b", 0500) == 0 &&
                symlink("/etc/precious", SZ_BOOT_MOUNT_POINT "/a/precious") == 0 &&
                mkfifo(SZ_BOOT_MOUNT_POINT "/a/fifo", 0600) == 0;
     },
     nullptr, true, kRemoved},
    {"FileOfTheirs", [] { return static_cast<bool>(std::ofstream(SZ_BOOT_MOUNT_POINT) << "theirs"); }, nullptr, true,
     kRemoved},
    // Root's things are not theirs to have removed: their tree, with a
    // directory of root's in it, is moved aside whole under a hidden name,
    // and cannot keep the update from its mount point.
    {"DirectoryOfRootsInTheirs", [] { return mkdir(SZ_BOOT_MOUNT_POINT, 0777) == 0; },
     [] { return mkdir(SZ_BOOT_MOUNT_POINT "/roots", 0755) == 0; }, true, kRemoved},
    // A file system mounted there is never reached into.
    {"FileSystemOfTheirsMountedThere", [] { return mkdir(SZ_BOOT_MOUNT_POINT, 0777) == 0; },
     [] { return mount("theirs", SZ_BOOT_MOUNT_POINT, "tmpfs", 0, "uid=1000,mode=0777") == 0; }, false,
     "): cannot remove /tmp/bootmnt, which is not a directory of root's (errno:16)"},
    // Without the sticky bit anyone could swap what we make there.
    {"TmpWithoutStickyBit", nullptr, [] { return chmod("/tmp", 0777) == 0; }, false,
     "): /tmp is not a sticky directory of root's: no mount point in it"},
};

INSTANTIATE_TEST_SUITE_P(BootLock, BootMountPointPlanted, testing::ValuesIn(kPlantCases), CaseName<PlantCase>);

// Once made, the mount point is out of the user's reach: they can neither
// move it away nor put anything in its place, so a mount made through its
// path after the check lands on it.
TEST(BootMountPoint, NoOtherUserCanSwapItAfterTheCheck)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.user("mallory", kUser, kUser);
    bed::Run r = bed::run(dev, [] {
        BODY_ASSERT(bed::as_user(kUser, kUser, [] { return symlink("/tmp/chosen", SZ_BOOT_MOUNT_POINT) == 0; }));
        EXPECT_EQ(0, YARVBootMountPointMake());
        EXPECT_TRUE(bed::as_user(kUser, kUser, [] {
            const auto refused = [](int rc) { return rc != 0 && errno == EPERM; };
            return refused(rename(SZ_BOOT_MOUNT_POINT, "/tmp/aside")) && refused(rmdir(SZ_BOOT_MOUNT_POINT)) &&
                   mkdir("/tmp/theirs", 0777) == 0 && refused(rename("/tmp/theirs", SZ_BOOT_MOUNT_POINT)) &&
                   symlink("/tmp/chosen", "/tmp/link") == 0 && refused(rename("/tmp/link", SZ_BOOT_MOUNT_POINT));
        }));
        struct stat st;
        EXPECT_EQ(0, lstat(SZ_BOOT_MOUNT_POINT, &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
        // Already as it should be: left as it is.
        EXPECT_EQ(0, YARVBootMountPointMake());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
}

// --- Mount answers chosen by the case ------------------------------------------

struct InjectCase {
    const char *name;
    const char *fsType;
    std::vector<std::pair<uint64_t, int>> mountFails; // nth mount(2) call, errno
    int unlock;
    Strings triedTypes;
    const char *message; // the one line logged, or nullptr for none
    const char *answeredAs = nullptr; // the second mount made with this type instead
};

void PrintTo(const InjectCase &c, std::ostream *os) { *os << c.name; }

// The file-system types of the mount(2) calls, in order, all with MS_SILENT.
Strings MountTypesTried(const bed::Run &r)
{
    Strings types;
    for (const bed::mtd::Op &op : bed::mtd::observe(r.root).ops_of("mount", "")) {
        std::istringstream detail(op.args.empty() ? "" : op.args[0]);
        std::string src, target, type, flags;
        detail >> src >> target >> type >> flags;
        EXPECT_EQ(SZ_BOOT_DEVICE " " SZ_BOOT_MOUNT_POINT, src + " " + target);
        EXPECT_EQ("0x8000", flags);
        types.push_back(type);
    }
    return types;
}

class BootMountAnswered : public testing::TestWithParam<InjectCase> {};

TEST_P(BootMountAnswered, TriesTheTypesInTurn)
{
    const InjectCase &c = GetParam();
    REQUIRE_LOOP_BED();
    if (std::string(c.fsType) == "vfat" && !KernelMounts("vfat")) {
        GTEST_SKIP() << "this kernel has no vfat";
    }
    bed::mtd::Sim sim = bed::mtd::Sim::redboot();
    for (const auto &fail : c.mountFails)
        sim.mount_fail(fail.first, fail.second);
    if (c.answeredAs != nullptr)
        sim.mount_as(2, c.answeredAs);
    bed::Device dev = BootDevice(c.fsType, true);
    sim.apply(dev);

    bed::Run r = bed::run(dev, [&c] {
        int rc = YARVBootPartitionUnlock();
        EXPECT_EQ(c.unlock, rc);
        EXPECT_EQ(rc == 0 ? 0 : 1, semfault::boot_value());
        if (rc == 0) {
            EXPECT_EQ(0, YARVBootPartitionLock());
        }
        EXPECT_EQ(1, semfault::boot_value());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ(c.triedTypes, MountTypesTried(r));
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
    if (c.message == nullptr) {
        EXPECT_EQ(Strings{}, Messages(r));
    } else {
        ASSERT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
        EXPECT_NE(std::string::npos, r.syslog[0].text.find(c.message)) << r.syslog[0].text;
    }
}

const InjectCase kInjectCases[] = {
    {"Ext2WithoutVfatAttempt", "ext2", {}, 0, {"ext2"}, nullptr},
    {"Ext2BusyWithoutVfatAttempt", "ext2", {{1, EBUSY}}, -1, {"ext2"}, nullptr},
    {"VfatBusyIsSilent", "ext2", {{1, EINVAL}, {2, EBUSY}}, -1, {"ext2", "vfat"}, nullptr},
    {"VfatFailureIsLogged", "ext2", {{1, ENODEV}, {2, EINVAL}}, -1, {"ext2", "vfat"},
     "): failed to mount boot device /dev/yarvboot2 /tmp/bootmnt (errno:22)"},
    // The kernel need not know vfat: the second mount is answered by
    // mounting the ext2 device for real.
    {"VfatOnTheSecondTry", "ext2", {{1, EINVAL}}, 0, {"ext2", "vfat"}, nullptr, "ext2"},
};

INSTANTIATE_TEST_SUITE_P(BootLock, BootMountAnswered, testing::ValuesIn(kInjectCases), CaseName<InjectCase>);

TEST(BootLock, FailedUnmountIsLoggedAndTheLockGivenBack)
{
    REQUIRE_LOOP_BED();
    bed::mtd::Sim sim = bed::mtd::Sim::redboot();
    sim.umount_fail(1, EBUSY);
    bed::Device dev = BootDevice("ext2", true);
    sim.apply(dev);
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(1, semfault::boot_value());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
    Strings lines = Messages(r);
    ASSERT_EQ(1u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ(0u, lines[0].rfind("boot/boot_lock.cpp(", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("): failed to umount /tmp/bootmnt (errno:16)")) << lines[0];
}

// --- Two processes -----------------------------------------------------------

TEST(BootLock, SecondUnlockWaitsForTheFirstLock)
{
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [] {
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        pid_t child = fork();
        if (child == 0) {
            int rc = YARVBootPartitionUnlock();
            bool mounted = BootMountType() == "ext2";
            YARVBootPartitionLock();
            _exit(rc == 0 && mounted && semfault::max_boot_value() <= 1 ? 0 : 1);
        }
        EXPECT_TRUE(AwaitWaiters(1)) << "the second unlock never waited";
        int status = 0;
        EXPECT_EQ(0, waitpid(child, &status, WNOHANG)) << "the second unlock did not block";
        EXPECT_EQ("ext2", BootMountType());

        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(1, semfault::boot_value());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    // One holder at a time: each raise is lowered before the next one.
    EXPECT_EQ((Strings{"1", "0", "1", "0"}), r.install_flag_writes);
}

TEST(BootLock, HolderThatDiesFreesTheLock)
{
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", false), [] {
        pid_t child = fork();
        if (child == 0) {
            int rc = YARVBootPartitionUnlock();
            umount(SZ_BOOT_MOUNT_POINT);
            if (rc == 0)
                raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(1, semfault::boot_value());

        EXPECT_EQ(0, YARVBootPartitionUnlock());
        EXPECT_EQ(0, semfault::boot_value());
        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(1, semfault::boot_value());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
}

// --- Giving back only what was taken ------------------------------------------

TEST(BootLock, LockWithoutUnlockGivesBackNothing)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.dyn_module("1\n").dir(SZ_BOOT_MOUNT_POINT);
    bed::Run r = bed::run(dev, [] {
        int32_t semid = 12345;
        EXPECT_EQ(0, YARVBootSemGet(nullptr));
        EXPECT_EQ(-1, semfault::boot_value()) << "a NULL look-up must not create the lock";
        EXPECT_EQ(1, YARVBootSemGet(&semid));
        EXPECT_EQ(semget(YARV_BOOT_SEM_KEY, 1, 0), semid);
        EXPECT_EQ(1, YARVBootSemGet(&semid)) << "the existing set is opened";
        EXPECT_EQ(semget(YARV_BOOT_SEM_KEY, 1, 0), semid);

        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(1, YARVBootLockRelease());
        EXPECT_EQ(1, semfault::boot_value());
        EXPECT_EQ(0, semfault::boot_signals());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ(Strings{}, r.install_flag_writes);
    ASSERT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
    EXPECT_NE(std::string::npos, r.syslog[0].text.find("failed to umount /tmp/bootmnt (errno:22)"))
        << r.syslog[0].text;
}

// A creator that died before setting the value left the set at 0: the
// next user repairs it, takes the lock and gives it back at once. Left
// unrepaired the wait never ends, so any bound tells the two apart; a
// generous one keeps a loaded machine from failing the case.
TEST(BootLock, HalfMadeSemaphoreIsRepairedByTheNextUser)
{
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [] {
        EXPECT_LE(0, semget(YARV_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666));
        EXPECT_EQ(0, semfault::boot_value());
        signal(SIGALRM, [](int) {
            static const char kWhy[] = "the wait on the half-made set never ended\n";
            (void)!write(2, kWhy, sizeof(kWhy) - 1);
            _exit(3);
        });
        alarm(20);
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        EXPECT_EQ(0, semfault::boot_value());
        EXPECT_EQ(0, YARVBootPartitionLock());
        alarm(0);
        EXPECT_EQ(1, semfault::boot_value());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    // Taken by the wait, not passed by after a failed one.
    EXPECT_EQ(Strings{}, Messages(r));
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
}

// The taking belongs to the process that waited: a child forked while the
// lock is held has nothing to give back.
TEST(BootLock, ForkedChildOfTheHolderGivesNothingBack)
{
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [] {
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        pid_t child = fork();
        if (child == 0)
            _exit(YARVBootLockRelease() == 1 && semfault::boot_signals() == 0 ? 0 : 1);
        int status = 0;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(0, semfault::boot_value()) << "still held by the parent";
        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(1, semfault::boot_value());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
}

struct LookupCase {
    const char *name;
    void (*arm)();
    const char *message; // logged before "Wait fail"
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class BootLockUnguarded : public testing::TestWithParam<LookupCase> {};

// A failed look-up or wait mounts without the lock; the lock that follows
// gives nothing back, and the next unlock takes the lock as usual.
TEST_P(BootLockUnguarded, MountsAndLeavesTheLockAlone)
{
    const LookupCase &c = GetParam();
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [&c] {
        c.arm();
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        EXPECT_EQ("ext2", BootMountType());
        int unguarded = semfault::boot_value();
        EXPECT_NE(0, unguarded) << "nobody holds the lock";
        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(unguarded, semfault::boot_value());
        EXPECT_EQ(0, semfault::boot_signals());

        alarm(10);
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        EXPECT_EQ(0, semfault::boot_value());
        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(1, semfault::boot_value());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    ASSERT_LE(2u, r.syslog.size()) << testing::PrintToString(Messages(r));
    EXPECT_NE(std::string::npos, r.syslog[0].text.find(c.message)) << r.syslog[0].text;
    EXPECT_EQ("Wait fail", r.syslog[1].text);
    EXPECT_EQ(2u, r.syslog.size()) << testing::PrintToString(Messages(r));
    // Raised and lowered only by the unlock that held the lock.
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
}

const LookupCase kLookupCases[] = {
    // Left at 0, a new set that could not be set up would block everyone.
    {"NewSetNotInitialised", [] { semfault::fail_setval(ERANGE); }, "YARVBootSemGet fail\n"},
    {"WaitFails", [] { semfault::fail_wait(EIDRM, 1); }, "semop fail semid "},
};

INSTANTIATE_TEST_SUITE_P(BootLock, BootLockUnguarded, testing::ValuesIn(kLookupCases),
                         CaseName<LookupCase>);

TEST(BootLock, InterruptedWaitKeepsWaiting)
{
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [] {
        semfault::fail_wait(EINTR, 2);
        EXPECT_EQ(0, YARVBootPartitionUnlock());
        EXPECT_EQ(0, semfault::boot_value()) << "the lock is held";
        EXPECT_EQ(0, YARVBootPartitionLock());
        EXPECT_EQ(1, semfault::boot_value());
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ(Strings{}, Messages(r));
    EXPECT_EQ((Strings{"1", "0"}), r.install_flag_writes);
}

// --- The install flag failing ---------------------------------------------

enum class FlagFault { kMissing, kWriteFails };
enum class FlagPhase { kRaise, kLower };

struct FlagCase {
    const char *name;
    FlagFault fault;
    FlagPhase phase;
    const char *message;
};

void BreakInstallFlag(FlagFault fault)
{
    EXPECT_EQ(0, unlink(SZF_SYS_INSTALL_FLAG));
    if (fault == FlagFault::kWriteFails) {
        EXPECT_EQ(0, symlink("/dev/full", SZF_SYS_INSTALL_FLAG));
    }
}

void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.name; }

class InstallFlagFault : public testing::TestWithParam<FlagCase> {};

TEST_P(InstallFlagFault, TheLockIsGivenBackOnce)
{
    const FlagCase &c = GetParam();
    REQUIRE_LOOP_BED();
    bed::Run r = bed::run(BootDevice("ext2", true), [&c] {
        if (c.phase == FlagPhase::kRaise) {
            BreakInstallFlag(c.fault);
            EXPECT_EQ(0, YARVBootPartitionUnlock());
            EXPECT_EQ("ext2", BootMountType());
            EXPECT_EQ(1, semfault::boot_value()) << "given back at once";
            EXPECT_EQ(0, YARVBootPartitionLock());
        } else {
            EXPECT_EQ(0, YARVBootPartitionUnlock());
            BreakInstallFlag(c.fault);
            EXPECT_EQ(0, YARVBootLockRelease());
            EXPECT_EQ(0, umount(SZ_BOOT_MOUNT_POINT));
        }
        EXPECT_EQ(1, semfault::boot_value());
        EXPECT_EQ(1, semfault::boot_signals());
        ExpectNoOverflow();
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    Strings lines = Messages(r);
    ASSERT_EQ(1u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ(0u, lines[0].rfind("boot/boot_lock.cpp(", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(c.message)) << lines[0];
}

const FlagCase kFlagCases[] = {
    {"RaiseCannotOpen", FlagFault::kMissing, FlagPhase::kRaise, "): failed to open /proc/sys/kernel/yarv_install_flag"},
    {"RaiseCannotWrite", FlagFault::kWriteFails, FlagPhase::kRaise,
     "): failed to inc refcnt on /proc/sys/kernel/yarv_install_flag"},
    {"LowerCannotOpen", FlagFault::kMissing, FlagPhase::kLower, "): failed to open /proc/sys/kernel/yarv_install_flag"},
    {"LowerCannotWrite", FlagFault::kWriteFails, FlagPhase::kLower,
     "): failed to dec refcnt on /proc/sys/kernel/yarv_install_flag"},
};

INSTANTIATE_TEST_SUITE_P(BootLock, InstallFlagFault, testing::ValuesIn(kFlagCases),
                         CaseName<FlagCase>);

// --- Boot medium -------------------------------------------------------------

TEST(ManutilIsUSBBoot, ReadsOneIntegerOfTheKernelSwitch)
{
    REQUIRE_BED();
    struct Row {
        const char *content; // nullptr: the switch is missing
        int answer;
    };
    static const Row kRows[] = {
        {nullptr, 0}, {"", 0}, {"0\n", 0}, {"1\n", 1}, {"-2\n", 1}, {" 7", 1}, {"x1\n", 0}, {"12abc", 1},
    };
    bed::Run r = bed::run(bed::Device(), [] {
        for (const Row &row : kRows) {
            unlink(SZF_SYS_HAS_DYN_MODULE);
            if (row.content != nullptr)
                std::ofstream(SZF_SYS_HAS_DYN_MODULE) << row.content;
            EXPECT_EQ(row.answer, YARVManutilIsUSBBoot()) << (row.content ? row.content : "(missing)");
        }
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    // Only the missing and the empty switch are worth a message.
    Strings lines = Messages(r);
    ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ(0u, lines[0].rfind("manutil/manutil_is_usb_boot.cpp(", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("): failed to open /proc/sys/kernel/yarv_dyn_module"));
    EXPECT_EQ(0u, lines[1].rfind("manutil/manutil_is_usb_boot.cpp:", 0)) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find(" fgets failed for SZF_SYS_HAS_DYN_MODULE"));
}

} // namespace
