// A measurement, not a check: the whole update run of each boot layout,
// with system archives that extract to about 32, 128 and 512 MiB, against
// the same unavoidable work done alone in the same sandbox right after
// (xz -d of the archive, one cksum pass per verified file, the boot-image
// and System Migration copies, the run's flash requests replayed on the
// simulated flash). It prints the run's wall time, the specified pause
// that it sleeps, the work alone and their ratio, the updater's own CPU
// against its children's, its peak RSS, and where a run's time went. Each
// row is the best of YOX_BENCH_RUNS runs (3); the spread of the runs says
// how noisy the machine was. Then the same with pidfd_open failing, as on
// kernels before 5.3. Run with --gtest_also_run_disabled_tests
// --gtest_filter='*RunBenchmark*' (or scripts/run-benchmark.sh);
// YOX_BENCH_SIZES ("32 128 512", MiB) and YOX_BENCH_LAYOUTS ("usb emmc
// mtd") choose the rows, YOX_BENCH_NO_PIDFD=0 leaves that table out.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtdsim.h"
#include "patch.h"
#include "support/bed_util.h"
#include "support/update_bed.h"

namespace {

using updt_test::BootLayout;
using updt_test::UpdateBed;
namespace mtd = bed::mtd;

constexpr const char *kUsageFile = "/tmp/bed-usage";
constexpr const char *kFiguresFile = "/tmp/bench-figures";
constexpr unsigned kPause = 5;  // the USB-boot layout's sleep between install and verification

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string EnvOr(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// ---- The archives ----

std::string ArchivePath(unsigned mib)
{
    return bed::build_dir() + "/run-benchmark/hda1-" + std::to_string(mib) + ".tgz";
}

// A tar holding one file of mib MiB, through xz -3. Its bytes compress
// about as a system tree does (2 to 3 times): three pages of four are
// text of a skewed vocabulary, one is random, so that xz -d does a
// realistic mix of literals and matches. Made once per size and kept in
// the build tree, which the sandbox sees read-only.
bool MakeArchive(unsigned mib)
{
    const std::string path = ArchivePath(mib);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return true;
    if (system(("mkdir -p '" + bed::build_dir() + "/run-benchmark'").c_str()) != 0)
        return false;
    FILE *out = popen(("xz -T0 -3 -c >'" + path + ".new'").c_str(), "w");
    if (out == nullptr)
        return false;
    const uint64_t size = uint64_t{mib} << 20;
    char header[512] = {};
    // A field of width digits in octal, then its terminating NUL.
    auto octal = [&header](size_t at, int width, unsigned long long value) {
        char sz[32];
        snprintf(sz, sizeof(sz), "%0*llo", width, value);
        memcpy(header + at, sz, static_cast<size_t>(width) + 1);
    };
    memcpy(header, "system.img", 10);
    octal(100, 7, 0644);
    octal(108, 7, 0);
    octal(116, 7, 0);
    octal(124, 11, size);
    octal(136, 11, 1500000000);
    header[156] = '0';
    memcpy(header + 257, "ustar", 6);
    memcpy(header + 263, "00", 2);
    memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    octal(148, 6, sum);
    bool ok = fwrite(header, 1, sizeof(header), out) == sizeof(header);

    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> vocabulary(1024);
    for (std::string &w : vocabulary) {
        w.resize(3 + next() % 8);
        for (char &c : w)
            c = static_cast<char>('a' + next() % 26);
        w += next() % 8 == 0 ? '\n' : ' ';
    }
    std::string page;
    for (uint64_t done = 0; ok && done < size; done += 4096) {
        page.clear();
        if (next() % 4 == 0) {
            while (page.size() < 4096) {
                const uint64_t r = next();
                page.append(reinterpret_cast<const char *>(&r), sizeof(r));
            }
        } else {
            while (page.size() < 4096) {
                const uint64_t r = next() % 1024;
                page += vocabulary[(r * r) >> 10];  // the first words far more often
            }
        }
        ok = fwrite(page.data(), 1, 4096, out) == 4096;
    }
    const std::string end(1024, '\0');  // two empty records close the tar
    ok = ok && fwrite(end.data(), 1, end.size(), out) == end.size();
    ok = pclose(out) == 0 && ok;
    return ok && rename((path + ".new").c_str(), path.c_str()) == 0;
}

// ---- What each program of a run reported as it exited ----

struct Usage {
    int pid = 0, ppid = 0;
    std::string comm;
    double start = -1, end = 0, user = 0, sys = 0, cuser = 0, csys = 0;
    long hwm = -1;
    double Wall() const { return start < 0 ? 0 : end - start; }
};

std::vector<Usage> ParseUsage(const std::string &text)
{
    std::vector<Usage> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        Usage u;
        if (l >> u.pid >> u.ppid >> u.comm >> u.start >> u.end >> u.user >> u.sys >> u.cuser >> u.csys >> u.hwm)
            out.push_back(u);
    }
    return out;
}

// ---- Inside the body ----

// pidfd_open answers ENOSYS, as on kernels before 5.3 (x86-64 and arm
// numbers alike: the call is new enough to have one number everywhere).
bool FailPidfdOpen()
{
#ifdef SYS_pidfd_open
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog = {static_cast<unsigned short>(sizeof(prog) / sizeof(prog[0])), prog};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
#else
    return true;
#endif
}

// Runs argv with its output into szOut ("" keeps it); the seconds it took,
// or -1 when it failed.
double Spawn(const std::vector<std::string> &argv, const std::string &out = "/dev/null")
{
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return Now() - t0;
}

bool CopyFile(const std::string &from, const std::string &to)
{
    const int in = open(from.c_str(), O_RDONLY);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char buf[128 * 1024];
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n = 1; ok && n > 0;) {
        n = read(in, buf, sizeof(buf));
        ok = n >= 0 && (n == 0 || write(out, buf, static_cast<size_t>(n)) == n);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        ok = close(out) == 0 && ok;
    return ok;
}

uint64_t Hex(const std::string &s)
{
    return strtoull(s.c_str(), nullptr, 16);
}

// The run's flash requests once more, in order, on the flash as the run
// left it: the same devices, offsets, lengths and chunks, each write with
// the bytes now there. The dumps are dd's 16 KiB reads; their bytes go on
// into a file, as dd's do. The seconds it took, or -1.
double ReplayFlash(const std::vector<mtd::Op> &ops)
{
    std::map<std::string, int> fds;
    std::map<std::string, int> dumps;
    std::vector<char> buf;
    bool ok = mkdir("/volume1/alone-dumps", 0755) == 0;
    const double t0 = Now();
    for (const mtd::Op &op : ops) {
        if (!ok || op.dev.compare(0, 3, "mtd") != 0 || op.result < 0)
            continue;
        int &fd = fds[op.dev];
        if (fd <= 0)
            fd = open(("/dev/" + op.dev).c_str(), O_RDWR);
        ok = fd >= 0;
        if (!ok)
            break;
        if (op.req == "MEMGETINFO") {
            mtd_info_user info;
            ok = ioctl(fd, MEMGETINFO, &info) == 0;
        } else if (op.req == "MEMERASE" || op.req == "MEMLOCK" || op.req == "MEMUNLOCK") {
            erase_info_user region{static_cast<uint32_t>(Hex(op.args.at(0))), static_cast<uint32_t>(Hex(op.args.at(1)))};
            const unsigned long req = op.req == "MEMERASE" ? MEMERASE : op.req == "MEMLOCK" ? MEMLOCK : MEMUNLOCK;
            ok = ioctl(fd, req, &region) == 0;
        } else if (op.req == "MTD_PARTITION_MOD") {
            mtd::PartitionMod m{static_cast<uint32_t>(Hex(op.args.at(0))), static_cast<uint32_t>(Hex(op.args.at(1)))};
            ok = ioctl(fd, mtd::kPartitionModReq, &m) == 0;
        } else if (op.req == "FIS_ENTRY_MOD") {
            mtd::FisEntryMod m = {};
            snprintf(m.name, sizeof(m.name), "%s", op.args.at(0).c_str());
            m.flash_base = static_cast<uint32_t>(Hex(op.args.at(1)));
            m.size = static_cast<uint32_t>(Hex(op.args.at(2)));
            m.data_length = static_cast<uint32_t>(Hex(op.args.at(3)));
            ok = ioctl(fd, mtd::kFisEntryModReq, &m) == 0;
        } else if (op.req == "write" || op.req == "read") {
            const off_t off = static_cast<off_t>(Hex(op.args.at(0)));
            const size_t n = static_cast<size_t>(Hex(op.args.at(1)));
            buf.resize(std::max(buf.size(), n));
            ok = lseek(fd, off, SEEK_SET) == off;
            if (ok && op.req == "write") {
                ok = pread(fd, buf.data(), n, off) >= 0 && write(fd, buf.data(), n) == op.result;
            } else if (ok) {
                const ssize_t got = read(fd, buf.data(), n);
                ok = got == op.result;
                if (ok && n == 0x4000 && got > 0) {
                    int &dump = dumps[op.dev];
                    if (dump <= 0)
                        dump = open(("/volume1/alone-dumps/" + op.dev).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ok = dump >= 0 && write(dump, buf.data(), static_cast<size_t>(got)) == got;
                }
            }
        }
    }
    for (auto &d : dumps)
        close(d.second);
    const double t = Now() - t0;
    for (auto &f : fds)
        if (f.second > 0)
            close(f.second);
    return ok ? t : -1;
}

// This process's CPU time and that of the children it waited for.
double CpuSeconds()
{
    rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto sec = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) + sec(children.ru_stime);
}

// Mounts devpath on dir for the work alone; the mount is not timed.
bool MountOn(const std::string &devpath, const std::string &dir)
{
    mkdir(dir.c_str(), 0755);
    return mount(devpath.c_str(), dir.c_str(), "ext2", 0, nullptr) == 0;
}

struct Alone {
    double xz = -1, cksum = -1, copy = -1, flash = 0;
    double cpu = 0;  // all of it, its own and its children's
    double Total() const { return xz + cksum + copy + flash; }
    bool Ok() const { return xz >= 0 && cksum >= 0 && copy >= 0 && flash >= 0; }
};

// The unavoidable work of the run just made, done alone: the files that
// the run copied are copied once more onto the same file systems, the
// files it verified pass through cksum once, the archive through xz once.
Alone WorkAlone(const UpdateBed &ub, const std::vector<mtd::Op> &ops)
{
    Alone a;
    const std::string patch = ub.spec.dir;
    const std::string cksum = "/usr/bin/cksum";
    if (unlink("/volume1/YarvUpgrade.tar") != 0)
        return a;
    a.xz = Spawn({"/usr/bin/xz", "-cd", patch + "/hda1.tgz"}, "/volume1/alone.tar");
    const double tarSum = Spawn({cksum, "-o", "3", "/volume1/alone.tar"});
    unlink("/volume1/alone.tar");

    // The System Migration copy: the patch's files but the archives, the
    // checksums and the bootloader.
    double copy = 0;
    bool ok = MountOn(ub.SystemDevice(), "/tmp/alone-sys") && mkdir("/tmp/alone-sys/alone", 0755) == 0;
    for (const char *name : {"VERSION", "rd.bin", "updater", "uboot_do_upd.sh", "vendor", "zImage"}) {
        const double t0 = Now();
        ok = ok && CopyFile(patch + "/" + name, std::string("/tmp/alone-sys/alone/") + name);
        copy += Now() - t0;
    }
    umount("/tmp/alone-sys");
    double bootSum = 0;
    if (ub.layout != BootLayout::Mtd) {
        // The backup of the old boot files, the install of the new ones,
        // and their verification.
        ok = ok && MountOn(ub.BootDevice(), "/tmp/alone-boot") && mkdir("/volume1/alone-bak", 0755) == 0;
        const double t0 = Now();
        for (const char *name : {"zImage", "rd.gz", "vendor", "checksum.yarv"})
            ok = ok && CopyFile(std::string("/tmp/alone-boot/") + name, std::string("/volume1/alone-bak/") + name);
        for (const auto &f : {std::make_pair("zImage", "zImage"), std::make_pair("rd.bin", "rd.gz"),
                              std::make_pair("vendor", "vendor")})
            ok = ok && CopyFile(patch + "/" + f.first, std::string("/tmp/alone-boot/alone-") + f.second);
        copy += Now() - t0;
        bootSum = Spawn({cksum, "-o", "3", "/tmp/alone-boot/zImage", "/tmp/alone-boot/rd.gz", "/tmp/alone-boot/vendor"});
        umount("/tmp/alone-boot");
    } else {
        // The bootloader's comparison: the image padded to its partition,
        // then the partition and the padded copy through cksum.
        const double t0 = Now();
        ok = ok && CopyFile(patch + "/RedBoot.msys", "/tmp/alone-padded") && truncate("/tmp/alone-padded", 0x40000) == 0;
        copy += Now() - t0;
        bootSum = Spawn({cksum, "-o", "3", "/dev/mtd0", "/tmp/alone-padded"});
    }
    if (ub.layout == BootLayout::Emmc) {
        const double t0 = Now();
        ok = ok && CopyFile(patch + "/RedBoot.msys", "/tmp/alone-padded") && truncate("/tmp/alone-padded", 0x40000) == 0;
        copy += Now() - t0;
        const double t = Spawn({cksum, "-o", "3", "/dev/mtd0", "/tmp/alone-padded"});
        bootSum = bootSum < 0 || t < 0 ? -1 : bootSum + t;
    }
    a.copy = ok ? copy : -1;
    a.cksum = tarSum < 0 || bootSum < 0 ? -1 : tarSum + bootSum;
    if (ub.layout != BootLayout::UsbBoot)
        a.flash = ReplayFlash(ops);
    return a;
}

// ---- One run ----

struct Figures {
    bool ok = false;
    std::string why;
    double wall = 0, pause = 0;
    size_t polls = 0;  // the extraction's sleep(1) calls
    Alone alone;
    Usage updater;
    std::vector<Usage> procs;
    double Ratio() const { return (wall - pause) / alone.Total(); }
    double SelfCpu() const { return updater.user + updater.sys; }
    double ChildCpu() const { return updater.cuser + updater.csys; }
};

const char *LayoutName(BootLayout l)
{
    return l == BootLayout::UsbBoot ? "usb" : l == BootLayout::Emmc ? "emmc" : "mtd";
}

Figures RunOnce(BootLayout layout, unsigned mib, bool fNoPidfd)
{
    bed::PatchSpec spec;
    spec.archive = false;  // copied in by the body: too big for the device's description
    spec.extractsize = std::to_string(mib * 1024);
    UpdateBed ub(layout, spec);
    ub.fast_sleep = false;  // the pause and the polls take their real time
    struct stat st;
    stat(ArchivePath(mib).c_str(), &st);
    const unsigned archiveKb = static_cast<unsigned>(st.st_size / 1024);
    // The archive, its extraction and the room the stage asks for beside it.
    ub.volume_kb = (archiveKb + mib * 1024 + 96 * 1024 + 3) / 4 * 4;
    ub.system_kb = (mib + 48) * 1024;
    ub.Build().timeout(1800);
    const std::string archive = ArchivePath(mib);
    const std::vector<std::string> argv = ub.Command();
    bed::Run r = bed::run(ub.dev, [&] {
        BODY_ASSERT(Spawn({"/bin/cp", archive, ub.spec.dir + "/hda1.tgz"}) >= 0);
        const double t0 = Now();
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("YOX_BED_USAGE", kUsageFile, 1);
            if (fNoPidfd && !FailPidfdOpen())
                _exit(125);
            std::vector<char *> args{const_cast<char *>(argv[0].c_str()), nullptr};
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        BODY_ASSERT(pid > 0 && waitpid(pid, &status, 0) == pid);
        const double wall = Now() - t0;
        BODY_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const mtd::Observed o = mtd::observe("");
        BODY_ASSERT(o.ok);
        const double cpu0 = CpuSeconds();
        Alone a = WorkAlone(ub, o.ops);
        a.cpu = CpuSeconds() - cpu0;
        BODY_ASSERT(a.Ok());
        size_t pauses = 0, polls = 0;
        for (unsigned s : o.sleeps) {
            pauses += s == kPause;
            polls += s == 1;
        }
        std::ofstream out(kFiguresFile);
        out.precision(9);
        out << pid << ' ' << wall << ' ' << pauses * kPause << ' ' << polls << ' ' << a.xz << ' ' << a.cksum << ' '
            << a.copy << ' ' << a.flash << ' ' << a.cpu << '\n';
        return out ? 0 : 1;
    });
    Figures f;
    if (!r.ran_clean()) {
        f.why = r.ran_clean().message();
        return f;
    }
    int pid = 0;
    std::istringstream in(r.read(kFiguresFile));
    in >> pid >> f.wall >> f.pause >> f.polls >> f.alone.xz >> f.alone.cksum >> f.alone.copy >> f.alone.flash >>
        f.alone.cpu;
    f.procs = ParseUsage(r.read(kUsageFile));
    for (const Usage &u : f.procs)
        if (u.pid == pid)
            f.updater = u;
    f.ok = in && f.updater.pid == pid;
    if (!f.ok)
        f.why = "no figures from the run";
    return f;
}

// ---- The tables ----

struct Row {
    BootLayout layout;
    unsigned mib;
    Figures best;            // the run of least wall time
    double spread = 0;       // (slowest - fastest) / fastest over the runs
    double aloneSpread = 0;  // the same for the work alone
    double cpu = 0, self = 0;  // the least CPU of a run, all of it and the updater's own
};

Row Measure(BootLayout layout, unsigned mib, bool fNoPidfd, int runs)
{
    Row row{layout, mib, {}, 0, 0};
    double slowest = 0, aloneBest = 1e9, aloneSlowest = 0, cpuBest = 1e9, selfBest = 1e9;
    Alone alone;
    for (int i = 0; i < runs; ++i) {
        Figures f = RunOnce(layout, mib, fNoPidfd);
        if (!f.ok) {
            ADD_FAILURE() << LayoutName(layout) << " " << mib << " MiB: " << f.why;
            return row;
        }
        // The work alone is the best of its own runs, part by part.
        if (i == 0)
            alone = f.alone;
        alone.xz = std::min(alone.xz, f.alone.xz);
        alone.cksum = std::min(alone.cksum, f.alone.cksum);
        alone.copy = std::min(alone.copy, f.alone.copy);
        alone.flash = std::min(alone.flash, f.alone.flash);
        alone.cpu = std::min(alone.cpu, f.alone.cpu);
        cpuBest = std::min(cpuBest, f.SelfCpu() + f.ChildCpu());
        selfBest = std::min(selfBest, f.SelfCpu());
        aloneBest = std::min(aloneBest, f.alone.Total());
        aloneSlowest = std::max(aloneSlowest, f.alone.Total());
        slowest = std::max(slowest, f.wall);
        if (i == 0 || f.wall < row.best.wall)
            row.best = f;
    }
    row.best.alone = alone;
    row.cpu = cpuBest;
    row.self = selfBest;
    row.spread = (slowest - row.best.wall) / row.best.wall;
    row.aloneSpread = (aloneSlowest - aloneBest) / aloneBest;
    return row;
}

void PrintTable(const char *title, const std::vector<Row> &rows)
{
    printf("\n== %s\n", title);
    printf("%-5s %4s | %6s %5s %5s | %6s %6s %6s %6s %6s | %6s | %6s %6s %6s | %7s %7s %6s | %7s | %6s %6s\n", "",
           "MiB", "wall", "pause", "polls", "xz", "cksum", "copy", "flash", "alone", "ratio", "CPU", "alone", "ratio",
           "self", "child", "self/c", "peak", "spread", "alone");
    printf("%-5s %4s | %6s %5s %5s | %6s %6s %6s %6s %6s | %6s | %6s %6s %6s | %7s %7s %6s | %7s | %6s %6s\n", "", "",
           "s", "s", "", "s", "s", "s", "s", "s", "wall", "s", "s", "CPU", "CPU s", "CPU s", "%", "RSS KiB", "runs",
           "runs");
    for (const Row &r : rows) {
        const Figures &f = r.best;
        if (!f.ok)
            continue;
        printf("%-5s %4u | %6.2f %5.2f %5zu | %6.2f %6.3f %6.3f %6.3f %6.2f | %6.3f | %6.2f %6.2f %6.3f | %7.3f %7.2f "
               "%6.2f | %7ld | %5.0f%% %5.0f%%\n",
               LayoutName(r.layout), r.mib, f.wall, f.pause, f.polls, f.alone.xz, f.alone.cksum, f.alone.copy,
               f.alone.flash, f.alone.Total(), f.Ratio(), r.cpu, f.alone.cpu, r.cpu / f.alone.cpu, r.self,
               r.cpu - r.self, r.cpu > r.self ? 100.0 * r.self / (r.cpu - r.self) : 0.0, f.updater.hwm,
               100.0 * r.spread, 100.0 * r.aloneSpread);
    }
}

// Where a run's time went: the pause, each program that the run started
// (the wall time of those whose parent did not report, so that a shell
// and the program it started count once), and the rest, which is the
// updater's own work and its waits between programs.
void PrintWhere(const Row &r)
{
    const Figures &f = r.best;
    if (!f.ok)
        return;
    std::map<int, const Usage *> byPid;
    for (const Usage &u : f.procs)
        byPid[u.pid] = &u;
    struct Sum {
        int n = 0;
        double wall = 0, cpu = 0;
    };
    std::map<std::string, Sum> sums;
    double children = 0;
    for (const Usage &u : f.procs) {
        if (u.pid == f.updater.pid || u.start < 0)
            continue;
        const bool fTop = u.ppid == f.updater.pid || byPid.count(u.ppid) == 0;
        Sum &s = sums[u.comm];
        s.n += 1;
        s.cpu += u.user + u.sys;
        if (fTop) {
            s.wall += u.Wall();
            children += u.Wall();
        }
    }
    std::vector<std::pair<std::string, Sum>> sorted(sums.begin(), sums.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const std::pair<std::string, Sum> &a, const std::pair<std::string, Sum> &b) {
                  return a.second.wall > b.second.wall;
              });
    printf("%-5s %4u MiB: wall %.3f s = pause %.3f + programs %.3f + the rest %.3f (updater CPU %.3f s)\n",
           LayoutName(r.layout), r.mib, f.wall, f.pause, children, f.wall - f.pause - children, f.SelfCpu());
    std::string line;
    for (const auto &s : sorted) {
        char sz[96];
        snprintf(sz, sizeof(sz), " %s %dx %.3f s (CPU %.3f)", s.first.c_str(), s.second.n, s.second.wall,
                 s.second.cpu);
        line += sz;
    }
    printf("    %s\n", line.c_str());
}

