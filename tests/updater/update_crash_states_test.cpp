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
// YOX_CRASH_LAYOUT names the layout (usb, emmc, mtd); YOX_CRASH_VOLUME_KB
// sizes the volume (the archive is moved when too small to extract);
// YOX_CRASH_OUT is where the steps leave their answers; YOX_CRASH_STATES
// holds one folder per state (boot.img, sys.img, vol.img, mark.img, and
// flash.img on eMMC and MTD).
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
    if (name != "usb" && name != "emmc" && name != "mtd")
        ADD_FAILURE() << "YOX_CRASH_LAYOUT=" << name << ": not usb, emmc or mtd";
    return name == "emmc" ? BootLayout::Emmc : name == "mtd" ? BootLayout::Mtd : BootLayout::UsbBoot;
}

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

UpdateBed &OnStores(UpdateBed &ub, const std::string &boot, const std::string &sys, const std::string &vol)
{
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
    OnStores(onto, kDisks[0], kDisks[1], kDisks[2]).Build();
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
    OnStores(ub, kDisks[0], kDisks[1], kDisks[2]).Build();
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

    // The reference: a clean run of the patch that Prepare unpacked (the
    // patch maker's archives differ from one process to the next).
    const unsigned kb = VolumeKB();
    UpdateBed clean(layout, bed::PatchSpec{});
    std::map<std::string, std::string> patch;
    {
        UpdateBed first(layout, bed::PatchSpec{});
        first.store_copies = true;
        const std::string at = dir + "/" + states[0] + "/";
        OnStores(first, at + "boot.img", at + "sys.img", at + "vol.img").Build();
        const bed::Run r = bed::exec(first.dev, {"/bin/true"});
        ASSERT_TRUE(r.started) << r.why;
        for (const auto &f : bed::patch_files(clean.spec)) {
            patch[f.first] = r.read(clean.spec.dir + "/" + f.first);
            clean.dev.file(clean.spec.dir + "/" + f.first, patch[f.first],
                           f.first == "updater" || f.first == "uboot_do_upd.sh" ? 0755 : 0644);
        }
    }
    clean.volume_kb = kb;
    clean.Build();
    const bed::Run cr = bed::exec(clean.dev, clean.Command());
    ASSERT_EQ(0, cr.exit_code) << cr.err;
    updt_test::Reference ref;
    ASSERT_TRUE(updt_test::MakeReference(layout, kb, clean, cr, bed::mtd::observe(cr.root), patch, &ref));
    const std::string oldFlash = UpdateBed(layout, bed::PatchSpec{}).sim.flash;
    std::ofstream table(Env("YOX_CRASH_OUT", "/tmp") + "/judged.tsv");
    for (const std::string &id : states) {
        const std::string at = dir + "/" + id + "/";
        const auto claims = Claims(at + "mark.img");
        UpdateBed s(layout, bed::PatchSpec{});
        s.store_copies = true;
        std::string requests = "-";
        if (layout != BootLayout::UsbBoot) {
            s.flash_bytes = oldFlash;
            requests = std::to_string(bed::mtd::journal_replay(bed::slurp(at + "flash.img"), &s.flash_bytes));
        }
        OnStores(s, at + "boot.img", at + "sys.img", at + "vol.img").Build();
        const bed::Run sr = bed::exec(s.dev, {"/bin/true"});
        std::string row = requests + "\t";
        if (!sr.started) {
            row += "-\t-\t-\tNO\tunmountable\t-\tno\t" + claims.first + "\t" + (claims.second ? "yes" : "no") +
                   "\tnot run: " + sr.why;
        } else {
            const updt_test::Holding h = updt_test::Hold(ref, s, sr, bed::mtd::observe(sr.root));
            row += h.boot + "\t" + h.sums + "\t" + h.flash + "\t" + (h.consistent ? "yes" : "NO") + "\t" + h.volume +
                   "\t" + h.migration + "\t" + (h.allNew ? "yes" : "no") + "\t" + claims.first + "\t" +
                   (claims.second ? "yes" : "no") + "\t" + updt_test::Rerun(ref, layout, sr);
        }
        table << id << "\t" << row << "\n";
        table.flush();
        printf("%s\t%s\n", id.c_str(), row.c_str());
        fflush(stdout);
    }
}

} // namespace
