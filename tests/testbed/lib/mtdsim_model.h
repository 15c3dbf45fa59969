// The simulated flash and its driver: the state that the fixture writes into
// a root, and the operations that the interposer performs on it.
//
// Everything lives in files under <root>/run/mtdsim, so that every process
// of a run (the program under test, its dd and cksum children) sees one
// flash, and the case reads the outcome after the run. The device files
// <root>/dev/mtdN are regular files holding their window's bytes; the flash
// file is the truth and the device files are refreshed from it after every
// change. A device file written behind the interposer's back (a program it
// cannot reach) is merged into the flash, with flash semantics, before the
// next request.
//
// This code is also built into the preloaded library: no gtest, no bed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bed {
namespace mtd {

// Requests of the platform's drivers; the records they carry.
constexpr unsigned long kPartitionModReq = 0x40084D16;
constexpr unsigned long kFisEntryModReq = 0x401C4D17;
constexpr unsigned long kMsysGetInfoReq = 0x80044D1A;
constexpr unsigned long kMsysFormatReq = 0x40044D18;
constexpr unsigned long kMsysPartitionReq = 0x40044D19;
constexpr unsigned long kBiosCommandReq = 0xC0884B01;
constexpr unsigned long kBiosScheduleReq = 0xC1344B13;
constexpr unsigned long kBiosClockReq = 0xC0074B05;
constexpr long kPlatformSyscall = 405;

struct PartitionMod {
  uint32_t offset;  // flash address of the partition's start
  uint32_t size;
};
static_assert(sizeof(PartitionMod) == 8, "MTD_PARTITION_MOD is 8 bytes");

struct FisEntryMod {
  char name[16];
  uint32_t flash_base;
  uint32_t size;
  uint32_t data_length;
};
static_assert(sizeof(FisEntryMod) == 28, "FIS_ENTRY_MOD is 28 bytes");

struct MsysPart {
  uint32_t size;
  uint32_t data_length;
};
static_assert(sizeof(MsysPart[8]) == 64, "MSys partition table is 64 bytes");

constexpr uint32_t kFisEntrySize = 256;
constexpr uint32_t kMsysUnit = 0x4000;

// The MTD information record as the kernel lays it out (32 bytes).
struct InfoRecord {
  uint8_t type;
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};
static_assert(sizeof(InfoRecord) == 32, "mtd_info_user is 32 bytes");

const char *const kStateDir = "/run/mtdsim";
// The progress file keeps only its last record: every write to it is also
// appended here, one record a line. sleep() returns at once while the
// marker exists (each call is logged as "sleep sleep <seconds>").
const char *const kProgressFile = "/tmp/update.progress";
const char *const kProgressRecord = "/run/mtdsim/progress";
const char *const kFastSleepMarker = "/run/mtdsim/fast_sleep";
// pidfd_open answers ENOSYS while this marker exists, as a kernel before
// 5.3 does.
const char *const kNoPidfdMarker = "/run/mtdsim/no_pidfd";

struct DevState {
  int n = 0;
  uint32_t offset = 0, size = 0, erasesize = 0;
  uint32_t data_length = 0;  // what the MSys driver reports
  bool present = true;       // a device file exists
  uint64_t erased = 0, written = 0, read = 0;
  uint64_t writes = 0;  // write calls, for the corrupted k-th write
};

// The requests that the model counts, under the names that faults, power
// cuts and kills give them.
inline constexpr const char *kRequestNames[] = {
    "MEMGETINFO", "MEMERASE", "MEMLOCK", "MEMUNLOCK", "MTD_PARTITION_MOD", "FIS_ENTRY_MOD",
    "MSYS_GET_INFO", "MSYS_FORMAT", "MSYS_PARTITION", "write", "read"};
bool is_request_name(const std::string &name);

struct Fault { int dev; std::string req; uint64_t nth; int err; };
struct Cut { int dev; std::string req; uint64_t nth; };  // the power goes off at that request
struct Kill { int dev; std::string req; std::string program; int sig; };  // that program dies there
struct Corrupt { int dev; uint64_t kth; };
struct Stuck { uint32_t offset; int bit; int value; };
struct Answer { std::string what; int64_t arg; uint64_t nth; int err; };  // nth 0: every call

struct State {
  uint32_t base = 0, flash_size = 0, erasesize = 0;
  uint32_t lock_unit = 0;
  std::string locks;  // '1' locked, '0' unlocked, one per lock unit of the flash
  std::vector<DevState> devs;
  std::vector<Fault> faults;
  std::vector<Cut> cuts;
  std::vector<Kill> kills;
  std::vector<Corrupt> corrupt;
  std::vector<Stuck> stuck;
  int64_t cut_after = -1;      // power cut after that many bytes written
  uint64_t flash_written = 0;  // bytes written to the flash in all
  bool power_off = false;
  uint32_t msys_units = 0;  // 0: no MSys driver
  bool bios = false, serial = false;
  std::string bios_clock;                 // what the clock request reads (7 bytes)
  int64_t wall_clock = -1;                // the system clock stands at that second; -1: the real one
  std::vector<Answer> answers;            // syscall 405, mount, umount, yarvbios results
  std::map<std::string, uint64_t> calls;  // "dev req" -> calls so far
  // The flash's history, written through to this file or block device of
  // the root ("" none): its next record's offset and number.
  std::string journal;
  uint64_t journal_at = 0, journal_seq = 0;

