/*
 * Keeps the simulated flash's state in files under the root's state directory and answers device
 * requests against them. install writes the flash image, one window file per present device, an
 * empty log, the lock file and the State as text. A Model holds an exclusive flock on the lock
 * file for its lifetime, parses that text and opens the flash image. Most request methods first
 * absorb direct writes to the device files, pass through fault(), change the flash through
 * program() and commit(), and append a log line. finish closes the journal record, saves the State
 * and drops the lock; journal_replay rebuilds a flash from the records that are whole.
 */
#include "mtdsim_model.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace bed {
namespace mtd {

namespace {

// The modification time that a device file has right after the simulator
// wrote it: any other writer gives it the present time instead.
constexpr time_t kSyncedMtime = 1;

// The most that one request holds in memory at a time: the caller's own
// peak memory must not grow with the length it erases or writes.
constexpr uint32_t kChunk = 64 * 1024;

// Fill callback for program() that ignores the old bytes and yields 0xFF, the erased state; erase
// and msys_format pass it.
void erased(char *buf, const char *, uint64_t, size_t n) { memset(buf, 0xFF, n); }

// A journal record: a header sector, then the pieces (offset, length,
// kind, and the bytes unless the piece is erased), padded to a sector.
constexpr uint64_t kJournalMagic = 0x316c6e726a786f79ULL;  // "yoxjrnl1"
// The header fills one sector at the start of each record, and the payload is padded to whole
// sectors, so every record starts on a sector boundary.
constexpr uint64_t kJournalSector = 512;
// A piece head is three uint32 values; an erased piece stores no bytes after its head, a bytes
// piece stores exactly its length.
constexpr uint32_t kPieceBytes = 0, kPieceErased = 1;
// seq must equal the record's index for replay to accept it; len counts payload bytes without
// padding; sum is the hash of those len bytes.
struct JournalHeader {
  uint64_t magic, seq, len, sum;
};

// One FNV-1a step per byte (XOR, then multiply by the 64-bit FNV prime). Passing the previous
// result as h continues the hash, so a payload written in several pieces hashes the same as one
// buffer.
uint64_t fnv(uint64_t h, const char *p, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
  }
  return h;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// Loops because pwrite may write fewer bytes than asked; a zero or negative return stops it with
// false, leaving errno as pwrite set it for the caller's message.
bool write_all(int fd, const char *p, size_t n, off_t at)
{
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Stops at end of file or on error and returns how many bytes arrived; callers pad the rest
// themselves (program with 0xFF).
size_t read_into(int fd, char *out, size_t n, off_t at)
{
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out + got, n - got, at + static_cast<off_t>(got));
    if (r <= 0) {
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

// The result is shrunk to what was read, so it is shorter than n past the end of the file.
std::string read_at(int fd, off_t at, size_t n)
{
  std::string out(n, '\0');
  out.resize(read_into(fd, &out[0], n, at));
  return out;
}

// Sets access and modification time to kSyncedMtime. absorb skips any device file with that mtime,
// so every simulator write to a device file has to end here, or absorb would take the simulator's
// own bytes for a program's write. The futimens result is not checked.
void mark_synced(int fd)
{
  struct timespec ts[2] = {{kSyncedMtime, 0}, {kSyncedMtime, 0}};
  futimens(fd, ts);
}

// Reads as many bytes as fstat reports; it still returns true if fewer arrive.
bool whole_file(const std::string &path, std::string *out)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    *out = read_at(fd, 0, static_cast<size_t>(st.st_size));
  }
  close(fd);
  return ok;
}

// The calling program's name, as the kernel keeps it ("dd").
std::string program_name()
{
  // Without /proc the name is empty and matches no kill entry unless one names the empty program.
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string name = read_at(fd, 0, 64);  // proc files report no size
  close(fd);
  // The kernel ends the name with a newline.
  return name.substr(0, name.find('\n'));
}

}  // namespace

// Lowercase hex with a 0x prefix, e.g. 131072 gives "0x20000"; the log arguments use it.
std::string hex(uint64_t v)
{
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string state_path(const std::string &root) { return root + kStateDir + "/state"; }
std::string flash_path(const std::string &root) { return root + kStateDir + "/flash"; }
std::string log_path(const std::string &root) { return root + kStateDir + "/log"; }

// Linear search by device number, not by position in devs; nullptr when no device has that number,
// which msys_get_info and msys_partition treat as absent.
DevState *State::dev(int n)
{
  for (auto &d : devs) {
    if (d.n == n) {
      return &d;
    }
  }
  return nullptr;
}

std::string State::dev_path(int n) const { return "/dev/mtd" + std::to_string(n); }

// One line per item, keyword first and fields separated by spaces, in the form from_text reads
// back. Empty locks are written as "-" because >> cannot read an empty word. The bios clock is
// written as its length in hex, then each byte as a decimal number, so bytes such as spaces or
// zeros survive. The journal path goes last on its line so it may hold spaces.
std::string State::to_text() const
{
  std::ostringstream o;
  o << "flash " << base << ' ' << flash_size << ' ' << erasesize << ' ' << lock_unit << '\n';
  o << "locks " << (locks.empty() ? "-" : locks) << '\n';
  for (const auto &d : devs) {
    o << "dev " << d.n << ' ' << d.offset << ' ' << d.size << ' ' << d.erasesize << ' ' << d.data_length << ' '
      << d.present << ' ' << d.erased << ' ' << d.written << ' ' << d.read << ' ' << d.writes << '\n';
  }
  for (const auto &f : faults) {
    o << "fault " << f.dev << ' ' << f.req << ' ' << f.nth << ' ' << f.err << '\n';
  }
  for (const auto &c : cuts) {
    o << "cut " << c.dev << ' ' << c.req << ' ' << c.nth << '\n';
  }
  for (const auto &k : kills) {
    o << "kill " << k.dev << ' ' << k.req << ' ' << k.program << ' ' << k.sig << '\n';
  }
  for (const auto &c : corrupt) {
    o << "corrupt " << c.dev << ' ' << c.kth << '\n';
  }
  for (const auto &s : stuck) {
    o << "stuck " << s.offset << ' ' << s.bit << ' ' << s.value << '\n';
  }
  for (const auto &a : answers) {
    o << "answer " << a.what << ' ' << a.arg << ' ' << a.nth << ' ' << a.err << '\n';
  }
  for (const auto &c : calls) {
    o << "calls " << c.first << ' ' << c.second << '\n';
  }
  o << "power " << cut_after << ' ' << flash_written << ' ' << power_off << '\n';
  o << "msys " << msys_units << '\n';
  o << "bios " << bios << ' ' << hex(bios_clock.size());
  for (unsigned char c : bios_clock) {
    o << ' ' << static_cast<unsigned>(c);
  }
  o << '\n' << "serial " << serial << '\n';
  o << "clock " << wall_clock << '\n';
  if (!journal.empty()) {
    o << "journal " << journal_at << ' ' << journal_seq << ' ' << journal << '\n';
  }
  return o.str();
}

// Resets to defaults first, so lines absent from the text leave default values; unknown keywords
// are ignored. Call counts are keyed "dev req", joined again from the two words.
bool State::from_text(const std::string &text)
{
  *this = State();
  std::istringstream in(text);
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key == "flash") {
      l >> base >> flash_size >> erasesize >> lock_unit;
      // Only the flash line decides success: a text without a whole flash line is rejected even if
      // the other lines parsed.
      seen = !l.fail();
    } else if (key == "locks") {
      l >> locks;
      if (locks == "-") {
        locks.clear();
      }
    } else if (key == "dev") {
      DevState d;
      l >> d.n >> d.offset >> d.size >> d.erasesize >> d.data_length >> d.present >> d.erased >> d.written >>
          d.read >> d.writes;
      devs.push_back(d);
    } else if (key == "fault") {
      Fault f{};
      l >> f.dev >> f.req >> f.nth >> f.err;
      faults.push_back(f);
    } else if (key == "cut") {
      Cut c{};
      l >> c.dev >> c.req >> c.nth;
      cuts.push_back(c);
    } else if (key == "kill") {
      Kill k{};
      l >> k.dev >> k.req >> k.program >> k.sig;
      kills.push_back(k);
    } else if (key == "corrupt") {
      Corrupt c{};
      l >> c.dev >> c.kth;
      corrupt.push_back(c);
    } else if (key == "stuck") {
      Stuck s{};
      l >> s.offset >> s.bit >> s.value;
      stuck.push_back(s);
    } else if (key == "answer") {
      Answer a{};
      l >> a.what >> a.arg >> a.nth >> a.err;
      answers.push_back(a);
    } else if (key == "calls") {
      std::string d, r;
      uint64_t n = 0;
      l >> d >> r >> n;
      calls[d + " " + r] = n;
    } else if (key == "power") {
      l >> cut_after >> flash_written >> power_off;
    } else if (key == "msys") {
      l >> msys_units;
    } else if (key == "bios") {
      // The hex length is read and dropped; the bytes come from the decimal values that follow
      // until the line ends.
      std::string n;
      l >> bios >> n;
      unsigned v;
      while (l >> v) {
        bios_clock.push_back(static_cast<char>(v));
      }
    } else if (key == "serial") {
      l >> serial;
    } else if (key == "clock") {
      l >> wall_clock;
    } else if (key == "journal") {
      l >> journal_at >> journal_seq;
      // Skips the single space before the path, which getline then takes whole, spaces included.
      l.get();
      std::getline(l, journal);
    }
  }
  return seen;
}

