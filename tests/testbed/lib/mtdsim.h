// The simulated flash, kernel and controller of the device, for cases that
// run in the sandbox.
//
// A case builds a flash in code (layout, FIS directory, contents, faults),
// applies it to a bed::Device, runs, and reads back what happened:
//
//   bed::mtd::Sim sim = bed::mtd::Sim::redboot();   // six partitions, FIS on mtd5
//   sim.put_dev(1, kernel).fail(1, "MEMERASE", 2, EIO);
//   bed::Device dev;
//   sim.apply(dev);
//   bed::Run r = bed::exec(dev, {...});
//   bed::mtd::Observed o = bed::mtd::observe(r.root);
//   EXPECT_EQ(o.device(1), expected);
//
// The requests are answered by an interposer: preloaded into every program
// that the run starts (LD_PRELOAD, set by apply), and linked into a test
// program through the target yox_mtdsim_interpose, so that code run by
// bed::run in that program is answered too. It acts only where the
// simulator's state exists in the process's root, and the variable
// YOX_MTDSIM is set: everywhere else it forwards every call. Reads and
// writes of files outside /dev pass without the model.
//
// With YOX_BED_USAGE naming a file, every program that loads the
// interposer appends a line there as it exits (pid, parent, name, start
// and end on the monotonic clock, its own CPU and that of the children it
// waited for, its peak RSS in KiB): how a measurement reads a program's
// own share. Programs that end through _exit or a signal, and those
// started with an environment of their own, leave none.
#pragma once