// Every program of the run in the order it started, from the updater's
// start, with the gaps in which none of them ran (YOX_BENCH_TIMELINE=1).
void PrintTimeline(const Row &r)
{
    const Figures &f = r.best;
    std::vector<Usage> procs = f.procs;
    std::sort(procs.begin(), procs.end(), [](const Usage &a, const Usage &b) { return a.start < b.start; });
    const double t0 = f.updater.start;
    double busyUntil = t0;
    printf("%s %u MiB timeline:\n", LayoutName(r.layout), r.mib);
    for (const Usage &u : procs) {
        if (u.pid == f.updater.pid || u.start < 0)
            continue;
        const double gap = u.start - busyUntil;
        printf("  %8.3f %8.3f %-12s pid %d ppid %d%s\n", u.start - t0, u.end - t0, u.comm.c_str(), u.pid, u.ppid,
               gap > 0.02 ? ("   gap " + std::to_string(gap)).c_str() : "");
        busyUntil = std::max(busyUntil, u.end);
    }
    printf("  %8.3f end of the updater\n", f.updater.end - t0);
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

TEST(RunBenchmark, DISABLED_WholeRunAgainstTheWorkAlone)
{
    REQUIRE_LOOP_BED();
    std::vector<unsigned> sizes;
    for (const std::string &w : Words(EnvOr("YOX_BENCH_SIZES", "32 128 512")))
        sizes.push_back(static_cast<unsigned>(std::stoul(w)));
    std::vector<BootLayout> layouts;
    for (const std::string &w : Words(EnvOr("YOX_BENCH_LAYOUTS", "usb emmc mtd")))
        layouts.push_back(w == "usb" ? BootLayout::UsbBoot : w == "emmc" ? BootLayout::Emmc : BootLayout::Mtd);
    const int runs = std::max(1, atoi(EnvOr("YOX_BENCH_RUNS", "3").c_str()));
    const bool fNoPidfd = EnvOr("YOX_BENCH_NO_PIDFD", "1") != "0";
    for (unsigned mib : sizes) {
        ASSERT_TRUE(MakeArchive(mib)) << ArchivePath(mib);
        struct stat st;
        stat(ArchivePath(mib).c_str(), &st);
        printf("archive %u MiB: %lld KiB\n", mib, static_cast<long long>(st.st_size / 1024));
    }
    printf("best of %d runs; load average %s (%ld CPUs) at the start\n", runs, LoadAverage().c_str(),
           sysconf(_SC_NPROCESSORS_ONLN));
    fflush(stdout);
    const double t0 = Now();
    std::vector<Row> rows, noPidfd;
    for (BootLayout l : layouts)
        for (unsigned mib : sizes)
            rows.push_back(Measure(l, mib, false, runs));
    if (fNoPidfd)
        for (BootLayout l : layouts)
            for (unsigned mib : sizes)
                noPidfd.push_back(Measure(l, mib, true, runs));
    PrintTable("the whole run against the work alone", rows);
    if (fNoPidfd)
        PrintTable("the same with pidfd_open failing (ENOSYS)", noPidfd);
    printf("\n== where the time went (best run)\n");
    for (const Row &r : rows)
        PrintWhere(r);
    for (const Row &r : noPidfd) {
        printf("no pidfd: ");
        PrintWhere(r);
    }
    if (EnvOr("YOX_BENCH_TIMELINE", "0") == "1")
        for (const Row &r : rows)
            PrintTimeline(r);
    printf("\nload average %s at the end, %.0f s in all\n", LoadAverage().c_str(), Now() - t0);
    printf("ratio wall: (wall - pause) / alone, of the fastest run and the best of each part alone. pause: the\n"
           "specified %u s sleeps. polls: the extraction's 1 s sleeps, which overlap xz: only what they add past its\n"
           "end counts. CPU: the run's own and its children's, the least of the runs, against the work alone's.\n"
           "self, child: the updater's own CPU and its children's. spread: slowest against fastest run.\n",
           kPause);
}

} // namespace