// Creates the run and state directories, then writes the window of each present device,
// /dev/yarvbios when asked, the flash image, an empty log, the lock file and the State text, each
// marked synced so the first absorb takes none of them for a program's write. Stops at the first
// failed file and puts the path and strerror in why when given.
bool install(const std::string &root, const State &st, const std::string &flash, std::string *why)
{
  auto put = [&](const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, content.data(), content.size(), 0);
    if (ok) {
      mark_synced(fd);
    }
    if (fd >= 0) {
      close(fd);
    }
    if (!ok && why) {
      *why = path + ": " + strerror(errno);
    }
    return ok;
  };
  std::string run = root + "/run", dir = root + kStateDir;
  // The results of making run and /dev are not checked; only a failure other than EEXIST on the
  // state directory stops the install.
  mkdir(run.c_str(), 0755);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    if (why) {
      *why = dir + ": " + strerror(errno);
    }
    return false;
  }
  mkdir((root + "/dev").c_str(), 0755);
  for (const auto &d : st.devs) {
    if (d.present && !put(root + st.dev_path(d.n), flash.substr(d.offset, d.size))) {
      return false;
    }
  }
  if (st.bios && !put(root + "/dev/yarvbios", "")) {
    return false;
  }
  // The && chain stops at the first file that fails, so the State text is written only after every
  // other file exists.
  return put(flash_path(root), flash) && put(log_path(root), "") && put(root + kStateDir + "/lock", "") &&
         put(state_path(root), st.to_text());
}

