// The interposer: the MTD driver's requests, the platform system call, the
// hardware-control device, the mounts and a standing wall clock, answered
// from the simulator's state in the process's root; reboot(2) is refused,
// and so is pidfd_open(2) where the case asks for an older kernel;
// fsync, fdatasync and rename are recorded. Built as a preloaded library and as an
// object linked into test programs.
//
// Our own names must be the plain symbols, not their 64-bit-offset aliases.
#undef _FILE_OFFSET_BITS

#include "mtdsim_model.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <string>
#include <vector>

using bed::mtd::Model;

static_assert(sizeof(struct mtd_info_user) == sizeof(bed::mtd::InfoRecord), "MTD information record");
static_assert(sizeof(struct erase_info_user) == 8, "MTD region record");

namespace {

template <class F>
F real(const char *name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Work of our own never comes back in here, also where a test program that
// links this code runs with the preloaded copy under it: both copies find
// the first of these in the process and share its flag.
extern "C" bool *yox_mtdsim_busy_flag()
{
  static thread_local bool busy = false;
  return &busy;
}

namespace {

bool &busy_flag()
{
  static thread_local bool *flag = nullptr;
  if (!flag) {
    auto first = reinterpret_cast<bool *(*)()>(dlsym(RTLD_DEFAULT, "yox_mtdsim_busy_flag"));
    flag = first ? first() : yox_mtdsim_busy_flag();
  }
  return *flag;
}

struct Busy {
  bool was;
  Busy() : was(busy_flag()) { busy_flag() = true; }
  ~Busy() { busy_flag() = was; }
};

bool active()
{
  if (busy_flag()) {
    return false;
  }
  const char *on = getenv("YOX_MTDSIM");
  struct stat64 st;
  return on && strcmp(on, "1") == 0 && stat64((std::string(bed::mtd::kStateDir) + "/state").c_str(), &st) == 0;
}

// The device behind a descriptor: an index, or -1 (not ours).
int device_of(Model &m, int fd, bool *bios = nullptr)
{
  struct stat64 st;
  if (!m.ok() || fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  if (bios) {
    *bios = m.is_bios(st.st_dev, st.st_ino);
  }
  return m.device_of(st.st_dev, st.st_ino);
}

bool regular(int fd)
{
  struct stat64 st;
  return fstat64(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Only files in /dev can be the simulator's devices: every other read and
// write (an archive that xz unpacks, a file that cksum reads) passes
// without the model, whose cost would otherwise count as the caller's.
bool in_dev(const struct stat64 &st)
{
  struct stat64 dev;
  return S_ISREG(st.st_mode) && stat64("/dev", &dev) == 0 && dev.st_dev == st.st_dev;
}

bool maybe_device(int fd)
{
  struct stat64 st;
  return active() && fstat64(fd, &st) == 0 && in_dev(st);
}

bool on_device(int fd)
{
  if (!maybe_device(fd)) {
    return false;
  }
  Busy busy;
  Model m("");
  return device_of(m, fd) >= 0;
}

int result(int r)
{
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

// The power went off (also during a write that another program made behind
// the interposer): the whole run stops here, as the device would. A caller
// scripted to die during its request dies alone.
void stop_if_off(Model &m)
{
  if (!m.ok()) {
    return;
  }
  if (m.state().power_off) {
    m.finish();  // the state is saved before the power goes
    kill(0, SIGKILL);
    _exit(137);
  }
  if (int sig = m.kill_signal()) {
    m.finish();
    kill(getpid(), sig);
  }
}

std::string bytes_hex(const void *p, size_t n)
{
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(p)[i]);
    out += b;
  }
  return out;
}

int bios_request(Model &m, unsigned long req, void *arg)
{
  size_t n = _IOC_SIZE(req);
  std::string detail = arg ? bytes_hex(arg, n) : "";
  int err = m.answer("yarvbios", static_cast<int64_t>(req), detail);
  if (err == 0 && req == bed::mtd::kBiosClockReq && arg) {
    const std::string &c = m.state().bios_clock;
    memcpy(arg, c.data(), std::min(c.size(), n));
  }
  return result(-err);
}

// The case's standing wall clock, or -1 for the real one.
int64_t wall_clock()
{
  if (!active()) {
    return -1;
  }
  Busy busy;
  Model m("");
  return m.ok() ? m.state().wall_clock : -1;
}

bool realtime(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

// Nothing under test may restart or power off the machine it runs on.
int refuse_reboot(long how)
{
  if (active()) {
    Busy busy;
    Model m("");
    if (m.ok()) {
      m.log("reboot", bed::mtd::hex(static_cast<uint64_t>(how)), {}, -EPERM);
    }
  }
  return result(-EPERM);
}

// A write to the progress file (st: the written file's), kept in the
// record as one line.
void note_progress(const struct stat64 &st, const void *buf, size_t n)
{
  struct stat64 progress;
  if (stat64(bed::mtd::kProgressFile, &progress) != 0 || st.st_dev != progress.st_dev ||
      st.st_ino != progress.st_ino) {
    return;
  }
  std::string line(static_cast<const char *>(buf), n);
  line.erase(line.find_last_not_of(' ') + 1);
  if (!line.empty() && line.back() == ':') {
    line.pop_back();
  }
  line += '\n';
  int out = open(bed::mtd::kProgressRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out >= 0) {
    (void)!real<ssize_t (*)(int, const void *, size_t)>("write")(out, line.data(), line.size());
    close(out);
  }
}

// fsync, fdatasync and rename are recorded as "file" requests (the path;
// for a rename both paths and the source's mode), so that a case can show
// the order in which a writer syncs and replaces a file.
std::string fd_path(int fd)
{
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n < 0 ? std::string("?") : std::string(path, static_cast<size_t>(n));
}

void note_file_op(const char *req, const std::vector<std::string> &args, int r)
{
  const int saved = errno;
  if (active()) {
    Busy busy;
    Model m("");
    if (m.ok()) {
      m.log("file", req, args, r < 0 ? -saved : r);
    }
  }
  errno = saved;
}

int mtd_request(Model &m, int d, unsigned long req, void *arg)
{
  using namespace bed::mtd;
  if (!arg && req != kMsysFormatReq) {
    return result(-EFAULT);
  }
  auto *region = static_cast<erase_info_user *>(arg);
  switch (req) {
    case MEMGETINFO:
      return result(m.get_info(d, static_cast<InfoRecord *>(arg)));
    case MEMERASE:
      return result(m.erase(d, region->start, region->length));
    case MEMLOCK:
    case MEMUNLOCK:
      return result(m.lock(d, region->start, region->length, req == MEMLOCK));
    case kPartitionModReq:
      return result(m.partition_mod(d, *static_cast<PartitionMod *>(arg)));
    case kFisEntryModReq:
      return result(m.fis_entry_mod(d, *static_cast<FisEntryMod *>(arg)));
    case kMsysGetInfoReq:
      return result(m.msys_get_info(d, static_cast<MsysPart *>(arg)));
    case kMsysFormatReq:
      return result(m.msys_format(d, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))));
    case kMsysPartitionReq:
      return result(m.msys_partition(d, static_cast<uint32_t *>(arg)));
    default:
      m.log("mtd" + std::to_string(d), hex(req), {}, -ENOTTY);
      return result(-ENOTTY);
  }
}

// With YOX_BED_USAGE naming a file, every program of a run appends one
// line to it as it exits: "pid ppid comm start end user sys cuser csys
// hwm" (start and end on the monotonic clock, CPU seconds of its own and
// of the children it waited for, its peak resident KiB), so that a
// measurement can tell a program's own share from its children's. A
// program that ends through _exit or a signal leaves no line.
double monotonic()
{
  struct timespec ts = {};
  real<int (*)(clockid_t, struct timespec *)>("clock_gettime")(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double g_started = 0;
pid_t g_started_pid = 0;

__attribute__((constructor)) void note_start()
{
  if (getenv("YOX_BED_USAGE")) {
    g_started = monotonic();
    g_started_pid = getpid();
  }
}

std::string proc_self(const char *name)
{
  std::string text;
  int fd = open((std::string("/proc/self/") + name).c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) {
    close(fd);
  }
  return text;
}

double seconds(const struct timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

__attribute__((destructor)) void report_usage()
{
  const char *path = getenv("YOX_BED_USAGE");
  if (!path || !*path) {
    return;
  }
  Busy busy;
  const double end = monotonic();
  struct rusage self = {}, children = {};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const std::string status = proc_self("status");
  const size_t at = status.find("VmHWM:");
  const long hwm = at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
  std::string comm = proc_self("comm");
  comm = comm.substr(0, comm.find('\n'));
  for (char &c : comm) {
    c = c == ' ' ? '_' : c;
  }
  // A fork that exits on its own has no start of its own.
  const double start = g_started_pid == getpid() ? g_started : -1;
  char line[512];
  const int len = snprintf(line, sizeof line, "%d %d %s %.6f %.6f %.6f %.6f %.6f %.6f %ld\n", static_cast<int>(getpid()),
                           static_cast<int>(getppid()), comm.empty() ? "?" : comm.c_str(), start, end,
                           seconds(self.ru_utime), seconds(self.ru_stime), seconds(children.ru_utime),
                           seconds(children.ru_stime), hwm);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && len > 0) {
    (void)!real<ssize_t (*)(int, const void *, size_t)>("write")(fd, line, static_cast<size_t>(len));
  }
  if (fd >= 0) {
    close(fd);
  }
}

// A request to a device of the simulator, answered from its state; any
// other goes to the real call of that name.
int device_ioctl(const char *name, int fd, unsigned long req, void *arg)
{
  if (active() && regular(fd)) {
    Busy busy;
    Model m("");
    bool bios = false;
    int d = device_of(m, fd, &bios);
    if (d >= 0) {
      int r = mtd_request(m, d, req, arg);
      stop_if_off(m);
      return r;
    }
    if (bios) {
      return bios_request(m, req, arg);
    }
  }
  return real<int (*)(int, unsigned long, void *)>(name)(fd, req, arg);
}

// The wall clock's calls, for each width of time_t a program may use.
template <class Time>
Time time_as(const char *name, Time *out)
{
  int64_t fixed = wall_clock();
  if (fixed < 0) {
    return real<Time (*)(Time *)>(name)(out);
  }
  if (out) {
    *out = static_cast<Time>(fixed);
  }
  return static_cast<Time>(fixed);
}

template <class Spec>
int clock_gettime_as(const char *name, clockid_t id, Spec *ts)
{
  int64_t fixed = realtime(id) ? wall_clock() : -1;
  if (fixed < 0) {
    return real<int (*)(clockid_t, Spec *)>(name)(id, ts);
  }
  ts->tv_sec = static_cast<decltype(ts->tv_sec)>(fixed);
  ts->tv_nsec = 0;
  return 0;
}

template <class Val>
int gettimeofday_as(const char *name, Val *tv, void *tz)
{
  int64_t fixed = wall_clock();
  int r = real<int (*)(Val *, void *)>(name)(tv, tz);
  if (r == 0 && fixed >= 0) {
    tv->tv_sec = static_cast<decltype(tv->tv_sec)>(fixed);
    tv->tv_usec = 0;
  }
  return r;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long req, ...)
{
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return device_ioctl("ioctl", fd, req, arg);
}

ssize_t write(int fd, const void *buf, size_t n)
{
  struct stat64 st;
  if (active() && fstat64(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Busy busy;
    if (in_dev(st)) {
      Model m("");
      int d = device_of(m, fd);
      if (d >= 0) {
        off64_t off = lseek64(fd, 0, SEEK_CUR);
        bool cut = false;
        long r = m.write(d, static_cast<uint64_t>(off), buf, n, &cut);
        stop_if_off(m);
        if (r > 0) {
          lseek64(fd, off + r, SEEK_SET);
        }
        return r < 0 ? result(static_cast<int>(r)) : r;
      }
    }
    note_progress(st, buf, n);
  }
  return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n)
{
  if (maybe_device(fd)) {
    Busy busy;
    Model m("");
    int d = device_of(m, fd);
    if (d >= 0) {
      int soft_errno = 0;
      long r = m.note_read(d, static_cast<uint64_t>(lseek64(fd, 0, SEEK_CUR)), n, &soft_errno);
      stop_if_off(m);
      if (r < 0) {
        return result(static_cast<int>(r));
      }
      if (soft_errno != 0) {
        const ssize_t got = real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
        errno = soft_errno;
        return got;
      }
    }
  }
  return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
}

// dd truncates its output file; a device cannot be truncated.
int ftruncate(int fd, off_t len)
{
  return on_device(fd) ? 0 : real<int (*)(int, off_t)>("ftruncate")(fd, len);
}

int ftruncate64(int fd, off64_t len)
{
  return on_device(fd) ? 0 : real<int (*)(int, off64_t)>("ftruncate64")(fd, len);
}

long syscall(long number, ...)
{
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) {
    x = va_arg(ap, long);
  }
  va_end(ap);
  if (number == SYS_reboot) {
    return refuse_reboot(a[2]);
  }
#ifdef SYS_pidfd_open
  if (number == SYS_pidfd_open && active()) {
    struct stat64 st;
    if (stat64(bed::mtd::kNoPidfdMarker, &st) == 0) {
      errno = ENOSYS;
      return -1;
    }
  }
#endif
  if (number == bed::mtd::kPlatformSyscall && active()) {
    Busy busy;
    Model m("");
    if (m.ok()) {
      return result(-m.answer("sys405", a[0], ""));
    }
  }
  return real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int reboot(int how) { return refuse_reboot(how); }

unsigned int sleep(unsigned int seconds)
{
  if (active()) {
    bool fast = false;
    {
      Busy busy;
      Model m("");
      if (m.ok()) {
        m.log("sleep", "sleep", {std::to_string(seconds)}, 0);
      }
      struct stat64 st;
      fast = stat64(bed::mtd::kFastSleepMarker, &st) == 0;
    }
    if (fast) {
      return 0;
    }
  }
  return real<unsigned int (*)(unsigned int)>("sleep")(seconds);
}

time_t time(time_t *out) { return time_as("time", out); }

int clock_gettime(clockid_t id, struct timespec *ts) { return clock_gettime_as("clock_gettime", id, ts); }

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz)
{
  return gettimeofday_as("gettimeofday", tv, tz);
}

#if __TIMESIZE == 32
// A program built with a 64-bit time_t on a 32-bit machine (the armhf
// coreutils: dd, cp, date) calls these instead; the records are glibc's.
struct yox_timespec64 { int64_t tv_sec; int32_t tv_nsec; int32_t pad; };
struct yox_timeval64 { int64_t tv_sec; int64_t tv_usec; };

int __ioctl_time64(int fd, unsigned long req, ...)
{
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return device_ioctl("__ioctl_time64", fd, req, arg);
}

int64_t __time64(int64_t *out) { return time_as("__time64", out); }

int __clock_gettime64(clockid_t id, yox_timespec64 *ts) { return clock_gettime_as("__clock_gettime64", id, ts); }

int __gettimeofday64(yox_timeval64 *tv, void *tz) { return gettimeofday_as("__gettimeofday64", tv, tz); }
#endif

int mount(const char *src, const char *target, const char *type, unsigned long flags, const void *data)
{
  if (active()) {
    Busy busy;
    Model m("");
    if (m.ok()) {
      std::string detail = std::string(src ? src : "(null)") + " " + (target ? target : "(null)") + " " +
                           (type ? type : "(null)") + " " + bed::mtd::hex(flags);
      int err = m.answer("mount", 0, detail);
      if (err) {
        return result(-err);
      }
      const std::string as = m.mount_as();
      if (!as.empty()) {
        return real<int (*)(const char *, const char *, const char *, unsigned long, const void *)>("mount")(
            src, target, as.c_str(), flags, data);
      }
    }
  }
  return real<int (*)(const char *, const char *, const char *, unsigned long, const void *)>("mount")(
      src, target, type, flags, data);
}

static int umount_answer(const char *target, int flags)
{
  if (!active()) {
    return 0;
  }
  Busy busy;
  Model m("");
  return m.ok() ? m.answer("umount", 0, std::string(target ? target : "(null)") + " " + bed::mtd::hex(flags)) : 0;
}

int umount2(const char *target, int flags)
{
  if (int err = umount_answer(target, flags)) {
    return result(-err);
  }
  return real<int (*)(const char *, int)>("umount2")(target, flags);
}

int umount(const char *target)
{
  if (int err = umount_answer(target, 0)) {
    return result(-err);
  }
  return real<int (*)(const char *, int)>("umount2")(target, 0);
}

int fsync(int fd)
{
  int r = real<int (*)(int)>("fsync")(fd);
  note_file_op("fsync", {fd_path(fd)}, r);
  return r;
}

int fdatasync(int fd)
{
  int r = real<int (*)(int)>("fdatasync")(fd);
  note_file_op("fdatasync", {fd_path(fd)}, r);
  return r;
}

int rename(const char *from, const char *to)
{
  struct stat64 st;
  char mode[16] = "-";
  if (from && lstat64(from, &st) == 0) {
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  }
  int r = real<int (*)(const char *, const char *)>("rename")(from, to);
  note_file_op("rename", {from ? from : "(null)", to ? to : "(null)", mode}, r);
  return r;
}

}  // extern "C"
