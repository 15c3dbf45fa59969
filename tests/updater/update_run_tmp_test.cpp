// A whole update in the bed against what an ordinary user of the device puts
// in /tmp, which everyone may write, before and while the update runs as
// root: a FIFO at the progress file's name; a link, a directory or a file
// of theirs at the boot partition's mount point; every kind of thing at
// every name the run uses there; and the boot lock, which every user may
// hold.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/update_bed.h"
#include "updt_boot.h"
#include "updt_cksum.h"
#include "updt_compatibility.h"
#include "updt_flash.h"
#include "updt_status.h"
#include "yarv_boot.h"
#include "ylibc_model.h"

namespace {

using bed::new_image;
using bed::old_image;
using bed::PatchSpec;
using updt_test::BootLayout;
using updt_test::FlashRecord;
using updt_test::FlashStep;
using updt_test::UpdateBed;
namespace logs = updt_test::logs;

constexpr uid_t kUser = 1000;

// Inside a body: a process of the user's that makes its plant (setup),
// then goes on with its part (then) and stays until it is killed; its pid
// once setup has succeeded, else -1.
pid_t StartAsUser(const std::function<bool()> &setup, const std::function<void()> &then = [] {})
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const bool ok = setgroups(0, nullptr) == 0 && setresgid(kUser, kUser, kUser) == 0 &&
                        setresuid(kUser, kUser, kUser) == 0 && setup();
        (void)!write(ready[1], ok ? "R" : "E", 1);
        if (!ok)
            _exit(1);
        then();
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ch = 0;
    const bool fReady = pid > 0 && read(ready[0], &ch, 1) == 1 && ch == 'R';
    close(ready[0]);
    if (pid > 0 && !fReady) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return fReady ? pid : -1;
}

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
        int fdRead = -1, fdWrite = -1;
        const pid_t user = StartAsUser(
            [&fdRead, &fdWrite] {
                fdRead = mkfifo(UPDT_PROGRESS_PATH, 0644) == 0 ? open(UPDT_PROGRESS_PATH, O_RDONLY | O_NONBLOCK) : -1;
                fdWrite = fdRead >= 0 ? open(UPDT_PROGRESS_PATH, O_WRONLY | O_NONBLOCK) : -1;
                return fdWrite >= 0;
            },
            [&fdRead, &fdWrite] {
                std::string seen;
                const auto writeBegun = [&seen] {
                    static const std::string write = FlashRecord(BootLayout::Mtd, FlashStep::FisWrite) + ":";
                    const size_t at = seen.find(write);
                    return at != std::string::npos && seen.find("P:", at + write.size()) != std::string::npos;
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
            });
        BODY_ASSERT(user > 0);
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
    EXPECT_TRUE(r.logged(logs::kCongratulations));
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
    testing::Combine(testing::Values(LayoutCase{BootLayout::Emmc, logs::kBootMntNotMade.c_str()},
                                     LayoutCase{BootLayout::UsbBoot, logs::kBootUnlockFails.c_str()}),
                     testing::ValuesIn(kPlants)),
    PlantedName);

// --- Every shared name against every plant ----------------------------------

// A run that reaches a name, and what it ends with when nothing was
// planted.
struct Scenario {
    const char *name;
    BootLayout layout;
    std::function<void(UpdateBed &)> setup;
    std::vector<std::string> options;
    bool fBareName; // started by its bare name: the patch is <volume>/upd@te
    int status;
    const char *final; // the last progress record
    enum class Boot { New, Old } boot;
    bool fStaged;   // the system files on the volume
    bool fMigrated; // the System Migration copy
};

const Scenario kNoFlash = {"NoFlashUpdate", BootLayout::UsbBoot,
                           [](UpdateBed &ub) { ub.spec.noflashupdate = true; }, {}, false, 0, "R:0",
                           Scenario::Boot::Old, true, true};
const Scenario kUsbBoot = {"UsbBoot", BootLayout::UsbBoot, nullptr, {}, false, 0, "R:0", Scenario::Boot::New,
                           true, true};