// ok_ becomes true only when the lock is held, the State text parsed and the flash image opened;
// otherwise every field keeps its initial value. The exclusive flock serialises all processes of
// the run that build a Model until finish closes the lock file.
Model::Model(const std::string &root) : root_(root)
{
  lock_fd_ = open((root + kStateDir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) {
    return;
  }
  std::string text;
  if (!whole_file(state_path(root), &text) || !st_.from_text(text)) {
    return;
  }
  flash_fd_ = open(flash_path(root).c_str(), O_RDWR | O_CLOEXEC);
  ok_ = flash_fd_ >= 0;
}

Model::~Model() { finish(); }

// Can be called more than once: ok_ is false afterwards. The journal header is written before the
// State is saved so the advanced journal_at and journal_seq are stored. The State goes through a
// .new file and rename, so a process killed mid-write leaves the old text whole. The lock is
// released last, after the new State is in place, so the next Model reads it.
void Model::finish()
{
  if (ok_) {
    journal_close();
  }
  if (ok_ && dirty_) {
    dirty_ = false;
    std::string text = st_.to_text();
    std::string tmp = state_path(root_) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      bool ok = write_all(fd, text.data(), text.size(), 0);
      close(fd);
      if (ok) {
        rename(tmp.c_str(), state_path(root_).c_str());
      }
    }
  }
  if (flash_fd_ >= 0) {
    close(flash_fd_);
    flash_fd_ = -1;
  }
  if (journal_fd_ >= 0) {
    close(journal_fd_);
    journal_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);  // the lock goes with it
    lock_fd_ = -1;
  }
  ok_ = false;
}

// Identifies an opened file by comparing device and inode with each present device file in the
// root; -1 when none matches. It stats the files on every call.
int Model::device_of(uint64_t dev, uint64_t ino) const
{
  for (const auto &d : st_.devs) {
    struct stat s;
    if (d.present && stat((root_ + st_.dev_path(d.n)).c_str(), &s) == 0 && s.st_dev == dev && s.st_ino == ino) {
      return d.n;
    }
  }
  return -1;
}

bool Model::is_bios(uint64_t dev, uint64_t ino) const
{
  struct stat s;
  return st_.bios && stat((root_ + "/dev/yarvbios").c_str(), &s) == 0 && s.st_dev == dev && s.st_ino == ino;
}

