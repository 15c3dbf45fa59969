/*
 * Builds a simulated flash for a test case. A chained Sim collects flash bytes, device layouts,
 * lock state and scripted faults into a State. apply() hands copies of these to a Device, with an
 * environment that preloads a library and a before_run hook that installs them into the root.
 * After the run, observe() syncs the model under its lock and reads the flash image, the call log
 * and the progress records into an Observed, whose helpers slice devices and filter operations. An
 * optional pseudo-terminal, shared through a shared pointer between Sim copies and the hook,
 * stands in for /dev/ttyS1 so the case can read what the run wrote.
 */
#include "mtdsim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#ifndef YOX_MTDSIM_PRELOAD
// Empty unless the build defines it; preload_path() returns it, and apply() puts it in LD_PRELOAD.
#define YOX_MTDSIM_PRELOAD ""
#endif

namespace bed {
namespace mtd {

namespace {

// Little-endian: 0x12345678 becomes the bytes 78 56 34 12 at at..at+3, so the caller must keep
// at+4 within s.
void put_u32(std::string *s, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) {
    (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

// The unsigned char cast keeps bytes above 0x7f from sign-extending into the higher bits.
uint32_t get_u32(const std::string &s, size_t at)
{
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

// Owns the master end of the pseudo-terminal; it is closed when the last Sim or hook holding it
// goes away.
struct SerialLine {
  int master = -1;
  ~SerialLine()
  {
    if (master >= 0) {
      close(master);
    }
  }
};

// Each entry starts zeroed, takes at most 15 name bytes so a NUL always ends the name, and then
// gets five 32-bit fields at offsets 16 to 32. An entry of all 0xff bytes closes the directory.
std::string fis_directory(const std::vector<FisEntry> &entries)
{
  std::string out;
  for (const auto &e : entries) {
    std::string b(kFisEntrySize, '\0');
    memcpy(&b[0], e.name.data(), std::min<size_t>(e.name.size(), 15));
    put_u32(&b, 16, e.flash_base);
    put_u32(&b, 20, e.mem_base);
    put_u32(&b, 24, e.size);
    put_u32(&b, 28, e.entry_point);
    put_u32(&b, 32, e.data_length);
    out += b;
  }
  return out + std::string(kFisEntrySize, '\xff');
}

// An index past the bytes yields a default FisEntry. The name stops at the first NUL or after 16
// bytes, so the 0xff terminator reads as a 16-byte name of 0xff.
FisEntry fis_entry_at(const std::string &bytes, size_t index)
{
  FisEntry e;
  size_t at = index * kFisEntrySize;
  if (at + kFisEntrySize > bytes.size()) {
    return e;
  }
  e.name.assign(bytes.data() + at, strnlen(bytes.data() + at, 16));
  e.flash_base = get_u32(bytes, at + 16);
  e.mem_base = get_u32(bytes, at + 20);
  e.size = get_u32(bytes, at + 24);
  e.entry_point = get_u32(bytes, at + 28);
  e.data_length = get_u32(bytes, at + 32);
  return e;
}

// Only whole entries are read, and the first match wins; with no match the result is the same
// default entry as a missing index.
FisEntry fis_entry_named(const std::string &bytes, const std::string &name)
{
  for (size_t i = 0; (i + 1) * kFisEntrySize <= bytes.size(); ++i) {
    FisEntry e = fis_entry_at(bytes, i);
    if (e.name == name) {
      return e;
    }
  }
  return FisEntry();
}

// Compares only placement: name, mem_base and entry_point are ignored.
bool fis_same_place(const FisEntry &a, const FisEntry &b)
{
  return a.flash_base == b.flash_base && a.size == b.size && a.data_length == b.data_length;
}

// The flash starts erased (all 0xff); the lock unit starts as the erase size and device() may
// shrink it.
Sim::Sim(uint32_t base, uint32_t size, uint32_t erasesize) : flash(size, '\xff')
{
  state.base = base;
  state.flash_size = size;
  state.erasesize = erasesize;
  state.lock_unit = erasesize;
}

Sim Sim::redboot()
{
  // The six sizes add up to 0x40000+0x200000+0x560000+3*0x20000 = 0x800000, so the parts fill the
  // flash exactly; each flash_base is absolute (base plus offset), and the directory goes into
  // part 5.
  Sim s(kRedbootFlashBase, 0x800000, 0x20000);
  const struct { const char *name; uint32_t size; } parts[] = {
      {"RedBoot", 0x40000},       {"zImage", 0x200000},        {"rd.gz", 0x560000},
      {"vendor", 0x20000},        {"RedBoot Config", 0x20000}, {"FIS Directory", 0x20000},
  };
  std::vector<FisEntry> dir;
  uint32_t at = 0;
  for (int i = 0; i < 6; ++i) {
    s.device(i, at, parts[i].size);
    FisEntry e;
    e.name = parts[i].name;
    e.flash_base = s.state.base + at;
    e.size = parts[i].size;
    dir.push_back(e);
    at += parts[i].size;
  }
  return s.fis(5, dir);
}

Sim Sim::msys(std::vector<uint32_t> units)
{
  if (units.empty()) {
    // These eight default units sum to 965 of the 967; a caller's list is cut after eight, and a
    // sum past 967 makes device() throw.
    units = {1, 1, 192, 320, 448, 1, 1, 1};
  }
  Sim s(0, 967 * kMsysUnit, kMsysUnit);
  s.state.msys_units = 967;
  s.unlocked_ = true;  // the MSys driver has no lock requests
  uint32_t at = 0;
  for (size_t i = 0; i < units.size() && i < 8; ++i) {
    s.device(static_cast<int>(i), at, units[i] * kMsysUnit);
    at += units[i] * kMsysUnit;
  }
  return s;
}

Sim &Sim::device(int n, uint32_t offset, uint32_t size, uint32_t erasesize)
{
  // Checked in 64 bits so offset+size cannot wrap around. The lock unit becomes the smallest erase
  // size seen: a 0x10000 device on a 0x20000 flash makes it 0x10000.
  if (uint64_t(offset) + size > state.flash_size) {
    throw std::invalid_argument("mtdsim: device outside the flash");
  }
  DevState d;
  d.n = n;
  d.offset = offset;
  d.size = size;
  d.erasesize = erasesize ? erasesize : state.erasesize;
  if (d.erasesize && d.erasesize < state.lock_unit) {
    state.lock_unit = d.erasesize;
  }
  // Redefining n replaces it in place with a fresh DevState, so earlier missing() or data_length()
  // settings for it are lost.
  if (DevState *old = state.dev(n)) {
    *old = d;
  } else {
    state.devs.push_back(d);
  }
  return *this;
}

Sim &Sim::missing(int n)
{
  if (DevState *d = state.dev(n)) {
    d->present = false;
  }
  return *this;
}

Sim &Sim::put(uint32_t flash_offset, const std::string &bytes)
{
  // The 64-bit sum keeps a large offset from wrapping past the check.
  if (uint64_t(flash_offset) + bytes.size() > flash.size()) {
    throw std::invalid_argument("mtdsim: contents outside the flash");
  }
  flash.replace(flash_offset, bytes.size(), bytes);
  return *this;
}

Sim &Sim::put_dev(int n, const std::string &bytes, uint32_t at)
{
  DevState *d = state.dev(n);
  // at is relative to the device; put() then checks the flash bounds again.
  if (!d || uint64_t(at) + bytes.size() > d->size) {
    throw std::invalid_argument("mtdsim: contents outside the device");
  }
  return put(d->offset + at, bytes);
}

// The directory goes at the start of device n.
Sim &Sim::fis(int n, const std::vector<FisEntry> &entries) { return put_dev(n, fis_directory(entries)); }

Sim &Sim::data_length(int n, uint32_t len)
{
  if (DevState *d = state.dev(n)) {
    d->data_length = len;
  }
  return *this;
}

Sim &Sim::unlocked()
{
  unlocked_ = true;
  return *this;
}

namespace {

// A misspelt request would script a fault that never fires.
bool known_request(const char *call, const std::string &request)
{
  if (is_request_name(request)) {
    return true;
  }
  // The fault is dropped and the test is marked failed instead.
  ADD_FAILURE() << "Sim::" << call << ": no request is called \"" << request << "\"";
  return false;
}

}  // namespace

Sim &Sim::fail(int n, const std::string &request, uint64_t nth, int err)
{
  if (known_request("fail", request)) {
    state.faults.push_back({n, request, nth, err});
  }
  return *this;
}

Sim &Sim::read_sets_errno(int n, uint64_t nth, int err)
{
  // Not checked by known_request; the sign alone tells this record from a failing read.
  state.faults.push_back({n, "read", nth, -err});  // a negative error: the read still succeeds
  return *this;
}

Sim &Sim::corrupt_write(int n, uint64_t kth)
{
  state.corrupt.push_back({n, kth});
  return *this;
}

Sim &Sim::stuck_bit(uint32_t flash_offset, int bit, int value)
{
  state.stuck.push_back({flash_offset, bit, value});
  char &c = flash[flash_offset];
  // The stored flash byte takes the stuck value at once, besides being recorded in state.
  c = static_cast<char>(value ? (c | (1 << bit)) : (c & ~(1 << bit)));
  return *this;
}

Sim &Sim::power_cut(uint64_t after_bytes)
{
  state.cut_after = static_cast<int64_t>(after_bytes);
  return *this;
}

Sim &Sim::power_cut_at(int n, const std::string &request, uint64_t nth)
{
  if (known_request("power_cut_at", request)) {
    state.cuts.push_back({n, request, nth});
  }
  return *this;
}

Sim &Sim::kill_caller(int n, const std::string &request, const std::string &program, int sig)
{
  if (known_request("kill_caller", request)) {
    state.kills.push_back({n, request, program, sig});
  }
  return *this;
}

Sim &Sim::syscall405(long arg, int err, uint64_t nth)
{
  // These answers share one list, told apart by their first string; mount_as folds the file system
  // type into that string.
  state.answers.push_back({"sys405", arg, nth, err});
  return *this;
}

Sim &Sim::mount_fail(uint64_t nth, int err)
{
  state.answers.push_back({"mount", 0, nth, err});
  return *this;
}

Sim &Sim::mount_as(uint64_t nth, const std::string &type)
{
  state.answers.push_back({"mount_as:" + type, 0, nth, 0});
  return *this;
}

Sim &Sim::umount_fail(uint64_t nth, int err)
{
  state.answers.push_back({"umount", 0, nth, err});
  return *this;
}

Sim &Sim::bios()
{
  state.bios = true;
  return *this;
}

Sim &Sim::bios_result(unsigned long request, int err, uint64_t nth)
{
  state.bios = true;
  state.answers.push_back({"yarvbios", static_cast<int64_t>(request), nth, err});
  return *this;
}

Sim &Sim::bios_clock(const std::string &seven_bytes)
{
  state.bios = true;
  state.bios_clock = seven_bytes;
  return *this;
}

Sim &Sim::serial()
{
  state.serial = true;
  if (!serial_) {
    serial_ = std::make_shared<SerialLine>();
  }
  return *this;
}

Sim &Sim::wall_clock(int64_t seconds)
{
  state.wall_clock = seconds;
  return *this;
}

Sim &Sim::journal(const std::string &path)
{
  state.journal = path;
  return *this;
}

Sim &Sim::fast_sleep()
{
  fast_sleep_ = true;
  return *this;
}

void Sim::apply(Device &dev) const
{
  // Copies are taken, so later changes to this Sim do not reach a device it was already applied
  // to.
  State st = state;
  if (st.lock_unit && st.locks.empty()) {
    // One character per lock unit, rounded up, '0' unlocked and '1' locked: 0x800000 / 0x20000
    // gives 64 units. Locks set beforehand are kept as they are.
    st.locks = std::string(st.flash_size / st.lock_unit + (st.flash_size % st.lock_unit != 0), unlocked_ ? '0' : '1');
  }
  std::string bytes = flash;
  std::shared_ptr<SerialLine> line = serial_;
  if (fast_sleep_) {
    dev.file(kFastSleepMarker, "");
  }
  dev.env("YOX_MTDSIM", "1");
  dev.env("LD_PRELOAD", preload_path());
  dev.before_run([st, bytes, line](const std::string &root) {
    std::string why;
    if (!install(root, st, bytes, &why)) {
      // An install failure is thrown, which fails the run.
      throw std::runtime_error("mtdsim: " + why);
    }
    if (!line) {
      return;
    }
    // The slave end is bound over /dev/ttyS1 of the root; the master stays
    // here for the case to read.
    if (line->master >= 0) {
      close(line->master);
    }
    // Each run opens a new terminal, closing the one from an earlier run first.
    line->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *slave = line->master >= 0 && grantpt(line->master) == 0 && unlockpt(line->master) == 0
                            ? ptsname(line->master)
                            : nullptr;
    std::string node = root + "/dev/ttyS1";
    // An empty regular file is created as the target of the bind mount.
    int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
    }
    if (!slave || fd < 0 || mount(slave, node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error(std::string("mtdsim: /dev/ttyS1: ") + strerror(errno));
    }
    // Non-blocking, so serial_output() returns what is buffered rather than waiting for more.
    fcntl(line->master, F_SETFL, O_NONBLOCK);
  });
}

std::string Sim::serial_output() const
{
  std::string out;
  if (!serial_ || serial_->master < 0) {
    return out;
  }
  char buf[4096];
  ssize_t r;
  // Stops at 0 or -1; on a drained non-blocking master that is -1 with EAGAIN.
  while ((r = read(serial_->master, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool Sim::serial_settings(struct termios *out) const
{
  // On the master, the terminal requests reach the slave's settings.
  return serial_ && serial_->master >= 0 && tcgetattr(serial_->master, out) == 0;
}

size_t sleeps_started()
{
  size_t n = 0;
  // log_path("") is the log path with an empty root.
  FILE *f = fopen(log_path("").c_str(), "re");
  if (!f) {
    return 0;
  }
  char line[512];
  bool at_start = true;
  while (fgets(line, sizeof line, f)) {
    if (at_start && strncmp(line, "sleep\tsleep\t", 12) == 0) {
      ++n;
    }
    // Only text after a newline counts as a line start, so the tail of a line longer than 511
    // bytes is never counted.
    at_start = strchr(line, '\n') != nullptr;
  }
  fclose(f);
  return n;
}

Observed observe(const std::string &root)
{
  Observed o;
  std::string text;
  {
    // The block ends the lock before the files are read.
    Model m(root);  // takes the lock, so no process of the run is half-way
    if (!m.ok()) {
      return o;
    }
    m.sync();
    o.state = m.state();
  }
  auto slurp = [](const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f) {
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        s.append(buf, n);
      }
      fclose(f);
    }
    return s;
  };
  o.flash = slurp(flash_path(root));
  std::istringstream in(slurp(log_path(root)));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t at = 0, tab;
    while ((tab = line.find('\t', at)) != std::string::npos) {
      f.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    std::string last = line.substr(at);
    // Lines need at least two fields before a final "= result": "mtd2\tread\t0\t512\t= 512" gives
    // dev mtd2, request read, args 0 and 512, result 512.
    if (f.size() < 2 || last.compare(0, 2, "= ") != 0) {
      continue;
    }
    Op op{f[0], f[1], std::vector<std::string>(f.begin() + 2, f.end()), strtol(last.c_str() + 2, nullptr, 10)};
    o.ops.push_back(op);
    if (op.dev == "sleep" && !op.args.empty()) {
      // For sleeps the first argument is kept as an unsigned count.
      o.sleeps.push_back(static_cast<unsigned>(strtoul(op.args[0].c_str(), nullptr, 10)));
    }
  }
  std::istringstream records(slurp(root + kProgressRecord));
  while (std::getline(records, line)) {
    o.progress.push_back(line);
  }
  // ok stays false only when the model could not be opened.
  o.ok = true;
  return o;
}

std::string Observed::device(int n) const
{
  for (const auto &d : state.devs) {
    if (d.n == n) {
      return flash.substr(d.offset, d.size);
    }
  }
  // An unknown device yields an empty string.
  return "";
}

std::vector<Op> Observed::ops_of(const std::string &dev, const std::string &req) const
{
  std::vector<Op> out;
  for (const auto &op : ops) {
    if (op.dev == dev && (req.empty() || op.req == req)) {
      out.push_back(op);
    }
  }
  return out;
}

const DevState &Observed::dev(int n) const
{
  // A static default stands in for an unknown device, so the caller always gets a reference.
  static const DevState none;
  for (const auto &d : state.devs) {
    if (d.n == n) {
      return d;
    }
  }
  return none;
}

uint64_t Observed::calls(const std::string &dev, const std::string &req) const
{
  // Counters are keyed by the device and the request joined by one space.
  auto it = state.calls.find(dev + " " + req);
  return it == state.calls.end() ? 0 : it->second;
}

bool Observed::locked(uint32_t flash_offset) const
{
  // A lock unit of zero maps every offset to unit 0; offsets past the lock map read as unlocked.
  size_t u = state.lock_unit ? flash_offset / state.lock_unit : 0;
  return u < state.locks.size() && state.locks[u] == '1';
}

std::string preload_path() { return YOX_MTDSIM_PRELOAD; }

}  // namespace mtd
}  // namespace bed