  DevState *dev(int n);
  std::string dev_path(int n) const;  // "/dev/mtdN"
  std::string to_text() const;
  bool from_text(const std::string &text);
};

// Where a root keeps the simulator's files.
std::string state_path(const std::string &root);
std::string flash_path(const std::string &root);
std::string log_path(const std::string &root);

// The journal: each request that changes the flash leaves one record,
// durable before the request returns, so that a disk whose writes are
// logged holds the flash's history in order with every other write. The
// record's header goes last and checks its payload, so that a record cut
// short by the power does not count: a request took effect or it did not.
// Applies the whole records of journal, in order, to flash (the flash as
// the run began); the number applied.
size_t journal_replay(const std::string &journal, std::string *flash);

// The set-up that the fixture builder writes into a root (parent side).
bool install(const std::string &root, const State &st, const std::string &flash, std::string *why);

// One request's worth of work on the state of a root, under its lock.
class Model {
 public:
  explicit Model(const std::string &root);
  ~Model();
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  bool ok() const { return ok_; }
  void finish();  // saves the state and gives the lock back (also on destruction)
  void sync() { absorb(); }  // device files written behind our back go into the flash
  State &state() { return st_; }
  // The device whose file is that inode, or -1. Fixed widths: the
  // interposer is built with other file-offset settings than this file.
  int device_of(uint64_t dev, uint64_t ino) const;
  bool is_bios(uint64_t dev, uint64_t ino) const;

  // Each returns 0 or -errno and logs the request. A fault scripted for
  // the call answers first.
  int get_info(int d, InfoRecord *out);
  int erase(int d, uint32_t start, uint32_t len);
  int lock(int d, uint32_t start, uint32_t len, bool lock);
  int partition_mod(int d, const PartitionMod &m);
  int fis_entry_mod(int d, const FisEntryMod &m);
  int msys_get_info(int d, MsysPart out[8]);
  int msys_format(int d, uint32_t units);
  int msys_partition(int d, const uint32_t blocks[8]);
  // A write at off of n bytes: the count written or -errno. *cut is set
  // when the power went off during it (the bytes before the cut are in).
  long write(int d, uint64_t off, const void *buf, size_t n, bool *cut);
  // Fault and counters; n or -errno. *soft_errno: what errno must read
  // after a read that succeeds (0: as the read left it).
  long note_read(int d, uint64_t off, size_t n, int *soft_errno = nullptr);
  // syscall 405, mount, umount, yarvbios: the scripted answer (0 or an
  // errno) for this call, counted and logged with the detail given.
  int answer(const std::string &what, int64_t arg, const std::string &detail);
  // The file-system type that the mount call just answered is made with
  // instead of its own (Sim::mount_as), or "".
  std::string mount_as() const;

  void log(const std::string &dev, const std::string &req, const std::vector<std::string> &args, long result);

  // The signal that the last request's caller is to die of, or 0.
  int kill_signal() const { return kill_signal_; }

 private:
  int fault(int d, const std::string &req);
  bool locked(uint32_t flash_off, uint32_t len) const;
  // The bytes at flash_off..+len, made a bounded chunk at a time: fill
  // writes the chunk at offset `at` of the range into buf, given what the
  // flash holds there (old), then commit stores it.
  using Chunk = std::function<void(char *buf, const char *old, uint64_t at, size_t n)>;
  void program(uint32_t flash_off, uint64_t len, const Chunk &fill);
  void commit(uint32_t flash_off, char *bytes, size_t n);  // stuck bits, then flash and device files
  std::string flash_read(uint32_t flash_off, uint32_t len) const;
  void refresh(const DevState &d);  // the whole device file from the flash
  void absorb();                    // device files written behind our back
  void journal_piece(uint32_t flash_off, const char *bytes, size_t n);
  void journal_close();  // the request's record made durable
  std::string root_;
  int lock_fd_ = -1, flash_fd_ = -1, journal_fd_ = -1;
  uint64_t journal_len_ = 0, journal_sum_ = 0;
  bool ok_ = false, dirty_ = false;
  int kill_signal_ = 0;
  State st_;
};

std::string hex(uint64_t v);  // "0x1f"

}  // namespace mtd
}  // namespace bed