// One tab-separated line per request, "dev, req, args, = result"; the file is opened for append on
// every call and the write's result is ignored.
void Model::log(const std::string &dev, const std::string &req, const std::vector<std::string> &args, long result)
{
  std::string line = dev + "\t" + req;
  for (const auto &a : args) {
    line += "\t" + a;
  }
  line += "\t= " + std::to_string(result) + "\n";
  int fd = open(log_path(root_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    close(fd);
  }
}

bool is_request_name(const std::string &name)
{
  for (const char *known : kRequestNames) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

// Counts every request under "mtdN req" before any check, so nth counts attempts, failed ones and
// those after power off included. The checks run in order: power already off, power cut, kill,
// fault; the first that matches decides. E.g. a fault {1, "MEMERASE", 2, EIO}: the first erase on
// mtd1 counts 1 and gets 0, the second counts 2 and gets -EIO.
int Model::fault(int d, const std::string &req)
{
  if (!is_request_name(req)) {
    abort();  // a request that no fault could name
  }
  dirty_ = true;
  uint64_t n = ++st_.calls["mtd" + std::to_string(d) + " " + req];
  if (st_.power_off) {
    return -EIO;  // nothing reaches a flash without power
  }
  for (const auto &c : st_.cuts) {
    if (c.dev == d && c.req == req && c.nth == n) {
      st_.power_off = true;  // as the request starts: it never takes effect
      return -EIO;
    }
  }
  if (!st_.kills.empty()) {
    const std::string comm = program_name();
    for (const auto &k : st_.kills) {
      // Kill entries carry no nth: every matching request from that program sets kill_signal_.
      if (k.dev == d && k.req == req && k.program == comm) {
        kill_signal_ = k.sig;
        return -EIO;  // what a caller that survives its signal sees
      }
    }
  }
  for (const auto &f : st_.faults) {
    if (f.dev == d && f.req == req && f.nth == n) {
      return -f.err;
    }
  }
  return 0;
}

// True when any lock unit overlapping [flash_off, flash_off + len) is '1'; units past the end of
// locks count as unlocked, and lock_unit 0 disables locking. E.g. lock_unit 0x20000, offset
// 0x1F000, len 0x2000: units 0 and 1 are checked, unit 2 starts at 0x40000 and is not.
bool Model::locked(uint32_t flash_off, uint32_t len) const
{
  if (st_.lock_unit == 0 || len == 0) {
    return false;
  }
  for (uint64_t u = flash_off / st_.lock_unit; u * st_.lock_unit < uint64_t(flash_off) + len; ++u) {
    if (u < st_.locks.size() && st_.locks[u] == '1') {
      return true;
    }
  }
  return false;
}

// Shorter than len past the end of the flash image.
std::string Model::flash_read(uint32_t flash_off, uint32_t len) const
{
  return read_at(flash_fd_, flash_off, len);
}

// Works in chunks of at most 64 KiB: reads the chunk's current bytes, lets fill compute the new
// bytes from them, then commits. fill receives the chunk's offset within the range and its length;
// e.g. len 0x30000 gives chunks at 0, 0x10000 and 0x20000. len 0 runs no chunk.
void Model::program(uint32_t flash_off, uint64_t len, const Chunk &fill)
{
  // Allocated once: freed chunks that a sanitizer keeps aside would count.
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(len, kChunk));
  std::string buf(cap, '\0'), old(cap, '\xff');
  for (uint64_t at = 0; at < len; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, len - at));
    const size_t got = read_into(flash_fd_, &old[0], n, static_cast<off_t>(flash_off + at));
    // Bytes past the end of the flash image count as erased.
    memset(&old[got], 0xFF, n - got);
    fill(&buf[0], old.data(), at, n);
    commit(static_cast<uint32_t>(flash_off + at), &buf[0], n);
  }
}

