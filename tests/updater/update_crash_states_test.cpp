// The steps of the crash-state measurement (scripts/crash-states.sh), run
// in the ARM guest whose disks the host records: the update of one boot
// layout with its stores on the guest's virtio disks, and each crash state
// that the replayer made of the recorded writes judged as the power-cut
// table judges a cut, then started again from the same patch.
//
// The disks: /dev/vda the boot partition (unused on MTD), /dev/vdb the
// system partition, /dev/vdc the volume (ext4), /dev/vdd the marks: each
// progress record and the update log's "Congratulations" as they appear,
// one sector each, written through to the disk, so that the host's log
// shows where in the run's writes each claim was made and a crash state
// shows the claims that were durable. On eMMC and MTD, /dev/vde the
// flash's journal: the simulated flash writes each request through to it
// before the request returns (bed::mtd::Sim::journal), so that a state
// holds the flash as it stood at the cut, each request whole or not at all.
//
// YOX_CRASH_LAYOUT names the layout (usb, usb-vfat: USB boot on a vfat boot
// partition, emmc, mtd); YOX_CRASH_VOLUME_KB sizes the volume (the archive
// is moved when too small to extract); YOX_CRASH_OUT is where the steps
// leave their answers; YOX_CRASH_STATES holds one folder per state
// (boot.img, sys.img, vol.img, mark.img, and flash.img on eMMC and MTD);
// YOX_CRASH_REFERENCE the stores as they were before the run (boot.img,
// sys.img, vol.img), whose patch every state is judged against.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/run_holding.h"
#include "support/update_bed.h"

namespace {

using updt_test::BootLayout;
using updt_test::UpdateBed;

const char *const kDisks[] = {"/dev/vda", "/dev/vdb", "/dev/vdc", "/dev/vdd", "/dev/vde"};
const char *const kJournal = "/dev/vde";
constexpr size_t kMarkSector = 512;

std::string Env(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

BootLayout Layout()
{
    const std::string name = Env("YOX_CRASH_LAYOUT", "usb");
    // A misspelt layout must not measure the USB one under another name.
    if (name != "usb" && name != "usb-vfat" && name != "emmc" && name != "mtd")
        ADD_FAILURE() << "YOX_CRASH_LAYOUT=" << name << ": not usb, usb-vfat, emmc or mtd";
    return name == "emmc" ? BootLayout::Emmc : name == "mtd" ? BootLayout::Mtd : BootLayout::UsbBoot;
}

std::string BootFs() { return Env("YOX_CRASH_LAYOUT", "usb") == "usb-vfat" ? "vfat" : "ext2"; }

unsigned VolumeKB() { return static_cast<unsigned>(strtoul(Env("YOX_CRASH_VOLUME_KB", "49152").c_str(), nullptr, 10)); }

bool CopyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::in | std::ios::out);
    out << in.rdbuf();
    out.flush();
    return in.good() || in.eof() ? out.good() : false;
}

// The marks: a process of its own (forked before the run, so that no
// thread of ours is copied into the bed's children) watches the run's
// progress record and update log and writes each new one to the disk.
volatile sig_atomic_t gStop = 0;
void OnStop(int) { gStop = 1; }