#include "mtdsim_model.h"
#include "testbed.h"

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bed {
namespace mtd {

// The RedBoot models' flash address (Sim::redboot()).
inline constexpr uint32_t kRedbootFlashBase = 0xF8000000u;

struct FisEntry {
  std::string name;  // at most 15 characters
  uint32_t flash_base = 0, size = 0, data_length = 0;
  uint32_t mem_base = 0, entry_point = 0;
};
// A FIS directory as the flash holds it: 256-byte entries and the 0xFF
// terminator entry.
std::string fis_directory(const std::vector<FisEntry> &entries);
FisEntry fis_entry_at(const std::string &bytes, size_t index);  // entry of a directory image
// The entry of that name in a directory image; an empty one when none.
FisEntry fis_entry_named(const std::string &bytes, const std::string &name);
// Whether two entries place the same image at the same flash range.
bool fis_same_place(const FisEntry &a, const FisEntry &b);

struct SerialLine;  // the other side of /dev/ttyS1

class Sim {
 public:
  // A flash of that size at that base address, erased, erase block size
  // for every device that names none.
  Sim(uint32_t base, uint32_t size, uint32_t erasesize);
  // The device layout of the RedBoot models, its FIS directory on mtd5
  // (entries in device order, data lengths 0): base 0xF8000000, 8 MiB,
  // 128 KiB blocks; RedBoot 0x40000, zImage 0x200000, rd.gz 0x560000,
  // vendor, RedBoot Config and FIS Directory 0x20000 each.
  static Sim redboot();
  // The MSys flash: 967 units of 16 KiB, /dev/mtd0 to mtd7 with the unit
  // counts given (none: 1, 1, 192, 320, 448, 1, 1, 1), all answering the
  // MSys requests, unlocked. A partition takes a write as written (the
  // driver erases behind it); a write past its end fails with ENOSPC.
  static Sim msys(std::vector<uint32_t> units = {});

  // /dev/mtdN as the window {offset, size} of the flash (offsets from the
  // flash's start). missing: no device file (open fails).
  Sim &device(int n, uint32_t offset, uint32_t size, uint32_t erasesize = 0);
  Sim &missing(int n);
  Sim &put(uint32_t flash_offset, const std::string &bytes);
  Sim &put_dev(int n, const std::string &bytes, uint32_t at = 0);
  Sim &fis(int n, const std::vector<FisEntry> &entries);  // a directory at the start of device n
  Sim &data_length(int n, uint32_t len);                    // as the MSys driver reports it
  Sim &unlocked();  // devices start locked unless the case says so

  // Faults. request: one of kRequestNames ("MEMERASE", "write"...); any
  // other name fails the case. nth is 1-based, per device.
  Sim &fail(int n, const std::string &request, uint64_t nth, int err);
  // The nth read() of device n returns its bytes, yet leaves errno at err.
  Sim &read_sets_errno(int n, uint64_t nth, int err);
  Sim &corrupt_write(int n, uint64_t kth);  // the k-th write() to device n stores a flipped bit
  Sim &stuck_bit(uint32_t flash_offset, int bit, int value);  // no erase or write changes it
  Sim &power_cut(uint64_t after_bytes);  // the run is killed when that many bytes were written
  // The power goes off as device n receives its nth request of that kind
  // (the names of fail()): the request never takes effect, the run is killed.
  Sim &power_cut_at(int n, const std::string &request, uint64_t nth);
  // Every such request on device n from the program of that name ("dd", as
  // /proc/self/comm gives it) kills that process alone with sig; the
  // request never takes effect. Host programs that a cross build's program
  // starts do not load the interposer: there they are not killed.
  Sim &kill_caller(int n, const std::string &request, const std::string &program, int sig);

  // The platform system call 405: its answer (0 or an errno) for the
  // argument, on every call or on the nth only. 0 by default.
  Sim &syscall405(long arg, int err, uint64_t nth = 0);
  // mount(2), umount(2)/umount2(2): the nth call fails with err (others
  // are made for real).
  Sim &mount_fail(uint64_t nth, int err);
  Sim &umount_fail(uint64_t nth, int err);
  // The nth mount(2) call is made for real with that file-system type
  // instead of its own: a kernel without vfat answers a vfat mount.
  Sim &mount_as(uint64_t nth, const std::string &type);
  // /dev/yarvbios: the request's answer (0 or an errno), on every call or
  // on the nth; the bytes that the clock request reads.
  Sim &bios();
  Sim &bios_result(unsigned long request, int err, uint64_t nth = 0);
  Sim &bios_clock(const std::string &seven_bytes);
  // /dev/ttyS1 as a pseudo-terminal; the case reads its other side.
  Sim &serial();
  // The system clock stands still at that second since the epoch: time(),
  // gettimeofday() and clock_gettime() of the real-time clocks answer it.
  Sim &wall_clock(int64_t seconds);
  // sleep() returns at once (every call is still recorded: Observed::sleeps).
  Sim &fast_sleep();
  // Every request that changes the flash also writes one record through
  // to that file or block device of the root (journal_replay gives the
  // flash back from the records that are whole); a failed write of it is
  // logged as a "journal" request.
  Sim &journal(const std::string &path);

  void apply(Device &dev) const;

  // The other side of /dev/ttyS1, after the run: what was written, and the
  // line settings that the program left.
  std::string serial_output() const;
  bool serial_settings(struct termios *out) const;

  State state;
  std::string flash;

 private:
  bool unlocked_ = false;
  bool fast_sleep_ = false;
  std::shared_ptr<SerialLine> serial_;
};

struct Op {
  std::string dev;  // "mtd1", "sys405", "mount", "umount", "yarvbios", "file", "journal"
  // "file" requests: "fsync"/"fdatasync" {path}, "rename" {from, to, mode of from}
  std::string req;  // "MEMERASE", "write"...; the argument for the answered calls
  std::vector<std::string> args;  // "0x20000", names as they were
  long result;                    // 0, a count, or -errno
};

struct Observed {
  bool ok = false;
  State state;        // windows, counters, locks, power
  std::string flash;  // the final flash
  std::vector<Op> ops;
  // Every record written to /tmp/update.progress, in order ("P:10"), and
  // the seconds of every sleep() call.
  std::vector<std::string> progress;
  std::vector<unsigned> sleeps;

  std::string device(int n) const;  // the window's bytes, from the flash
  std::vector<Op> ops_of(const std::string &dev, const std::string &req) const;
  const DevState &dev(int n) const;
  uint64_t calls(const std::string &dev, const std::string &req) const;
  bool locked(uint32_t flash_offset) const;
};
Observed observe(const std::string &root);
// Inside a case: the sleep() calls made so far by every process of the run
// (each is counted as it starts).
size_t sleeps_started();

// The preloaded library's path.
std::string preload_path();

}  // namespace mtd
}  // namespace bed