// Stuck bits are forced first, so neither the flash, the journal nor any device file sees a stuck
// bit change. The bytes then go to the flash, to the journal, and to each present device whose
// window overlaps them, at the position relative to that window: a window at 0x40000 and a commit
// at 0x50000 write its file at 0x10000.
void Model::commit(uint32_t flash_off, char *bytes, size_t n)
{
  for (const auto &s : st_.stuck) {
    if (s.offset >= flash_off && s.offset - flash_off < n) {
      char &c = bytes[s.offset - flash_off];
      // Forces bit number bit of that byte to value, whatever the write or erase asked.
      c = static_cast<char>(s.value ? (c | (1 << s.bit)) : (c & ~(1 << s.bit)));
    }
  }
  write_all(flash_fd_, bytes, n, flash_off);
  journal_piece(flash_off, bytes, n);
  uint64_t end = uint64_t(flash_off) + n;
  for (const auto &d : st_.devs) {
    uint64_t lo = std::max<uint64_t>(flash_off, d.offset), hi = std::min<uint64_t>(end, uint64_t(d.offset) + d.size);
    if (!d.present || lo >= hi) {
      continue;
    }
    int fd = open((root_ + st_.dev_path(d.n)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      write_all(fd, bytes + (lo - flash_off), hi - lo, static_cast<off_t>(lo - d.offset));
      mark_synced(fd);
      close(fd);
    }
  }
}

// Appends one piece to the current record's payload, which starts one sector after journal_at;
// journal_len_ is the payload written so far. A run that is all 0xFF is stored as an erased piece
// without bytes. The hash starts over from the basis on the first piece of a record. The file is
// opened on first use, relative to the root, and is not truncated, so earlier records stay.
void Model::journal_piece(uint32_t flash_off, const char *bytes, size_t n)
{
  if (st_.journal.empty()) {
    return;
  }
  if (journal_fd_ < 0) {
    journal_fd_ = open((root_ + st_.journal).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
  size_t i = 0;
  while (i < n && bytes[i] == '\xff') {
    ++i;
  }
  const uint32_t head[3] = {flash_off, static_cast<uint32_t>(n), i == n ? kPieceErased : kPieceBytes};
  const off_t at = static_cast<off_t>(st_.journal_at + kJournalSector + journal_len_);
  bool ok = journal_fd_ >= 0 && write_all(journal_fd_, reinterpret_cast<const char *>(head), sizeof(head), at);
  journal_sum_ = fnv(journal_len_ ? journal_sum_ : kFnvBasis, reinterpret_cast<const char *>(head), sizeof(head));
  journal_len_ += sizeof(head);
  if (i != n) {
    ok = ok && write_all(journal_fd_, bytes, n, at + static_cast<off_t>(sizeof(head)));
    journal_sum_ = fnv(journal_sum_, bytes, n);
    journal_len_ += n;
  }
  if (!ok) {
    log("journal", "write", {st_.journal}, -(errno ? errno : EIO));
  }
}

// Writes at most one record per Model lifetime: the payload is flushed with fdatasync before the
// header is written and flushed again, so a header on disk implies its payload is there.
// journal_at then advances by the header sector plus the payload rounded up to a sector: 700
// payload bytes move it by 512 + 1024 = 1536.
void Model::journal_close()
{
  if (journal_len_ == 0) {
    return;
  }
  // The payload first, then the header that vouches for it.
  JournalHeader h = {kJournalMagic, st_.journal_seq, journal_len_, journal_sum_};
  char sector[kJournalSector] = {};
  memcpy(sector, &h, sizeof(h));
  const bool ok = journal_fd_ >= 0 && fdatasync(journal_fd_) == 0 &&
                  write_all(journal_fd_, sector, sizeof(sector), static_cast<off_t>(st_.journal_at)) &&
                  fdatasync(journal_fd_) == 0;
  if (!ok) {
    log("journal", "write", {st_.journal}, -(errno ? errno : EIO));
  }
  st_.journal_at += kJournalSector + (journal_len_ + kJournalSector - 1) / kJournalSector * kJournalSector;
  ++st_.journal_seq;
  journal_len_ = 0;
  dirty_ = true;
}

// Applies records from the start of the journal and stops at the first one with a wrong magic, a
// seq other than its index, a length past the end of the file, or a hash that disagrees. Returns
// the number of records applied. Pieces that reach past the flash, or whose bytes run past the
// payload, are skipped.
size_t journal_replay(const std::string &journal, std::string *flash)
{
  size_t records = 0;
  for (uint64_t at = 0; at + kJournalSector <= journal.size(); ++records) {
    JournalHeader h;
    memcpy(&h, journal.data() + at, sizeof(h));
    const uint64_t body = at + kJournalSector;
    if (h.magic != kJournalMagic || h.seq != records || h.len > journal.size() - body ||
        fnv(kFnvBasis, journal.data() + body, h.len) != h.sum) {
      break;
    }
    // 12 is the size of a piece head, three uint32 values.
    for (uint64_t p = body; p + 12 <= body + h.len;) {
      uint32_t head[3];
      memcpy(head, journal.data() + p, sizeof(head));
      p += sizeof(head);
      const bool fErased = head[2] == kPieceErased;
      if (uint64_t(head[0]) + head[1] <= flash->size() && (fErased || p + head[1] <= body + h.len)) {
        if (fErased) {
          memset(&(*flash)[head[0]], 0xFF, head[1]);
        } else {
          memcpy(&(*flash)[head[0]], journal.data() + p, head[1]);
        }
      }
      p += fErased ? 0 : head[1];
    }
    at = body + (h.len + kJournalSector - 1) / kJournalSector * kJournalSector;
  }
  return records;
}

// Rewrites a device file from its window of the flash, after a window moved or resized or a direct
// write was taken in: it truncates the file to the window size, copies in 64 KiB chunks, stops
// when the flash yields nothing, and marks the file synced.
void Model::refresh(const DevState &d)
{
  if (!d.present) {
    return;
  }
  int fd = open((root_ + st_.dev_path(d.n)).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (ftruncate(fd, d.size) == 0) {
      std::string bytes(std::min(kChunk, d.size), '\0');
      for (uint32_t at = 0; at < d.size; at += kChunk) {
        const size_t n = read_into(flash_fd_, &bytes[0], std::min(kChunk, d.size - at), d.offset + at);
        if (n == 0 || !write_all(fd, bytes.data(), n, at)) {
          break;
        }
      }
    }
    mark_synced(fd);
    close(fd);
  }
}

// A present device file whose mtime is not kSyncedMtime was written by something other than the
// simulator. Its bytes, up to the window size, are programmed at the window's start: as NOR bits
// (old AND new) unless the flash is MSys, and locked bytes keep their old value; e.g. old 0xF0
// with file byte 0x3C gives 0x30. The file is then refreshed from the flash, so with the power off
// the write is dropped.
void Model::absorb()
{
  for (auto &d : st_.devs) {
    struct stat s;
    std::string path = root_ + st_.dev_path(d.n);
    if (!d.present || stat(path.c_str(), &s) != 0 || s.st_mtime == kSyncedMtime) {
      continue;
    }
    uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(s.st_size), d.size);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !st_.power_off && len > 0) {
      // The write is cut so flash_written reaches cut_after exactly: cut_after 100, flash_written
      // 60 and len 50 take 40 bytes, then the power is off.
      if (st_.cut_after >= 0 && st_.flash_written + len >= static_cast<uint64_t>(st_.cut_after)) {
        len = static_cast<uint64_t>(st_.cut_after - static_cast<int64_t>(st_.flash_written));
        st_.power_off = true;
      }
      program(d.offset, len, [&](char *buf, const char *old, uint64_t at, size_t n) {
        const size_t got = read_into(fd, buf, n, static_cast<off_t>(at));
        memset(buf + got, 0xFF, n - got);
        for (size_t i = 0; i < n; ++i) {
          // A write only clears bits (the MSys driver erases behind it),
          // and none on a locked block.
          buf[i] = locked(static_cast<uint32_t>(d.offset + at + i), 1) ? old[i]
                   : st_.msys_units                                    ? buf[i]
                                                                       : static_cast<char>(buf[i] & old[i]);
        }
      });
      d.written += len;
      st_.flash_written += len;
      dirty_ = true;
      log("mtd" + std::to_string(d.n), "file-write", {hex(0), hex(len)}, static_cast<long>(len));
    }
    if (fd >= 0) {
      close(fd);
    }
    refresh(d);
  }
}

// Reports the window size and the device's own erase block size, with a write size of 1; the
// fields stay untouched when the request fails.
int Model::get_info(int d, InfoRecord *out)
{
  absorb();
  DevState *ds = st_.dev(d);
  int r = fault(d, "MEMGETINFO");
  if (r == 0) {
    memset(out, 0, sizeof *out);
    out->type = 3;         // NOR flash
    out->flags = 0x0c00;   // writeable, bit-writeable
    out->size = ds->size;
    out->erasesize = ds->erasesize;
    out->writesize = 1;
  }
  log("mtd" + std::to_string(d), "MEMGETINFO", {}, r);
  return r;
}

// start and len must both be multiples of the device's erase block size and lie inside the window;
// an erase block size of 0 makes every erase invalid. A fault or power cut is decided before
// EINVAL or EROFS. E.g. blocks of 0x20000 in a 0x200000 window: start 0x20000, len 0x40000 erases;
// start 0x10000 gives -EINVAL.
int Model::erase(int d, uint32_t start, uint32_t len)
{
  absorb();
  DevState *ds = st_.dev(d);
  int r = fault(d, "MEMERASE");
  uint32_t e = ds->erasesize;
  if (r == 0 && (len == 0 || e == 0 || start % e != 0 || len % e != 0 || start >= ds->size ||
                 len > ds->size - start)) {
    r = -EINVAL;
  }
  if (r == 0 && locked(ds->offset + start, len)) {
    r = -EROFS;
  }
  if (r == 0) {
    program(ds->offset + start, len, erased);
    ds->erased += len;
  }
  log("mtd" + std::to_string(d), "MEMERASE", {hex(start), hex(len)}, r);
  return r;
}

// Sets every lock unit that overlaps the range, so a partial unit at either end changes whole;
// units past the end of locks are left alone. start equal to the window size is accepted.
int Model::lock(int d, uint32_t start, uint32_t len, bool lock)
{
  absorb();
  DevState *ds = st_.dev(d);
  const char *name = lock ? "MEMLOCK" : "MEMUNLOCK";
  int r = fault(d, name);
  if (r == 0 && (start > ds->size || len > ds->size - start)) {
    r = -EINVAL;
  }
  if (r == 0 && st_.lock_unit != 0) {
    uint64_t from = uint64_t(ds->offset) + start, to = from + len;
    for (uint64_t u = from / st_.lock_unit; u * st_.lock_unit < to && u < st_.locks.size(); ++u) {
      st_.locks[u] = lock ? '1' : '0';
    }
  }
  log("mtd" + std::to_string(d), name, {hex(start), hex(len)}, r);
  return r;
}

// m.offset is a flash address, turned into an offset from the flash start by subtracting base,
// e.g. 0xF8040000 with base 0xF8000000 gives 0x40000. The new window must lie inside the flash
// and, when the device has an erase block size, start and end on block boundaries.
int Model::partition_mod(int d, const PartitionMod &m)
{
  absorb();
  DevState *ds = st_.dev(d);
  int r = fault(d, "MTD_PARTITION_MOD");
  // An offset below base wraps here; the first test of the check rejects it.
  uint64_t off = uint64_t(m.offset) - st_.base;
  if (r == 0 && (m.offset < st_.base || m.size == 0 || off + m.size > st_.flash_size ||
                 (ds->erasesize && (off % ds->erasesize || m.size % ds->erasesize)))) {
    r = -EINVAL;
  }
  if (r == 0) {
    ds->offset = static_cast<uint32_t>(off);
    ds->size = m.size;
    refresh(*ds);
  }
  log("mtd" + std::to_string(d), "MTD_PARTITION_MOD", {hex(m.offset), hex(m.size)}, r);
  return r;
}

// Scans fixed-size entries from the device's start until an entry whose first byte is 0xFF or the
// end of the window, matching the name against the first 16 bytes up to a NUL. The first match has
// its flash base, size and data length replaced at bytes 16, 24 and 32 and is committed in place;
// -ENOENT when no entry matches.
int Model::fis_entry_mod(int d, const FisEntryMod &m)
{
  absorb();
  DevState *ds = st_.dev(d);
  int r = fault(d, "FIS_ENTRY_MOD");
  std::string name(m.name, strnlen(m.name, sizeof m.name));
  if (r == 0) {
    r = -ENOENT;
    for (uint32_t at = 0; at + kFisEntrySize <= ds->size; at += kFisEntrySize) {
      std::string e = flash_read(ds->offset + at, kFisEntrySize);
      if (e.size() < kFisEntrySize || static_cast<unsigned char>(e[0]) == 0xFF) {
        break;
      }
      if (std::string(e.data(), strnlen(e.data(), 16)) != name) {
        continue;
      }
      // The driver rewrites its own directory block: no erase is needed.
      memcpy(&e[16], &m.flash_base, 4);
      memcpy(&e[24], &m.size, 4);
      memcpy(&e[32], &m.data_length, 4);
      commit(ds->offset + at, &e[0], e.size());
      r = 0;
      break;
    }
  }
  log("mtd" + std::to_string(d), "FIS_ENTRY_MOD", {name, hex(m.flash_base), hex(m.size), hex(m.data_length)}, r);
  return r;
}

// -ENOTTY unless the flash is an MSys one (msys_units not 0); reports devices 0 to 7, with zeros
// for numbers that have no device.
int Model::msys_get_info(int d, MsysPart out[8])
{
  absorb();
  int r = fault(d, "MSYS_GET_INFO");
  if (r == 0 && st_.msys_units == 0) {
    r = -ENOTTY;
  }
  if (r == 0) {
    for (int i = 0; i < 8; ++i) {
      DevState *p = st_.dev(i);
      out[i].size = p ? p->size : 0;
      out[i].data_length = p ? p->data_length : 0;
    }
  }
  log("mtd" + std::to_string(d), "MSYS_GET_INFO", {}, r);
  return r;
}

// The unit count must equal the model's own and fit in the flash; the whole flash is then erased
// and every device's data length set to 0.
int Model::msys_format(int d, uint32_t units)
{
  absorb();
  int r = fault(d, "MSYS_FORMAT");
  if (r == 0 && st_.msys_units == 0) {
    r = -ENOTTY;
  }
  if (r == 0 && (units != st_.msys_units || uint64_t(units) * kMsysUnit > st_.flash_size)) {
    r = -EINVAL;
  }
  if (r == 0) {
    program(0, st_.flash_size, erased);
    for (auto &p : st_.devs) {
      p.data_length = 0;
    }
  }
  log("mtd" + std::to_string(d), "MSYS_FORMAT", {std::to_string(units)}, r);
  return r;
}

// Lays the eight partitions end to end from offset 0, each blocks[i] units long; a number without
// a device still takes up its space. The sum may not exceed the model's unit count. The arguments
// are logged even when the request fails.
int Model::msys_partition(int d, const uint32_t blocks[8])
{
  absorb();
  int r = fault(d, "MSYS_PARTITION");
  std::vector<std::string> args;
  uint64_t total = 0;
  for (int i = 0; i < 8; ++i) {
    args.push_back(std::to_string(blocks[i]));
    total += blocks[i];
  }
  if (r == 0 && st_.msys_units == 0) {
    r = -ENOTTY;
  }
  if (r == 0 && total > st_.msys_units) {
    r = -EINVAL;
  }
  if (r == 0) {
    uint32_t at = 0;
    for (int i = 0; i < 8; ++i) {
      if (DevState *p = st_.dev(i)) {
        p->offset = at;
        p->size = blocks[i] * kMsysUnit;
        refresh(*p);
      }
      at += blocks[i] * kMsysUnit;
    }
  }
  log("mtd" + std::to_string(d), "MSYS_PARTITION", args, r);
  return r;
}

// The write counter rises on every attempt, so corrupt_write's k counts failed writes too. At or
// past the window end a write gets -ENOSPC unless n is 0; a longer one is clipped, e.g. window
// 0x1000, off 0xF00, n 0x200 stores and returns 0x100. A corrupted write flips bit 0 of its first
// byte. *cut tells the caller the power went off during this write.
long Model::write(int d, uint64_t off, const void *buf, size_t n, bool *cut)
{
  *cut = false;
  absorb();
  DevState *ds = st_.dev(d);
  long r = fault(d, "write");
  uint64_t k = ++ds->writes;
  if (r == 0 && off >= ds->size) {
    r = n ? -ENOSPC : 0;
  }
  size_t len = r == 0 ? static_cast<size_t>(std::min<uint64_t>(n, ds->size - off)) : 0;
  if (r == 0 && locked(static_cast<uint32_t>(ds->offset + off), static_cast<uint32_t>(len))) {
    r = -EROFS;
  }
  if (r == 0) {
    bool flip = false;
    for (const auto &c : st_.corrupt) {
      flip = flip || (c.dev == d && c.kth == k);
    }
    if (st_.cut_after >= 0 && st_.flash_written + len >= static_cast<uint64_t>(st_.cut_after)) {
      len = static_cast<size_t>(st_.cut_after - static_cast<int64_t>(st_.flash_written));
      st_.power_off = true;
      *cut = true;
    }
    const char *from = static_cast<const char *>(buf);
    const uint32_t at = static_cast<uint32_t>(ds->offset + off);
    program(at, len, [&](char *chunk, const char *old, uint64_t i, size_t m) {
      memcpy(chunk, from + i, m);
      if (flip && i == 0) {
        chunk[0] = static_cast<char>(chunk[0] ^ 0x01);
      }
      for (size_t j = 0; j < m && !st_.msys_units; ++j) {
        chunk[j] = static_cast<char>(chunk[j] & old[j]);  // a write only clears bits; the MSys driver erases first
      }
    });
    ds->written += len;
    st_.flash_written += len;
    r = static_cast<long>(len);
  }
  log("mtd" + std::to_string(d), "write", {hex(off), hex(n)}, r);
  return r;
}

// Only counts and sizes the read: a fault's negative result is returned and nothing is counted;
// otherwise the result is n clipped to the window, 0 at or past its end. It does not absorb first.
long Model::note_read(int d, uint64_t off, size_t n, int *soft_errno)
{
  DevState *ds = st_.dev(d);
  long r = fault(d, "read");
  if (soft_errno != nullptr) {
    *soft_errno = r > 0 ? static_cast<int>(r) : 0;
  }
  if (r >= 0) {
    r = static_cast<long>(off >= ds->size ? 0 : std::min<uint64_t>(n, ds->size - off));
    ds->read += static_cast<uint64_t>(r);
  }
  log("mtd" + std::to_string(d), "read", {hex(off), hex(n)}, r);
  return r;
}

// Counts calls per "what arg"; among the answers with nth 0 or nth equal to this call's count, the
// last one listed wins. Returns 0 or a positive errno and logs it negated. E.g. an answer
// {"mount", 0, 2, EIO}: the first such call gets 0, the second EIO.
int Model::answer(const std::string &what, int64_t arg, const std::string &detail)
{
  dirty_ = true;
  uint64_t n = ++st_.calls[what + " " + std::to_string(arg)];
  int err = 0;
  for (const auto &a : st_.answers) {
    if (a.what == what && a.arg == arg && (a.nth == 0 || a.nth == n)) {
      err = a.err;
    }
  }
  log(what, std::to_string(arg), {detail}, err ? -err : 0);
  return err;
}

// Uses the count of "mount 0" calls already recorded, so the current mount must be counted by
// answer first for an nth entry to match it. Entries whose name begins "mount_as:" carry the
// file-system type after those 9 characters; empty when none matches.
std::string Model::mount_as() const
{
  const auto it = st_.calls.find("mount 0");
  const uint64_t n = it == st_.calls.end() ? 0 : it->second;
  for (const auto &a : st_.answers) {
    if (a.what.rfind("mount_as:", 0) == 0 && (a.nth == 0 || a.nth == n)) {
      return a.what.substr(9);
    }
  }
  return "";
}

}  // namespace mtd
}  // namespace bed