struct Marks {
    pid_t pid = -1;
    void Start(const std::string &root)
    {
        pid = fork();
        if (pid != 0)
            return;
        signal(SIGTERM, OnStop);
        const int fd = open(kDisks[3], O_WRONLY | O_DIRECT | O_DSYNC | O_CLOEXEC);
        void *buf = nullptr;
        if (fd < 0 || posix_memalign(&buf, kMarkSector, kMarkSector) != 0)
            _exit(1);
        std::string last, logged;
        off_t at = 0;
        auto mark = [&](const std::string &text) {
            memset(buf, 0, kMarkSector);
            snprintf(static_cast<char *>(buf), kMarkSector, "yox-mark %lld %s\n", static_cast<long long>(at / 512),
                     text.c_str());
            if (pwrite(fd, buf, kMarkSector, at) == static_cast<ssize_t>(kMarkSector))
                at += kMarkSector;
        };
        for (bool fLast = false; !fLast;) {
            fLast = gStop != 0;
            std::string rec = bed::slurp(root + "/tmp/update.progress");
            rec.erase(std::find_if(rec.begin(), rec.end(), [](char c) { return c == ' ' || c == '\n'; }), rec.end());
            while (!rec.empty() && rec.back() == ':')
                rec.pop_back();
            if (!rec.empty() && rec != last)
                mark("progress " + (last = rec));
            if (logged.empty() &&
                bed::slurp(root + "/var/log/yarvupdate.log").find("Congratulations") != std::string::npos)
                mark(logged = "log Congratulations");
            usleep(20 * 1000);
        }
        _exit(0);
    }
    void Stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};

// The claims that a marks image holds: the last progress record (or "-")
// and whether "Congratulations" is among them.
std::pair<std::string, bool> Claims(const std::string &image)
{
    const std::string bytes = bed::slurp(image);
    std::string last = "-";
    bool congratulated = false;
    for (size_t at = 0; at + kMarkSector <= bytes.size(); at += kMarkSector) {
        if (bytes.compare(at, 9, "yox-mark ") != 0)
            break;
        const std::string line = bytes.substr(at, bytes.find('\n', at) - at);
        const size_t word = line.find(' ', 9);
        const std::string what = line.substr(word + 1);
        if (what.compare(0, 9, "progress ") == 0)
            last = what.substr(9);
        else if (what == "log Congratulations")
            congratulated = true;
    }
    return {last, congratulated};
}

UpdateBed &OnStores(UpdateBed &ub, const std::string &boot, const std::string &sys, const std::string &vol,
                    const std::string &bootFs)
{
    ub.boot_fs = bootFs;
    ub.boot_store = boot;
    ub.system_store = sys;
    ub.volume_store = vol;
    return ub;
}