// The cheapest runs that install: a group update makes no backups (no
// dumps of the flash) and stages nothing.
const Scenario kUsbBootGroup = {"UsbBootGroup", BootLayout::UsbBoot, nullptr, {"-g"}, false, 0, "R:0",
                                Scenario::Boot::New, false, false};
const Scenario kMtdGroup = {"MtdGroup", BootLayout::Mtd, nullptr, {"-g"}, false, 0, "R:0", Scenario::Boot::New,
                            false, false};
// The platform call fails: the message goes to the message file.
const Scenario kMessage = {"BufferRefused", BootLayout::Mtd, [](UpdateBed &ub) { ub.sim.syscall405(1, EPERM); },
                           {}, false, 23, "A:-23", Scenario::Boot::Old, false, false};
const Scenario kPrecheck = {"Precheck", BootLayout::UsbBoot, nullptr, {"-p"}, false, 0, nullptr,
                            Scenario::Boot::Old, false, false};
// The System Migration copy fails (the patch's VERSION has no line), and
// the model's answer decides: tolerated on a single-head model, error 61 on
// a dual-head one.
const Scenario kSingleHeadCopyFails = {"SingleHeadCopyFails", BootLayout::UsbBoot,
                                       [](UpdateBed &ub) {
                                           ub.spec.noflashupdate = true;
                                           ub.spec.no_line = "VERSION";
                                       },
                                       {}, false, 0, "R:0", Scenario::Boot::Old, true, false};
const Scenario kDualHeadCopyFails = {"DualHeadCopyFails", BootLayout::UsbBoot,
                                     [](UpdateBed &ub) {
                                         ub.spec.noflashupdate = true;
                                         ub.spec.no_line = "VERSION";
                                         ub.dual_head = true;
                                     },
                                     {}, false, 61, "C:-61", Scenario::Boot::Old, false, false};
// A group update on eMMC started by its bare name takes /tmp/upd@te, which
// root has not made: no patch there.
const Scenario kGroupEmmc = {"GroupEmmcBareName", BootLayout::Emmc, nullptr, {"-g"}, true, 3, "A:-3",
                             Scenario::Boot::Old, false, false};

struct SharedName {
    const char *name;
    const char *path;
    const Scenario *scenario;
    // Made afresh by the run: what was planted is gone from the name
    // afterwards. Otherwise left as it was (the markers) or refused (the
    // patch directory).
    bool fRemade;
};

const char *const kPatchInTmp = "/tmp/upd@te";

const SharedName kSharedNames[] = {
    {"Progress", UPDT_PROGRESS_PATH, &kUsbBootGroup, true},
    {"Message", UPDT_MESSAGE_PATH, &kMessage, true},
    {"Reason", UPDT_REASON_PATH, &kPrecheck, true},
    {"DualHeadMarker", YLIBC_DUAL_HEAD_MARKER, &kSingleHeadCopyFails, false},
    {"NotDualHeadMarker", YLIBC_NOT_DUAL_HEAD_MARKER, &kDualHeadCopyFails, false},
    {"BootMountPoint", SZ_BOOT_MOUNT_POINT, &kUsbBootGroup, true},
    {"ChecksumLines", UPDT_CHECKSUM_TMP, &kUsbBootGroup, true},
    {"CksumOutput", CKSUM_TMP_FILE, &kUsbBootGroup, true},
    {"PaddedImage", UPDT_IMGBUFF_PATH, &kMtdGroup, true},
    {"RecoverLines", "/tmp/checksum.yarv.recover", &kNoFlash, true},
    {"GroupPatchDirectory", kPatchInTmp, &kGroupEmmc, false},
};

// A file of root's that only root may read: the target of the links.
const char *const kRootOnly = "/etc/precious";
const char *const kRootOnlyText = "keep me\n";
// The same in /tmp's file system, where a hard link can reach it.
const char *const kRootOnlyTmp = "/tmp/.precious";

enum class PlantKind {
    None,
    LinkToRootOnlyFile,
    HardLinkToRootOnlyFile,
    Fifo,
    Directory,
    FileOfTheirs,
    LockedFileOfTheirs,
};

struct NamePlant {
    const char *name;
    PlantKind kind;
};

