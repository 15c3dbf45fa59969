// A whole update in the bed against what an ordinary user of the device puts
// in /tmp, which everyone may write, before and while the update runs as
// root: a FIFO at the progress file's name, and a link, a directory or a
// file of theirs at the boot partition's mount point.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/update_bed.h"
#include "updt_status.h"
#include "yarv_boot.h"

namespace {

using bed::new_image;
using bed::old_image;
using bed::PatchSpec;
using updt_test::BootLayout;
using updt_test::UpdateBed;

constexpr uid_t kUser = 1000;

// The user makes the FIFO before the update and reads its records; once
// the flash write has begun (the record after the run's P:60), they stop
// reading and fill the pipe. A record written into it would wait for a
// reader that never comes, on the MTD layout right after an erase, with the
// kernel's partition half gone: the run replaces it with a file of its own
// at the first record. The bed's time limit ends a run that waits.
TEST(UpdateRunTmp, FullProgressFifoDoesNotHoldTheFlashWrite)
{
    REQUIRE_LOOP_BED();
    UpdateBed ub(BootLayout::Mtd, PatchSpec{});
    ub.Build().user("mallory", kUser, kUser).timeout(100);
    bed::Run r = bed::run(ub.dev, [&ub] {
        int ready[2];
        BODY_ASSERT(pipe(ready) == 0);
        fflush(nullptr);
        const pid_t user = fork();
        if (user == 0) {
            close(ready[0]);
            bool ok = setresgid(kUser, kUser, kUser) == 0 && setresuid(kUser, kUser, kUser) == 0 &&
                      mkfifo(UPDT_PROGRESS_PATH, 0644) == 0;
            const int fdRead = ok ? open(UPDT_PROGRESS_PATH, O_RDONLY | O_NONBLOCK) : -1;
            const int fdWrite = fdRead >= 0 ? open(UPDT_PROGRESS_PATH, O_WRONLY | O_NONBLOCK) : -1;
            (void)!write(ready[1], fdWrite >= 0 ? "R" : "E", 1);
            if (fdWrite < 0)
                _exit(1);
            std::string seen;
            const auto writeBegun = [&seen] {
                const size_t at = seen.find("P:60:");
                return at != std::string::npos && seen.find("P:", at + 5) != std::string::npos;
            };
            char buf[512];
            while (!writeBegun()) {
                struct pollfd p = {fdRead, POLLIN, 0};
                poll(&p, 1, 100);
                const ssize_t cb = read(fdRead, buf, sizeof(buf));
                if (cb > 0)
                    seen.append(buf, static_cast<size_t>(cb));
            }
            static const char block[4096] = {};
            while (write(fdWrite, block, sizeof(block)) > 0) {
            }
            while (write(fdWrite, block, 1) > 0) {
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ch = 0;
        BODY_ASSERT(user > 0 && read(ready[0], &ch, 1) == 1 && ch == 'R');
        const int status = updt_test::RunInBody(ub.Command());
        kill(user, SIGKILL);
        waitpid(user, nullptr, 0);
        struct stat st;
        EXPECT_TRUE(lstat(UPDT_PROGRESS_PATH, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0)
            << "the FIFO was not replaced by a file of root's";
        return status;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_FALSE(r.timed_out) << "the run waited on the FIFO";
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(!o.ops_of("mtd1", "MEMERASE").empty() && o.ops_of("mtd1", "write").empty())
        << "the kernel's partition was erased and never written";
    if (r.timed_out)
        return;
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(r.logged("Congratulations!! The update has been completed!!"));
    EXPECT_TRUE(o.device(1).substr(0, new_image("zImage").size()) == new_image("zImage"));
    EXPECT_TRUE(o.device(2).substr(0, new_image("rd.bin").size()) == new_image("rd.bin"));
}

// --- The boot partition's mount point ----------------------------------------

// Inside a body: every directory that the device was seen mounted on while
// the watcher ran.
class MountWatcher {
public:
    explicit MountWatcher(const std::string &device) : device_(device), thread_([this] { Watch(); }) {}
    ~MountWatcher() { Stop(); }
    std::set<std::string> Stop()
    {
        fDone_ = true;
        if (thread_.joinable())
            thread_.join();
        return seen_;
    }

private:
    void Watch()
    {
        while (!fDone_) {
            std::ifstream in("/proc/mounts");
            std::string dev, dir, rest;
            while (in >> dev >> dir && std::getline(in, rest))
                if (dev == device_)
                    seen_.insert(dir);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string device_;
    std::set<std::string> seen_;
    std::atomic<bool> fDone_{false};
    std::thread thread_;
};

struct Plant {
    const char *name;
    std::function<bool()> make; // as the user, in /tmp
    bool fRemovable;
};

const Plant kPlants[] = {
    {"LinkToADirectoryOfTheirs",
     [] { return mkdir("/tmp/chosen", 0777) == 0 && symlink("/tmp/chosen", SZ_BOOT_MOUNT_POINT) == 0; }, true},
    // With a file and a link inside, which go with it; the link's target
    // stays.
    {"DirectoryOfTheirs",
     [] {
         return mkdir(SZ_BOOT_MOUNT_POINT, 0777) == 0 && mkdir(SZ_BOOT_MOUNT_POINT "/sub", 0755) == 0 &&
                std::ofstream(SZ_BOOT_MOUNT_POINT "/sub/zImage") << "theirs" &&
                symlink("/etc/precious", SZ_BOOT_MOUNT_POINT "/precious") == 0;
     },
     true},
    {"FileOfTheirs", [] { return static_cast<bool>(std::ofstream(SZ_BOOT_MOUNT_POINT) << "theirs"); }, true},
    // Nothing that another user made is removed by reaching into a file
    // system mounted there.
    {"FileSystemOfTheirsMountedThere", nullptr, false},
};

struct LayoutCase {
    BootLayout layout;
    const char *failure; // logged by the run when the mount point cannot be had
};

void PrintTo(const Plant &p, std::ostream *os)
{
    *os << p.name;
}

void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << (c.layout == BootLayout::Emmc ? "eMMC" : "USB boot");
}

class PlantedBootMountPoint : public testing::TestWithParam<std::tuple<LayoutCase, Plant>> {};

// The run mounts the boot partition only on a directory of root's at
// /tmp/bootmnt, never where a link of the user's points; what the user put
// there is removed first, and when it cannot be, the flash stage fails
// with error 21 and the boot partition keeps its old files.
TEST_P(PlantedBootMountPoint, NeverMountsWhereTheUserChose)
{
    REQUIRE_LOOP_BED();
    const LayoutCase &lc = std::get<0>(GetParam());
    const Plant &plant = std::get<1>(GetParam());
    UpdateBed ub(lc.layout, PatchSpec{});
    const std::string boot = ub.BootDevice();
    ub.Build().user("mallory", kUser, kUser).file("/etc/precious", "keep me\n");
    bed::Run r = bed::run(ub.dev, [&ub, &plant, boot] {
        if (plant.make)
            BODY_ASSERT(bed::as_user(kUser, kUser, plant.make));
        else
            BODY_ASSERT(mkdir(SZ_BOOT_MOUNT_POINT, 0755) == 0 && chown(SZ_BOOT_MOUNT_POINT, kUser, kUser) == 0 &&
                        mount("theirs", SZ_BOOT_MOUNT_POINT, "tmpfs", 0, "uid=1000,mode=0777") == 0);
        MountWatcher watcher(boot);
        const int status = updt_test::RunInBody(ub.Command());
        const std::set<std::string> seen = watcher.Stop();
        EXPECT_EQ(plant.fRemovable ? std::set<std::string>{SZ_BOOT_MOUNT_POINT} : std::set<std::string>{}, seen);
        struct stat st;
        EXPECT_EQ(0, lstat(SZ_BOOT_MOUNT_POINT, &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(plant.fRemovable ? 0u : kUser, st.st_uid);
        return status;
    });
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(plant.fRemovable ? 0 : 21, r.exit_code) << r.out << r.err;
    EXPECT_EQ(plant.fRemovable, r.logged("removed /tmp/bootmnt, which was not a directory of root's"));
    EXPECT_EQ(!plant.fRemovable, r.logged(lc.failure));
    EXPECT_TRUE(r.device_read(boot, "/zImage") == (plant.fRemovable ? new_image("zImage") : old_image("zImage")));
    EXPECT_EQ("keep me\n", r.read("/etc/precious"));
}

std::string PlantedName(const testing::TestParamInfo<std::tuple<LayoutCase, Plant>> &info)
{
    return std::string(std::get<0>(info.param).layout == BootLayout::Emmc ? "Emmc" : "UsbBoot") +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    Run, PlantedBootMountPoint,
    testing::Combine(testing::Values(LayoutCase{BootLayout::Emmc, "Fail to make directory [/tmp/bootmnt]"},
                                     LayoutCase{BootLayout::UsbBoot, "fail to unlock boot partition"}),
                     testing::ValuesIn(kPlants)),
    PlantedName);

} // namespace