// The old device on the guest's disks, the patch unpacked on the volume.
TEST(UpdateCrashStates, DISABLED_Prepare)
{
    REQUIRE_LOOP_BED();
    const BootLayout layout = Layout();
    UpdateBed fresh(layout, bed::PatchSpec{});
    fresh.boot_fs = BootFs();
    fresh.volume_kb = VolumeKB();
    fresh.Build();
    const bed::Run r = bed::exec(fresh.dev, {"/bin/true"});
    ASSERT_TRUE(r.started) << r.why;
    if (!fresh.BootDevice().empty()) {
        ASSERT_TRUE(CopyFile(r.image(fresh.BootDevice()), kDisks[0]));
    }
    ASSERT_TRUE(CopyFile(r.image(fresh.SystemDevice()), kDisks[1]));
    ASSERT_EQ(0, updt_test::RunInBody({"/sbin/mkfs.ext4", "-q", "-F", "-m", "0", "-J", "size=1", kDisks[2]}));

    UpdateBed onto(layout, bed::PatchSpec{});
    OnStores(onto, kDisks[0], kDisks[1], kDisks[2], BootFs()).Build();
    for (const auto &f : bed::patch_files(onto.spec))
        onto.dev.file(onto.spec.dir + "/" + f.first, f.second,
                      f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
    const bed::Run p = bed::exec(onto.dev, {"/bin/sync"});
    ASSERT_TRUE(p.ran_clean());
    ASSERT_TRUE(p.exists(onto.spec.dir + "/updater"));
}

// The update on the disks as they are.
TEST(UpdateCrashStates, DISABLED_Record)
{
    REQUIRE_LOOP_BED();
    const BootLayout layout = Layout();
    UpdateBed ub(layout, bed::PatchSpec{});
    if (layout != BootLayout::UsbBoot)
        ub.sim.journal(kJournal);
    OnStores(ub, kDisks[0], kDisks[1], kDisks[2], BootFs()).Build();
    if (layout != BootLayout::UsbBoot) {
        struct stat st;
        ASSERT_EQ(0, stat(kJournal, &st)) << kJournal << ": " << strerror(errno);
        // The journal's disk itself, no loop device between.
        ub.dev.before_run([rdev = st.st_rdev](const std::string &root) {
            if (mknod((root + kJournal).c_str(), S_IFBLK | 0600, rdev) != 0)
                throw std::runtime_error(std::string("mknod ") + kJournal + ": " + strerror(errno));
        });
    }
    Marks marks;
    ub.dev.before_run([&marks](const std::string &root) { marks.Start(root); });
    const bed::Run r = bed::exec(ub.dev, ub.Command());
    marks.Stop();
    ASSERT_TRUE(r.started) << r.why;
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    std::string records;
    for (const auto &rec : o.progress)
        records += " " + rec;
    std::ofstream out(Env("YOX_CRASH_OUT", "/tmp") + "/record.txt");
    out << "exit " << r.exit_code << "\nrecords" << records << "\n"
        << "archive " << (r.exists("/volume1/YarvUpgrade.tar.gz") ? "moved" : "extracted") << "\n";
    if (layout != BootLayout::UsbBoot)
        out << "flash journal " << o.state.journal_seq << " records, " << o.state.journal_at << " bytes\n";
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(o.ops_of("journal", "write").empty()) << "the flash's journal lost a record";
}

// The reference of every state: a clean run of the patch as the stores
// held it before the run (ref: boot.img, sys.img, vol.img; the patch
// maker's archives differ from one process to the next). Taken from a
// state instead, it would lack what the run had moved away by then (the
// archive of the moved path) and judge that state's batch against it.
testing::AssertionResult JudgeReference(BootLayout layout, const std::string &bootFs, unsigned kb,
                                        const std::string &ref, updt_test::Reference *out)
{
    UpdateBed clean(layout, bed::PatchSpec{});
    clean.boot_fs = bootFs;
    std::map<std::string, std::string> patch;
    {
        UpdateBed before(layout, bed::PatchSpec{});
        before.store_copies = true;
        OnStores(before, ref + "/boot.img", ref + "/sys.img", ref + "/vol.img", bootFs).Build();
        const bed::Run r = bed::exec(before.dev, {"/bin/true"});
        if (!r.started)
            return testing::AssertionFailure() << "the stores before the run: " << r.why;
        for (const auto &f : bed::patch_files(clean.spec)) {
            if (!r.exists(clean.spec.dir + "/" + f.first))
                return testing::AssertionFailure() << "the patch before the run has no " << f.first;
            patch[f.first] = r.read(clean.spec.dir + "/" + f.first);
            clean.dev.file(clean.spec.dir + "/" + f.first, patch[f.first],
                           f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
        }
    }
    clean.volume_kb = kb;
    clean.Build();
    const bed::Run cr = bed::exec(clean.dev, clean.Command());
    if (cr.exit_code != 0)
        return testing::AssertionFailure() << "the clean run: " << cr.err;
    if (!updt_test::MakeReference(layout, kb, clean, cr, bed::mtd::observe(cr.root), patch, out))
        return testing::AssertionFailure() << "the clean run did not stage one archive";
    out->bootFs = bootFs;
    return testing::AssertionSuccess();
}

// The device's boot-time check of one store, as its start-up runs it:
// "clean", "repaired", or "beyond (status N)" for what it cannot repair.
std::string BootCheck(const std::string &device, const std::string &fs)
{
    const int rc = fs == "vfat" ? updt_test::RunInBody({"/sbin/fsck.vfat", "-a", device})
                                : updt_test::RunInBody({"/sbin/e2fsck", "-p", device});
    if (rc == 0)
        return "clean";
    if (fs == "vfat" ? rc == 1 : rc == 1 || rc == 2)
        return "repaired";
    return "beyond (status " + std::to_string(rc) + ")";
}

// What one state (the folder at) holds, the boot-time check of its stores
// and what a second run makes of it: the row of judged.tsv after the id.
std::string JudgeState(const updt_test::Reference &ref, BootLayout layout, const std::string &oldFlash,
                       const std::string &at)
{
    const auto claims = Claims(at + "/mark.img");
    UpdateBed s(layout, bed::PatchSpec{});
    s.store_copies = true;
    std::string requests = "-";
    if (layout != BootLayout::UsbBoot) {
        s.flash_bytes = oldFlash;
        requests = std::to_string(bed::mtd::journal_replay(bed::slurp(at + "/flash.img"), &s.flash_bytes));
    }
    OnStores(s, at + "/boot.img", at + "/sys.img", at + "/vol.img", ref.bootFs).Build();
    const bed::Run sr = bed::exec(s.dev, {"/bin/true"});
    const std::string said = claims.first + "\t" + (claims.second ? "yes" : "no");
    if (!sr.started)
        return requests + "\t-\t-\t-\tNO\tunmountable\t-\tno\t" + said + "\t-\tnot run: " + sr.why;
    const updt_test::Holding h = updt_test::Hold(ref, s, sr, bed::mtd::observe(sr.root));
    // The check runs on the state's copies, before the second run starts
    // on them.
    std::string check;
    for (const std::string &dev : {s.BootDevice(), s.SystemDevice()}) {
        if (dev.empty())
            continue;
        const std::string got = BootCheck(sr.host_device(dev), dev == s.BootDevice() ? ref.bootFs : "ext2");
        if (got != "clean")
            check += std::string(check.empty() ? "" : ", ") + (dev == s.BootDevice() ? "boot " : "system ") + got;
    }
    return requests + "\t" + h.boot + "\t" + h.sums + "\t" + h.flash + "\t" + (h.consistent ? "yes" : "NO") + "\t" +
           h.volume + "\t" + h.migration + "\t" + (h.allNew ? "yes" : "no") + "\t" + said + "\t" +
           (check.empty() ? "clean" : check) + "\t" + updt_test::Rerun(ref, layout, sr);
}

// Each state: what it holds, and what a second run makes of it; one line a
// state in YOX_CRASH_OUT/judged.tsv.
TEST(UpdateCrashStates, DISABLED_Judge)
{
    REQUIRE_LOOP_BED();
    const BootLayout layout = Layout();
    const std::string dir = Env("YOX_CRASH_STATES", "");
    std::vector<std::string> states;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                states.push_back(e->d_name);
        closedir(d);
    }
    std::sort(states.begin(), states.end());
    ASSERT_FALSE(states.empty()) << "no state in " << dir;

    const unsigned kb = VolumeKB();
    updt_test::Reference ref;
    ASSERT_TRUE(JudgeReference(layout, BootFs(), kb, Env("YOX_CRASH_REFERENCE", ""), &ref));
    const std::string oldFlash = UpdateBed(layout, bed::PatchSpec{}).sim.flash;
    std::ofstream table(Env("YOX_CRASH_OUT", "/tmp") + "/judged.tsv");
    for (const std::string &id : states) {
        const std::string row = JudgeState(ref, layout, oldFlash, dir + "/" + id);
        table << id << "\t" << row << "\n";
        table.flush();
        printf("%s\t%s\n", id.c_str(), row.c_str());
        fflush(stdout);
    }
}

// The stores of a file: a copy of it, made anew.
bool CopyOut(const std::string &from, const std::string &to)
{
    std::ofstream(to, std::ios::binary | std::ios::trunc).flush();
    return CopyFile(from, to);
}

// The judge of the moved path: the same stores get the same verdict
// whether their batch starts before the run or after the archive moved.
// USB boot with the stores on files: as they were before the run, and after
// the whole run.
TEST(UpdateCrashStates, TheSameStoresGetTheSameVerdictInAnyBatch)
{
    REQUIRE_LOOP_BED();
    const BootLayout layout = BootLayout::UsbBoot;
    const unsigned kb = 12 * 1024;
    char tmpl[] = "/tmp/crash-judge.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string top = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { updt_test::RunInBody({"/bin/rm", "-rf", dir}); }
    } cleanup{top};
    for (const char *d : {"/ref", "/before", "/after"})
        ASSERT_EQ(0, mkdir((top + d).c_str(), 0755));
    {
        UpdateBed fresh(layout, bed::PatchSpec{});
        fresh.volume_kb = kb;
        fresh.Build();
        const bed::Run r = bed::exec(fresh.dev, {"/bin/true"});
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(CopyOut(r.image(fresh.BootDevice()), top + "/ref/boot.img"));
        ASSERT_TRUE(CopyOut(r.image(fresh.SystemDevice()), top + "/ref/sys.img"));
    }
    {
        std::ofstream(top + "/ref/vol.img").flush();
    }
    ASSERT_EQ(0, truncate((top + "/ref/vol.img").c_str(), static_cast<off_t>(kb) * 1024));
    ASSERT_EQ(0, updt_test::RunInBody({"/sbin/mkfs.ext4", "-q", "-F", "-m", "0", "-J", "size=1", top + "/ref/vol.img"}));
    {
        UpdateBed onto(layout, bed::PatchSpec{});
        OnStores(onto, top + "/ref/boot.img", top + "/ref/sys.img", top + "/ref/vol.img", "ext2").Build();
        for (const auto &f : bed::patch_files(onto.spec))
            onto.dev.file(onto.spec.dir + "/" + f.first, f.second,
                          f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
        ASSERT_TRUE(bed::exec(onto.dev, {"/bin/sync"}).ran_clean());
    }
    for (const char *f : {"/boot.img", "/sys.img", "/vol.img"}) {
        ASSERT_TRUE(CopyOut(top + "/ref" + f, top + "/before" + f));
        ASSERT_TRUE(CopyOut(top + "/ref" + f, top + "/after" + f));
    }
    {
        UpdateBed ub(layout, bed::PatchSpec{});
        OnStores(ub, top + "/after/boot.img", top + "/after/sys.img", top + "/after/vol.img", "ext2").Build();
        const bed::Run r = bed::exec(ub.dev, ub.Command());
        ASSERT_EQ(0, r.exit_code) << r.err;
        ASSERT_TRUE(r.exists("/volume1/YarvUpgrade.tar.gz")) << "the archive was not moved";
        ASSERT_FALSE(r.exists(ub.spec.dir + "/hda1.tgz"));
    }

    updt_test::Reference ref;
    ASSERT_TRUE(JudgeReference(layout, "ext2", kb, top + "/ref", &ref));
    const std::string oldFlash = UpdateBed(layout, bed::PatchSpec{}).sim.flash;
    // Two batches: one that starts before the run, one after the move.
    std::map<std::string, std::vector<std::string>> verdicts;
    for (const std::vector<std::string> &batch : {std::vector<std::string>{"before", "after"},
                                                  std::vector<std::string>{"after", "before"}})
        for (const std::string &id : batch)
            verdicts[id].push_back(JudgeState(ref, layout, oldFlash, top + "/" + id));
    for (const auto &v : verdicts) {
        ASSERT_EQ(2u, v.second.size());
        EXPECT_EQ(v.second[0], v.second[1]) << v.first;
    }
    // The stores after the run hold it all new (the moved archive among
    // them), those before it the old set.
    const std::vector<std::string> after = updt_test::Split(verdicts["after"][0], '\t');
    const std::vector<std::string> before = updt_test::Split(verdicts["before"][0], '\t');
    ASSERT_EQ(12u, after.size()) << verdicts["after"][0];
    EXPECT_EQ("complete", after[5]);
    EXPECT_EQ("yes", after[7]);
    EXPECT_EQ("clean", after[10]);
    EXPECT_EQ("no", before[7]);
    EXPECT_EQ("none", before[5].substr(0, 4));
}

} // namespace