const NamePlant kNamePlants[] = {
    {"Nothing", PlantKind::None},
    {"LinkToRootOnlyFile", PlantKind::LinkToRootOnlyFile},
    {"HardLinkToRootOnlyFile", PlantKind::HardLinkToRootOnlyFile},
    {"Fifo", PlantKind::Fifo},
    {"Directory", PlantKind::Directory},
    {"FileOfTheirs", PlantKind::FileOfTheirs},
    {"LockedFileOfTheirs", PlantKind::LockedFileOfTheirs},
};

// Inside a body, as the user: the patch copied into their directory at
// path, with a bootloader script of theirs.
bool PlantPatchCopy(const std::string &path)
{
    return mkdir(path.c_str(), 0777) == 0 &&
           system(("/bin/cp -R " + std::string(bed::kPatchDir) + "/. " + path +
                   " && printf '#!/bin/sh\\necho theirs > /tmp/theirs.ran\\n' > " + path + "/uboot_do_upd.sh")
                      .c_str()) == 0;
}

// Inside a body: plants kind at path as the user would; the holder of a
// lock is a process that the caller ends.
bool MakePlant(PlantKind kind, const std::string &path, pid_t *pHolder)
{
    switch (kind) {
    case PlantKind::None:
        return true;
    case PlantKind::LinkToRootOnlyFile:
        return bed::as_user(kUser, kUser, [&path] { return symlink(kRootOnly, path.c_str()) == 0; });
    case PlantKind::HardLinkToRootOnlyFile:
        // As the user makes it where the kernel lets anyone link any file
        // (protected_hardlinks=0); this one refuses the user.
        return link(kRootOnlyTmp, path.c_str()) == 0;
    case PlantKind::Fifo:
        return bed::as_user(kUser, kUser, [&path] { return mkfifo(path.c_str(), 0666) == 0; });
    case PlantKind::Directory:
        return bed::as_user(kUser, kUser, [&path] {
            if (path == kPatchInTmp)
                return PlantPatchCopy(path);
            return mkdir(path.c_str(), 0777) == 0 && static_cast<bool>(std::ofstream(path + "/theirs") << "theirs");
        });
    case PlantKind::FileOfTheirs:
    case PlantKind::LockedFileOfTheirs:
        break;
    }
    if (!bed::as_user(kUser, kUser, [&path] {
            // What the web page would show, and what a run would take for
            // its own record.
            return static_cast<bool>(std::ofstream(path) << "R:-99:      ") && chmod(path.c_str(), 0666) == 0;
        }))
        return false;
    if (kind != PlantKind::LockedFileOfTheirs)
        return true;
    *pHolder = StartAsUser([&path] {
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    return *pHolder > 0;
}

// Inside a body: every name under /tmp with the inode it names (links not
// followed, no other file system entered).
std::map<std::string, std::pair<ino_t, uid_t>> *gTmpTree;

int NoteEntry(const char *szPath, const struct stat *pst, int, struct FTW *)
{
    (*gTmpTree)[szPath] = {pst->st_ino, pst->st_uid};
    return 0;
}

std::map<std::string, std::pair<ino_t, uid_t>> TmpTree()
{
    std::map<std::string, std::pair<ino_t, uid_t>> tree;
    gTmpTree = &tree;
    nftw("/tmp", NoteEntry, 16, FTW_PHYS | FTW_MOUNT);
    gTmpTree = nullptr;
    return tree;
}

// Inside a body: the run of the scenario.
int RunScenario(const UpdateBed &ub, const Scenario &sc)
{
    // By its bare name it is found on PATH, as the device's scripts do.
    return updt_test::RunInBody(ub.Command(sc.options), sc.fBareName ? "updater" : "");
}

// Checks the outcome of a scenario's run against what it ends with.
void ExpectOutcome(const Scenario &sc, const UpdateBed &ub, const bed::Run &r)
{
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(sc.status, r.exit_code) << r.out << r.err;
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    ASSERT_TRUE(o.ok);
    if (sc.final != nullptr) {
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(sc.final, o.progress.back());
        EXPECT_EQ(std::string(sc.final) + ":", r.read(UPDT_PROGRESS_PATH).substr(0, strlen(sc.final) + 1));
    }
    const std::string kernel = sc.boot == Scenario::Boot::New ? new_image("zImage") : old_image("zImage");
    if (sc.layout == BootLayout::Mtd && sc.boot == Scenario::Boot::New)
        EXPECT_TRUE(o.device(1).substr(0, kernel.size()) == kernel);
    else if (sc.layout == BootLayout::Mtd)
        EXPECT_TRUE(o.ops_of("mtd1", "write").empty() && o.ops_of("mtd1", "MEMERASE").empty());
    else
        EXPECT_TRUE(r.device_read(ub.BootDevice(), "/zImage") == kernel);
    EXPECT_EQ(sc.fStaged, r.exists("/volume1/YarvUpgradeIndexdb.txz"));
    EXPECT_EQ(sc.fMigrated, !r.device_read(ub.SystemDevice(), "/.yarv/patch/checksum.yarv").empty());
}

void PrintTo(const SharedName &n, std::ostream *os)
{
    *os << n.path;
}

void PrintTo(const NamePlant &p, std::ostream *os)
{
    *os << p.name;
}

class PlantedSharedName : public testing::TestWithParam<std::tuple<SharedName, NamePlant>> {};

// Whatever an ordinary user put first at a name the run uses in /tmp, the
// run ends as it does without it, or refuses before it writes anything,
// with a line that says why (the patch directory); no file outside /tmp
// changes, and every file the run made in /tmp is root's.
TEST_P(PlantedSharedName, RunEndsAsWithoutIt)
{
    REQUIRE_LOOP_BED();
    const SharedName &sn = std::get<0>(GetParam());
    const NamePlant &plant = std::get<1>(GetParam());
    const Scenario &sc = *sn.scenario;
    UpdateBed ub(sc.layout, PatchSpec{});
    if (sc.setup)
        sc.setup(ub);
    bed::Device &dev = ub.Build();
    dev.user("mallory", kUser, kUser).file(kRootOnly, kRootOnlyText, 0600).file(kRootOnlyTmp, kRootOnlyText, 0600);
    if (sc.fBareName)
        dev.env("PATH", std::string(bed::kPatchDir) + ":/usr/sbin:/usr/bin:/sbin:/bin");
    const std::string path = sn.path;
    const PlantKind kind = plant.kind;
    const bool fRemade = sn.fRemade;
    bed::Run r = bed::run(dev, [&ub, &sc, path, kind, fRemade] {
        pid_t holder = -1;
        BODY_ASSERT(MakePlant(kind, path, &holder));
        struct stat stPlant = {};
        const bool fPlanted = lstat(path.c_str(), &stPlant) == 0;
        const auto before = TmpTree();
        const int status = RunScenario(ub, sc);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        // Every file the run made in /tmp is root's.
        for (const auto &entry : TmpTree()) {
            const auto was = before.find(entry.first);
            if (was == before.end() || was->second.first != entry.second.first) {
                EXPECT_EQ(0u, entry.second.second) << entry.first << " was made for another user";
            }
        }
        struct stat st;
        if (fPlanted && kind != PlantKind::None) {
            const bool fSame = lstat(path.c_str(), &st) == 0 && st.st_ino == stPlant.st_ino;
            if (fRemade)
                EXPECT_FALSE(fSame) << "the run took what was planted at " << path;
            else
                EXPECT_TRUE(fSame) << "the run replaced what the user had at " << path;
        }
        return status;
    });
    ASSERT_TRUE(r.started) << r.why;
    ExpectOutcome(sc, ub, r);
    EXPECT_EQ(kRootOnlyText, r.read(kRootOnly));
    EXPECT_EQ(kRootOnlyText, r.read(kRootOnlyTmp));
    EXPECT_FALSE(r.exists("/tmp/theirs.ran")) << "the user's script ran";
    if (sn.path == std::string(kPatchInTmp) && plant.kind == PlantKind::Directory) {
        EXPECT_TRUE(r.logged("patch directory [/tmp/upd@te] refused: owned by another user"));
        const bed::mtd::Observed o = bed::mtd::observe(r.root);
        EXPECT_EQ(std::vector<std::string>{"A:-3"}, o.progress) << "the run wrote before it refused";
    }
    if (sn.path == std::string(UPDT_MESSAGE_PATH)) {
        EXPECT_EQ("extramsg=\"Please reboot the system and upgrade immediately.\"\n", r.read(UPDT_MESSAGE_PATH));
    }
    if (sn.path == std::string(UPDT_REASON_PATH)) {
        EXPECT_NE(std::string::npos, r.read(UPDT_REASON_PATH).find("can_continue=yes\n"));
    }
}

std::string SharedNameCase(const testing::TestParamInfo<std::tuple<SharedName, NamePlant>> &info)
{
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Run, PlantedSharedName,
                         testing::Combine(testing::ValuesIn(kSharedNames), testing::ValuesIn(kNamePlants)),
                         SharedNameCase);

// --- The boot lock, which every user may open ------------------------------

enum class LockPlant { MadeFirst, TakenInLine };

struct BootLockCase {
    const char *name;
    LockPlant plant;
    bool fWaits; // the run waits out the bound once
};

void PrintTo(const BootLockCase &c, std::ostream *os)
{
    *os << c.name;
}

// As the user, in a child: the boot lock as the case plants it. TakenInLine
// waits until the run holds the lock, then queues for it, so that it gets
// it when the run gives it back for the pause before the verification, and
// keeps it.
pid_t PlantBootLock(LockPlant plant)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
        _exit(1);
    if (plant == LockPlant::MadeFirst) {
        // Made and never given its value: the lock's own repair sets it.
        _exit(semget(YARV_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1);
    }
    int semId;
    while ((semId = semget(YARV_BOOT_SEM_KEY, 1, 0)) < 0 || semctl(semId, 0, GETVAL) != 0) {
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semop(semId, &op, 1) != 0)
        _exit(1);
    pause();
    _exit(0);
}

class PlantedBootLock : public testing::TestWithParam<BootLockCase> {};

// An ordinary user who makes the boot lock first, or who waits in line for
// it and keeps it once they have it, holds the USB-boot run for no longer
// than the bound: past it the run goes on without the lock, says so, and
// ends as without the user.
TEST_P(PlantedBootLock, RunEndsAsWithoutIt)
{
    REQUIRE_LOOP_BED();
    const BootLockCase &c = GetParam();
    UpdateBed ub(BootLayout::UsbBoot, PatchSpec{});
    ub.Build().user("mallory", kUser, kUser).timeout(150);
    const LockPlant plant = c.plant;
    bed::Run r = bed::run(ub.dev, [&ub, plant] {
        const pid_t user = PlantBootLock(plant);
        BODY_ASSERT(user > 0);
        if (plant == LockPlant::MadeFirst) {
            int status = 0;
            BODY_ASSERT(waitpid(user, &status, 0) == user && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const auto start = std::chrono::steady_clock::now();
        const int status = updt_test::RunInBody(ub.Command());
        const auto waited = std::chrono::steady_clock::now() - start;
        if (plant == LockPlant::TakenInLine) {
            int userStatus = 0;
            EXPECT_EQ(0, waitpid(user, &userStatus, WNOHANG)) << "the user never got the lock";
            kill(user, SIGKILL);
            waitpid(user, nullptr, 0);
            EXPECT_GE(waited, std::chrono::seconds(60));
        }
        return status;
    });
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_FALSE(r.timed_out) << "the run waited for the lock without a bound";
    ExpectOutcome(kUsbBoot, ub, r);
    EXPECT_EQ(c.fWaits, r.logged("boot/boot_lock.cpp")) << "a line of the wait";
    // The wait may end a little late on a loaded machine, never early.
    EXPECT_EQ(c.fWaits, r.logged("gave up waiting for the boot lock after 60 s") ||
                            r.logged("gave up waiting for the boot lock after 61 s"));
    EXPECT_EQ(c.fWaits, r.logged("Wait fail"));
}

INSTANTIATE_TEST_SUITE_P(Run, PlantedBootLock,
                         testing::Values(BootLockCase{"MadeFirstByTheUser", LockPlant::MadeFirst, false},
                                         BootLockCase{"TakenInLineAndHeldByTheUser", LockPlant::TakenInLine, true}),
                         updt_test::CaseName<BootLockCase>);

} // namespace
