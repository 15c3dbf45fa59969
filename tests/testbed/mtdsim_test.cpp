// The simulated flash: its model on a scratch root, then its interposer in
// the sandbox (in this program's own code and in programs it starts).
#include "mtdsim.h"
#include "testbed.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace mtd = bed::mtd;

namespace {

// A root in a scratch directory: the model works there as in a sandbox.
struct ScratchRoot {
  std::string path;
  explicit ScratchRoot(const mtd::Sim &sim)
  {
    char t[] = "/tmp/mtdsim.XXXXXX";
    path = mkdtemp(t) ? t : "";
    bed::Device dev;
    sim.apply(dev);  // what the sandbox would get
    for (auto &fn : dev.before) {
      fn(path);
    }
  }
  ~ScratchRoot()
  {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      (void)!system(cmd.c_str());
    }
  }
  std::string file(const std::string &p) const
  {
    std::ifstream in(path + p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Two 64 KiB devices over a 256 KiB flash, erase block 64 KiB; the flash
// holds a pattern so that every window reads differently.
mtd::Sim small_flash()
{
  mtd::Sim s(0x1000000, 0x40000, 0x10000);
  std::string pattern;
  for (int i = 0; i < 0x40000; ++i) {
    pattern.push_back(static_cast<char>((i * 7 + i / 0x10000) & 0xff));
  }
  return s.put(0, pattern).device(0, 0, 0x10000).device(1, 0x10000, 0x10000);
}

long model_write(const std::string &root, int d, uint64_t off, const std::string &data, bool *cut = nullptr)
{
  bool c = false;
  long r = mtd::Model(root).write(d, off, data.data(), data.size(), &c);
  if (cut) {
    *cut = c;
  }
  return r;
}

// Cases that touch /dev/mtdN: only ever in the sandbox.
class MtdSimSandbox : public ::testing::Test {
 protected:
  void SetUp() override
  {
    REQUIRE_BED();
  }
};

TEST(MtdSimModel, EraseSetsAlignedRangesAndWritesOnlyClearBits)
{
  mtd::Sim sim = small_flash();
  sim.unlocked();
  ScratchRoot root(sim);
  std::string before = root.file("/dev/mtd1");
  ASSERT_EQ(before.size(), 0x10000u);

  // Only whole blocks inside the device are erased.
  struct { uint32_t start, len; int r; } cases[] = {
      {0, 0x8000, -EINVAL}, {0x8000, 0x10000, -EINVAL}, {0, 0x20000, -EINVAL}, {0x10000, 0x10000, -EINVAL},
      {0, 0, -EINVAL},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mtd::Model(root.path).erase(1, c.start, c.len), c.r) << c.start << "+" << c.len;
  }
  EXPECT_TRUE(root.file("/dev/mtd1") == before);

  // A write over unerased bytes ANDs with them; after the erase it holds.
  std::string data = "\x0f\xf0\x55\xaa";
  ASSERT_EQ(model_write(root.path, 1, 0x100, data), 4);
  std::string expect = before;
  for (int i = 0; i < 4; ++i) {
    expect[0x100 + i] = static_cast<char>(before[0x100 + i] & data[i]);
  }
  EXPECT_TRUE(root.file("/dev/mtd1") == expect);

  ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  EXPECT_TRUE(root.file("/dev/mtd1") == std::string(0x10000, '\xff'));
  ASSERT_EQ(model_write(root.path, 1, 0x100, data), 4);
  mtd::Observed o = mtd::observe(root.path);
  EXPECT_EQ(o.device(1).substr(0x100, 4), data);
  EXPECT_TRUE(o.device(0) == sim.flash.substr(0, 0x10000));  // neighbour untouched
  EXPECT_EQ(o.dev(1).erased, 0x10000u);
  EXPECT_EQ(o.dev(1).written, 8u);
  // A write past the end is cut at the end; at the end there is no room.
  EXPECT_EQ(model_write(root.path, 1, 0xfffe, "abcd"), 2);
  EXPECT_EQ(model_write(root.path, 1, 0x10000, "abcd"), -ENOSPC);
}

TEST(MtdSimModel, RebaseMovesWhatTheDeviceReads)
{
  mtd::Sim sim = small_flash();
  ScratchRoot root(sim);
  mtd::PartitionMod m{0x1000000 + 0x20000, 0x20000};
  ASSERT_EQ(mtd::Model(root.path).partition_mod(1, m), 0);
  EXPECT_TRUE(root.file("/dev/mtd1") == sim.flash.substr(0x20000, 0x20000));
  // Overlapping windows share the flash: a write through one shows in the other.
  ASSERT_EQ(mtd::Model(root.path).partition_mod(0, {0x1000000 + 0x20000, 0x10000}), 0);
  mtd::Model(root.path).lock(0, 0, 0x10000, false);
  ASSERT_EQ(model_write(root.path, 0, 0, std::string(4, '\0')), 4);
  EXPECT_EQ(root.file("/dev/mtd1").substr(0, 4), std::string(4, '\0'));

  // Outside the flash, below its base, unaligned: refused, window kept.
  mtd::PartitionMod bad[] = {{0x1000000 + 0x30000, 0x20000}, {0xff0000, 0x10000}, {0x1000000 + 0x8000, 0x10000}};
  for (const auto &b : bad) {
    EXPECT_EQ(mtd::Model(root.path).partition_mod(1, b), -EINVAL) << std::hex << b.offset;
  }
  mtd::Observed o = mtd::observe(root.path);
  EXPECT_EQ(o.dev(1).offset, 0x20000u);
  EXPECT_EQ(o.dev(1).size, 0x20000u);
}

TEST(MtdSimModel, FisEntryRequestChangesOnlyThatEntrysFields)
{
  mtd::Sim sim = mtd::Sim::redboot();
  ScratchRoot root(sim);
  std::string before = root.file("/dev/mtd5");
  mtd::FisEntryMod m{};
  snprintf(m.name, sizeof m.name, "%s", "rd.gz");
  m.flash_base = 0x11223344;
  m.size = 0x55667788;
  m.data_length = 0x99aabbcc;
  ASSERT_EQ(mtd::Model(root.path).fis_entry_mod(5, m), 0);
  std::string after = root.file("/dev/mtd5");
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    bool field = i >= 2 * 256 + 16 && i < 2 * 256 + 36;
    if (!field) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  mtd::FisEntry e = mtd::fis_entry_at(after, 2);
  EXPECT_EQ(e.name, "rd.gz");
  EXPECT_EQ(e.flash_base, 0x11223344u);
  EXPECT_EQ(e.size, 0x55667788u);
  EXPECT_EQ(e.data_length, 0x99aabbccu);
  EXPECT_EQ(e.mem_base, 0u);  // bytes 20-23 and 28-31 are not the request's
  EXPECT_EQ(e.entry_point, 0u);

  // Names are whole: no prefix match, nothing past the terminator.
  snprintf(m.name, sizeof m.name, "%s", "rd");
  EXPECT_EQ(mtd::Model(root.path).fis_entry_mod(5, m), -ENOENT);
  EXPECT_TRUE(root.file("/dev/mtd5") == after);
}

TEST(MtdSimModel, LockedBlocksRefuseWritesAndErases)
{
  mtd::Sim sim = small_flash();
  ScratchRoot root(sim);
  std::string before = root.file("/dev/mtd1");
  // Devices start locked.
  EXPECT_EQ(model_write(root.path, 1, 0, "x"), -EROFS);
  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), -EROFS);
  EXPECT_TRUE(root.file("/dev/mtd1") == before);

  // Unlocking one device leaves its neighbour locked; locking again blocks.
  ASSERT_EQ(mtd::Model(root.path).lock(1, 0, 0x10000, false), 0);
  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  EXPECT_EQ(model_write(root.path, 0, 0, "x"), -EROFS);
  ASSERT_EQ(mtd::Model(root.path).lock(1, 0, 0x10000, true), 0);
  EXPECT_EQ(model_write(root.path, 1, 0, "x"), -EROFS);
  EXPECT_TRUE(root.file("/dev/mtd1") == std::string(0x10000, '\xff'));
  mtd::Observed o = mtd::observe(root.path);
  EXPECT_TRUE(o.locked(0x10000));
  EXPECT_EQ(o.ops_of("mtd1", "write").back().result, -EROFS);
}

TEST(MtdSimModel, EachFaultFiresOnTheCallItNames)
{
  mtd::Sim sim = small_flash();
  sim.unlocked()
      .fail(1, "MEMERASE", 2, EIO)
      .fail(1, "MEMGETINFO", 1, ENODEV)
      .fail(0, "write", 3, EINTR)
      .corrupt_write(1, 2)
      .stuck_bit(0x10000 + 0x10, 3, 0);
  ScratchRoot root(sim);
  mtd::InfoRecord info;
  EXPECT_EQ(mtd::Model(root.path).get_info(1, &info), -ENODEV);
  EXPECT_EQ(mtd::Model(root.path).get_info(1, &info), 0);
  EXPECT_EQ(info.size, 0x10000u);
  EXPECT_EQ(info.erasesize, 0x10000u);
  EXPECT_EQ(mtd::Model(root.path).get_info(0, &info), 0);  // per device

  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), -EIO);
  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);

  EXPECT_EQ(model_write(root.path, 0, 0, "a"), 1);
  EXPECT_EQ(model_write(root.path, 0, 1, "b"), 1);
  EXPECT_EQ(model_write(root.path, 0, 2, "c"), -EINTR);
  EXPECT_EQ(model_write(root.path, 0, 2, "c"), 1);

  // Write 1 is right, write 2 stores a flipped bit, write 3 is right again.
  std::string image(0x20, '\x5a');
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
    ASSERT_EQ(model_write(root.path, 1, 0, image), 0x20);
    std::string got = root.file("/dev/mtd1").substr(0, 0x20);
    std::string expect = image;
    expect[0x10] = static_cast<char>(expect[0x10] & ~(1 << 3));  // the stuck bit, every time
    if (attempt == 2) {
      expect[0] = static_cast<char>(expect[0] ^ 1);
    }
    EXPECT_EQ(got, expect) << "attempt " << attempt;
  }
  // The stuck bit survives erases too.
  EXPECT_EQ(static_cast<unsigned char>(root.file("/dev/mtd1")[0x10]) & (1 << 3), 0);
}

// Every name of the table is a request that the model counts, and no other
// name can be scripted: a misspelt one would be a fault that never fires.
TEST(MtdSimModel, RequestNamesComeFromOneTable)
{
  const std::map<std::string, std::function<long(mtd::Model &)>> calls = {
      {"MEMGETINFO", [](mtd::Model &m) { mtd::InfoRecord i; return m.get_info(0, &i); }},
      {"MEMERASE", [](mtd::Model &m) { return m.erase(0, 0, 0x10000); }},
      {"MEMLOCK", [](mtd::Model &m) { return m.lock(0, 0, 0x10000, true); }},
      {"MEMUNLOCK", [](mtd::Model &m) { return m.lock(0, 0, 0x10000, false); }},
      {"MTD_PARTITION_MOD", [](mtd::Model &m) { return m.partition_mod(0, {0x1000000, 0x10000}); }},
      {"FIS_ENTRY_MOD", [](mtd::Model &m) { mtd::FisEntryMod f = {}; return m.fis_entry_mod(0, f); }},
      {"MSYS_GET_INFO", [](mtd::Model &m) { mtd::MsysPart p[8]; return m.msys_get_info(0, p); }},
      {"MSYS_FORMAT", [](mtd::Model &m) { return m.msys_format(0, 1); }},
      {"MSYS_PARTITION", [](mtd::Model &m) { const uint32_t b[8] = {1}; return m.msys_partition(0, b); }},
      {"write", [](mtd::Model &m) { bool cut; return m.write(0, 0, "x", 1, &cut); }},
      {"read", [](mtd::Model &m) { return m.note_read(0, 0, 1); }},
  };
  size_t names = 0;
  for (const char *name : mtd::kRequestNames) {
    ++names;
    auto call = calls.find(name);
    ASSERT_NE(call, calls.end()) << name << " has no call here";
    mtd::Sim sim = small_flash();
    sim.unlocked().fail(0, name, 1, EXDEV);
    ScratchRoot root(sim);
    mtd::Model model(root.path);
    EXPECT_EQ(call->second(model), -EXDEV) << name;
  }
  EXPECT_EQ(names, calls.size());

  mtd::Sim sim = small_flash();
  EXPECT_NONFATAL_FAILURE(sim.fail(0, "MEMERAS", 1, EIO), "Sim::fail: no request is called \"MEMERAS\"");
  EXPECT_NONFATAL_FAILURE(sim.power_cut_at(0, "Write", 1), "Sim::power_cut_at: no request is called \"Write\"");
  EXPECT_NONFATAL_FAILURE(sim.kill_caller(0, "erase", "dd", SIGKILL),
                          "Sim::kill_caller: no request is called \"erase\"");
  EXPECT_TRUE(sim.state.faults.empty() && sim.state.cuts.empty() && sim.state.kills.empty());
}

TEST(MtdSimModel, PowerCutKeepsTheFlashAsAtTheCut)
{
  mtd::Sim sim = small_flash();
  sim.unlocked().power_cut(0x10 + 5);
  ScratchRoot root(sim);
  std::string before = sim.flash;
  ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  bool cut = false;
  EXPECT_EQ(model_write(root.path, 1, 0, std::string(0x10, '\0'), &cut), 0x10);
  EXPECT_FALSE(cut);
  EXPECT_EQ(model_write(root.path, 1, 0x10, std::string(0x10, '\0'), &cut), 5);
  EXPECT_TRUE(cut);
  std::string at_cut = mtd::observe(root.path).flash;
  // Nothing reaches the flash after the cut: no erase, no write, no file merge.
  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), -EIO);
  EXPECT_EQ(model_write(root.path, 0, 0, "zz"), -EIO);
  {
    std::ofstream f(root.path + "/dev/mtd0", std::ios::binary | std::ios::in | std::ios::out);
    f << std::string(8, '\0');
  }
  mtd::InfoRecord info;
  mtd::Model(root.path).get_info(0, &info);
  mtd::Observed o = mtd::observe(root.path);
  EXPECT_TRUE(o.flash == at_cut);
  std::string expect = before;
  expect.replace(0x10000, 0x10000, std::string(0x10000, '\xff'));
  expect.replace(0x10000, 0x15, std::string(0x15, '\0'));
  EXPECT_TRUE(o.flash == expect);
  EXPECT_TRUE(o.state.power_off);
}

TEST(MtdSimModel, PowerCutAtARequestStopsItBeforeItActs)
{
  mtd::Sim sim = small_flash();
  sim.unlocked().power_cut_at(1, "MEMERASE", 2);
  ScratchRoot root(sim);
  ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  ASSERT_EQ(model_write(root.path, 1, 0, "ab"), 2);
  // Another device's erase is counted on its own.
  ASSERT_EQ(mtd::Model(root.path).erase(0, 0, 0x10000), 0);
  std::string before_cut = mtd::observe(root.path).flash;
  EXPECT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), -EIO);
  EXPECT_EQ(model_write(root.path, 0, 0, "zz"), -EIO);
  mtd::InfoRecord info;
  EXPECT_EQ(mtd::Model(root.path).get_info(1, &info), -EIO);
  mtd::Observed o = mtd::observe(root.path);
  EXPECT_TRUE(o.state.power_off);
  EXPECT_TRUE(o.flash == before_cut);
  EXPECT_EQ(o.device(1).substr(0, 3), "ab\xff");
  EXPECT_EQ(o.calls("mtd1", "MEMERASE"), 2u);
}

TEST(MtdSimModel, DeviceFileWrittenBehindTheInterposerIsMergedAsFlash)
{
  mtd::Sim sim = small_flash();
  ScratchRoot root(sim);
  ASSERT_EQ(mtd::Model(root.path).lock(1, 0, 0x10000, false), 0);
  ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  std::string dev0 = root.file("/dev/mtd0");
  {
    // What dd does where it is not interposed: truncate, then write.
    std::ofstream f(root.path + "/dev/mtd1", std::ios::binary | std::ios::trunc);
    f << "\x12\x34" << std::string(2, '\0');
    std::ofstream g(root.path + "/dev/mtd0", std::ios::binary | std::ios::in | std::ios::out);
    g << std::string(4, '\0');
  }
  mtd::InfoRecord info;
  ASSERT_EQ(mtd::Model(root.path).get_info(1, &info), 0);
  EXPECT_TRUE(root.file("/dev/mtd0") == dev0);  // still locked: the flash kept its bytes
  std::string dev1 = root.file("/dev/mtd1");
  ASSERT_EQ(dev1.size(), 0x10000u);  // the device keeps its size
  EXPECT_EQ(dev1.substr(0, 4), std::string("\x12\x34\0\0", 4));
  EXPECT_TRUE(dev1.substr(4) == std::string(0x10000 - 4, '\xff'));
  EXPECT_TRUE(mtd::observe(root.path).device(1) == dev1);
}

TEST(MtdSimModel, PowerCutAlsoStopsAWriteMergedFromTheDeviceFile)
{
  mtd::Sim sim = small_flash();
  sim.unlocked().power_cut(3);
  ScratchRoot root(sim);
  ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  {
    std::ofstream f(root.path + "/dev/mtd1", std::ios::binary | std::ios::in | std::ios::out);
    f << std::string(8, '\0');
  }
  mtd::Observed o = mtd::observe(root.path);
  EXPECT_TRUE(o.state.power_off);
  EXPECT_EQ(o.device(1).substr(0, 4), std::string("\0\0\0\xff", 4));
}

// The journal read back from any prefix of its writes gives the flash as
// after the last request whose record is whole: a record cut short, or
// one whose header never came, counts for nothing, and nor does any after.
TEST(MtdSimModel, JournalGivesTheFlashAsOfTheLastWholeRecord)
{
  mtd::Sim sim = small_flash();
  sim.unlocked().device(2, 0x20000, 0x20000).journal("/journal");
  ScratchRoot root(sim);
  std::vector<std::string> after = {sim.flash};  // the flash after each record
  std::vector<uint64_t> ends = {0};              // where each record ends
  auto took = [&] {
    const mtd::Observed o = mtd::observe(root.path);
    after.push_back(o.flash);
    ends.push_back(o.state.journal_at);
  };
  ASSERT_EQ(mtd::Model(root.path).erase(2, 0, 0x20000), 0);
  took();
  mtd::InfoRecord info;
  ASSERT_EQ(mtd::Model(root.path).get_info(2, &info), 0);
  EXPECT_EQ(mtd::observe(root.path).state.journal_at, ends.back()) << "a request that changes nothing";
  std::string data(0x18000, '\0');  // more than one chunk of the model
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 13 + i / 0x1000);
  }
  ASSERT_EQ(model_write(root.path, 2, 0x100, data), static_cast<long>(data.size()));
  took();
  ASSERT_EQ(model_write(root.path, 1, 0x10, "\x0f\xf0"), 2);  // clears bits of the old bytes
  took();
  ASSERT_EQ(mtd::Model(root.path).erase(1, 0, 0x10000), 0);
  took();
  const std::string journal = root.file("/journal");
  ASSERT_GT(journal.size(), ends[3]);
  ASSERT_LE(journal.size(), ends.back());  // the last record's padding is never written
  EXPECT_TRUE(mtd::observe(root.path).ops_of("journal", "write").empty());

  auto zeroed = [&](uint64_t at, uint64_t n) { return journal.substr(0, at) + std::string(n, '\0') + journal.substr(at + n); };
  struct {
    const char *what;
    std::string bytes;
    size_t records;
  } cases[] = {
      {"nothing", "", 0},
      {"all", journal, 4},
      {"the first record", journal.substr(0, ends[1]), 1},
      {"three records", journal.substr(0, ends[3]), 3},
      {"the long write cut short", journal.substr(0, ends[2] - 512), 1},
      {"the long write without its header", zeroed(ends[1], 512), 1},
      {"the long write with a sector lost", zeroed(ends[1] + 0x8000, 512), 1},
      {"the second small one without its header", zeroed(ends[2], 512), 2},
  };
  for (const auto &c : cases) {
    std::string flash = sim.flash;
    EXPECT_EQ(mtd::journal_replay(c.bytes, &flash), c.records) << c.what;
    EXPECT_TRUE(flash == after[c.records]) << c.what;
  }
}

// In the sandbox: this program's own calls, as the MTD routines make them.
TEST_F(MtdSimSandbox, RequestsOfThisProgramReachTheSimulator)
{
  mtd::Sim sim = mtd::Sim::redboot();
  sim.put_dev(1, "old kernel").syscall405(1, ENOSYS).missing(4);
  bed::Device dev;
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    int fd = open("/dev/mtd1", O_RDWR);
    if (fd < 0) {
      return 1;
    }
    mtd_info_user info;
    memset(&info, 0xaa, sizeof info);
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, 0x200000u);
    EXPECT_EQ(info.erasesize, 0x20000u);
    erase_info_user all{0, info.size};
    EXPECT_EQ(ioctl(fd, MEMERASE, &all), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(ioctl(fd, MEMUNLOCK, &all), 0);
    erase_info_user first{0, 0x20000};
    EXPECT_EQ(ioctl(fd, MEMERASE, &first), 0);
    EXPECT_EQ(write(fd, "new kernel", 10), 10);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    char back[10];
    EXPECT_EQ(pread(fd, back, 10, 0), 10);
    EXPECT_EQ(std::string(back, 10), "new kernel");
    // A partition request moves the window; the same descriptor reads the new place.
    mtd::PartitionMod m{mtd::kRedbootFlashBase + 0x20000, 0x20000};
    EXPECT_EQ(ioctl(fd, mtd::kPartitionModReq, &m), 0);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0x20000);
    close(fd);
    EXPECT_LT(open("/dev/mtd4", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(syscall(405, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(syscall(405, 0), 0);
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  mtd::Observed o = mtd::observe(r.root);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.dev(1).offset, 0x20000u);
  EXPECT_EQ(o.flash.substr(0x40000, 10), "new kernel");
  EXPECT_EQ(o.dev(1).erased, 0x20000u);
  EXPECT_EQ(o.calls("sys405", "1"), 1u);
  EXPECT_EQ(o.calls("sys405", "0"), 1u);
  std::vector<mtd::Op> erases = o.ops_of("mtd1", "MEMERASE");
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(erases[0].args, (std::vector<std::string>{"0x0", "0x200000"}));
  EXPECT_EQ(erases[0].result, -EROFS);
  EXPECT_EQ(erases[1].result, 0);
}

// Programs that a run starts are answered too: dd writes through the
// preloaded interposer, with flash semantics, and does not truncate.
TEST_F(MtdSimSandbox, ProgramsOfTheRunWriteThroughTheSimulator)
{
  mtd::Sim sim = mtd::Sim::redboot();
  sim.unlocked().put_dev(3, std::string(8, '\x0f'));
  bed::Device dev;
  dev.file("/tmp/img", std::string(4, '\x3c'));
  sim.apply(dev);
  bed::Run r = bed::exec(dev, {"/bin/sh", "-c", "/bin/dd if=/tmp/img of=/dev/mtd3 bs=131072 2>/dev/null"});
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  mtd::Observed o = mtd::observe(r.root);
  EXPECT_EQ(o.device(3).substr(0, 8), std::string(4, '\x0c') + std::string(4, '\x0f'));
  EXPECT_EQ(o.device(3).size(), 0x20000u);
  EXPECT_TRUE(r.read("/dev/mtd3") == o.device(3));
  EXPECT_EQ(o.dev(3).written, 4u);
#ifndef YOX_TARGET_EMULATOR
  ASSERT_EQ(o.ops_of("mtd3", "write").size(), 1u);  // through the interposer, not merged afterwards
  EXPECT_TRUE(o.ops_of("mtd3", "file-write").empty());
#else
  // The host's dd cannot load the target's library: its write is merged.
  EXPECT_EQ(o.ops_of("mtd3", "file-write").size(), 1u);
#endif

  // The updater, built with the sanitizers in that build, takes the library as well.
  bed::Run u = bed::exec(dev, {bed::updater_path(), "-h"});
  ASSERT_TRUE(u.started) << u.why;
  EXPECT_TRUE(u.exited);
  EXPECT_EQ(u.err.find("Sanitizer"), std::string::npos) << u.err;
  EXPECT_EQ(u.err.find("runtime does not come first"), std::string::npos) << u.err;
}

// A test program with the simulator linked in, started inside a run, has
// the preloaded copy under its own: the two must not wait for each other.
TEST_F(MtdSimSandbox, ATestProgramStartedInTheRunHasOneSimulator)
{
  char self[4096] = "";
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  bed::Device dev;
  dev.timeout(30);
  mtd::Sim::redboot().apply(dev);
  bed::Run r = bed::exec(dev, {self, "--gtest_filter=-*"});
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// dd dies of the signal during its read of mtd2; the program's own reads
// and dd's reads of other devices go through.
TEST_F(MtdSimSandbox, AProgramScriptedToDieAtARequestDiesAlone)
{
  mtd::Sim sim = mtd::Sim::redboot();
  sim.put_dev(2, "rd").kill_caller(2, "read", "dd", SIGTERM);
  bed::Device dev;
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    int fd = open("/dev/mtd2", O_RDONLY);
    char b[2] = {};
    if (fd < 0 || read(fd, b, 2) != 2 || memcmp(b, "rd", 2) != 0) {
      return 1;
    }
    close(fd);
    // The shell reports a killed child as 128 + the signal, unless it
    // became dd itself.
    auto killed = [](int status) {
      return WIFSIGNALED(status) ? WTERMSIG(status) == SIGTERM
                                 : WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM;
    };
    int dd2 = system("/bin/dd if=/dev/mtd2 of=/tmp/d2 bs=16384 2>/dev/null");
    int dd3 = system("/bin/dd if=/dev/mtd3 of=/tmp/d3 bs=16384 2>/dev/null");
    printf("%d %d %d\n", killed(dd2), dd2 == 0, dd3 == 0);
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  ASSERT_EQ(r.exit_code, 0) << r.err;
#ifndef YOX_TARGET_EMULATOR
  EXPECT_EQ(r.out, "1 0 1\n");
  mtd::Observed o = mtd::observe(r.root);
  EXPECT_EQ(o.ops_of("mtd2", "read").back().result, -EIO);
  EXPECT_EQ(r.read("/tmp/d2"), "");
#else
  // The host's dd cannot load the target's library: nothing kills it.
  EXPECT_EQ(r.out, "0 1 1\n");
#endif
  EXPECT_EQ(r.read("/tmp/d3").size(), 0x20000u);
}

TEST_F(MtdSimSandbox, PowerCutStopsTheRunWithTheFlashAsAtTheCut)
{
  mtd::Sim sim = mtd::Sim::redboot();
  sim.unlocked().power_cut(0x4000 + 100);
  bed::Device dev;
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    int fd = open("/dev/mtd2", O_RDWR);
    erase_info_user e{0, 0x20000};
    if (fd < 0 || ioctl(fd, MEMERASE, &e) != 0) {
      return 1;
    }
    std::string chunk(0x4000, '\0');
    for (int i = 0; i < 4; ++i) {
      (void)!write(fd, chunk.data(), chunk.size());
    }
    return 2;  // not reached
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.signal, SIGKILL);
  mtd::Observed o = mtd::observe(r.root);
  std::string dev2 = o.device(2);
  EXPECT_TRUE(dev2.substr(0, 0x4000 + 100) == std::string(0x4000 + 100, '\0'));
  EXPECT_TRUE(dev2.substr(0x4000 + 100, 0x20000 - 0x4000 - 100) == std::string(0x20000 - 0x4000 - 100, '\xff'));
  EXPECT_EQ(o.state.flash_written, 0x4000u + 100);
}

}  // namespace

namespace {

// The MSys driver: the table read, the format request (its argument is the
// unit count itself), the partition request laying the windows end to end.
TEST_F(MtdSimSandbox, MsysRequestsRepartitionTheFlash)
{
  mtd::Sim sim = mtd::Sim::msys();
  sim.data_length(2, 0x1234).put_dev(2, "kernel");
  bed::Device dev;
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    int fd = open("/dev/mtd0", O_RDWR);
    mtd::MsysPart parts[8];
    memset(parts, 0, sizeof parts);
    EXPECT_EQ(ioctl(fd, mtd::kMsysGetInfoReq, parts), 0);
    EXPECT_EQ(parts[2].size, 192u * 0x4000);
    EXPECT_EQ(parts[2].data_length, 0x1234u);
    EXPECT_EQ(parts[7].size, 0x4000u);
    EXPECT_EQ(ioctl(fd, mtd::kMsysFormatReq, 966), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ioctl(fd, mtd::kMsysFormatReq, 967), 0);
    uint32_t too_many[8] = {1, 1, 200, 320, 448, 1, 1, 1};
    EXPECT_EQ(ioctl(fd, mtd::kMsysPartitionReq, too_many), -1);
    EXPECT_EQ(errno, EINVAL);
    uint32_t blocks[8] = {1, 1, 200, 312, 448, 1, 1, 1};
    EXPECT_EQ(ioctl(fd, mtd::kMsysPartitionReq, blocks), 0);
    close(fd);
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  mtd::Observed o = mtd::observe(r.root);
  EXPECT_EQ(o.dev(2).offset, 2u * 0x4000);
  EXPECT_EQ(o.dev(2).size, 200u * 0x4000);
  EXPECT_EQ(o.dev(3).offset, 202u * 0x4000);
  EXPECT_EQ(o.dev(3).size, 312u * 0x4000);
  EXPECT_TRUE(o.flash == std::string(967 * 0x4000, '\xff'));  // formatting erased it
  EXPECT_TRUE(r.read("/dev/mtd2") == std::string(200 * 0x4000, '\xff'));
  ASSERT_EQ(o.ops_of("mtd0", "MSYS_FORMAT").size(), 2u);
  EXPECT_EQ(o.ops_of("mtd0", "MSYS_FORMAT")[1].args, std::vector<std::string>{"967"});
}

// An MSys partition takes a write as written, over old data too (the
// driver erases behind it), from this program and from dd; a write that
// reaches the partition's end stops there and the next one fails.
TEST_F(MtdSimSandbox, MsysPartitionsTakeWritesAsWritten)
{
  mtd::Sim sim = mtd::Sim::msys({1, 2, 1, 1, 1, 1, 1, 1});
  sim.put_dev(1, std::string(2 * 0x4000, '\x0f'));
  sim.put_dev(2, std::string(0x4000, '\x00'));
  bed::Device dev;
  dev.file("/tmp/img", std::string(0x4000, '\xa5'));
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    int fd = open("/dev/mtd1", O_WRONLY);
    std::string bytes(0x4000 + 0x100, '\xf0');
    EXPECT_EQ(lseek(fd, 0x4000, SEEK_SET), 0x4000);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), 0x4000);
    EXPECT_EQ(write(fd, bytes.data(), 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    EXPECT_EQ(system("/bin/dd if=/tmp/img of=/dev/mtd2 bs=16384 2>/dev/null"), 0);
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  mtd::Observed o = mtd::observe(r.root);
  EXPECT_TRUE(o.device(1) == std::string(0x4000, '\x0f') + std::string(0x4000, '\xf0'));
  EXPECT_TRUE(o.device(2) == std::string(0x4000, '\xa5'));
  EXPECT_TRUE(o.device(3) == std::string(0x4000, '\xff'));
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const char *field)
{
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return atol(line.c_str() + prefix.size());
    }
  }
  return -1;
}

// How far this process's peak resident memory rose above its resident
// memory while fn ran (the peak is reset first), in KiB; -1 when the peak
// cannot be reset.
long peak_growth_kib(const std::function<void()> &fn)
{
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  const bool reset = fd >= 0 && write(fd, "5", 1) == 1;
  if (fd >= 0) {
    close(fd);
  }
  const long rss = status_kib("VmRSS");
  if (!reset || rss < 0) {
    return -1;
  }
  fn();
  return status_kib("VmHWM") - rss;
}

// The flash's memory stays with the simulator, not with its caller: a
// request over megabytes (an erase, a write, a re-base that refreshes the
// device file, a device file written behind its back) leaves the calling
// process's peak memory where a one-block request leaves it, and still
// does its work.
TEST_F(MtdSimSandbox, RequestsOfAnyLengthKeepTheCallersPeakMemory)
{
  mtd::Sim sim = mtd::Sim::redboot();
  sim.unlocked();
  bed::Device dev;
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    // Large blocks go back to the system when freed, so that no request
    // finds the memory of an earlier one already resident.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    constexpr uint32_t kDev = 0x560000, kData = 0x400000;
    constexpr long kBoundKiB = 1024;  // the smallest request below is 4 MiB
    const int fd = open("/dev/mtd2", O_RDWR);
    BODY_ASSERT(fd >= 0);
    // The caller's own buffers are resident before anything is measured.
    std::string pattern(kData, '\0'), behind(kData, '\x0f'), back(kDev, '\0');
    for (uint32_t i = 0; i < kData; ++i) {
      pattern[i] = static_cast<char>((i * 13 + (i >> 12)) & 0xff);
    }
    auto erase = [fd](uint32_t start, uint32_t len) {
      erase_info_user region{start, len};
      EXPECT_EQ(ioctl(fd, MEMERASE, &region), 0) << len;
    };
    const std::pair<const char *, std::function<void()>> requests[] = {
        {"erase of one block", [&] { erase(0, 0x20000); }},
        {"erase of the whole device", [&] { erase(0, kDev); }},
        {"write of 4 MiB", [&] { EXPECT_EQ(write(fd, pattern.data(), kData), static_cast<ssize_t>(kData)); }},
        {"re-base over 5.5 MiB",
         [&] {
           mtd::PartitionMod m{mtd::kRedbootFlashBase + 0x240000, kDev};
           EXPECT_EQ(ioctl(fd, mtd::kPartitionModReq, &m), 0);
         }},
        {"device file written behind its back",
         [&] {
           EXPECT_EQ(pwrite(fd, behind.data(), kData, 0), static_cast<ssize_t>(kData));
           mtd_info_user info;
           EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
         }},
    };
    requests[0].second();  // what a first request sets up once is not its length's
    for (const auto &req : requests) {
      if (strcmp(req.first, "write of 4 MiB") == 0) {
        // What the erase left, before the write lands on it.
        EXPECT_EQ(pread(fd, &back[0], kDev, 0), static_cast<ssize_t>(kDev));
        EXPECT_TRUE(back == std::string(kDev, '\xff')) << "the whole device is not erased";
      }
      const long growth = peak_growth_kib(req.second);
      BODY_ASSERT(growth >= 0);
      EXPECT_LT(growth, kBoundKiB) << req.first;
    }
    EXPECT_EQ(pread(fd, &back[0], kData, 0), static_cast<ssize_t>(kData));
    for (uint32_t i = 0; i < kData; ++i) {
      pattern[i] = static_cast<char>(pattern[i] & 0x0f);  // a write behind its back also only clears bits
    }
    EXPECT_TRUE(back.compare(0, kData, pattern) == 0) << "the writes did not land";
    close(fd);
    return 0;
  });
  ASSERT_TRUE(r.ran_clean());
  mtd::Observed o = mtd::observe(r.root);
  EXPECT_EQ(o.dev(2).erased, 2u * 0x20000u + 0x560000u);
  EXPECT_EQ(o.dev(2).written, 0x400000u + 0x560000u);  // the whole file merged
  EXPECT_EQ(o.dev(2).offset, 0x240000u);
}

// A measurement reads each program's own share: with YOX_BED_USAGE set,
// a program and the child it waited for each leave their line as they
// exit, the child's CPU counted in the parent's children's figures.
TEST_F(MtdSimSandbox, ProgramsReportTheirOwnShareAsTheyExit)
{
#ifdef YOX_TARGET_EMULATOR
  GTEST_SKIP() << "the host's programs do not load the target's interposer: timeout and xz leave no line";
#endif
  mtd::Sim sim = mtd::Sim::redboot();
  bed::Device dev;
  std::string data;
  for (int i = 0; i < 1 << 20; ++i) {
    data.push_back(static_cast<char>((i * 2654435761u) >> 24));
  }
  dev.file("/tmp/data", data).env("YOX_BED_USAGE", "/tmp/usage");
  sim.apply(dev);
  // A light level: the figures are what counts, and an emulated machine
  // running many cases at once is slow with a large dictionary.
  const std::string limit = std::to_string(static_cast<int>(60 * bed::time_scale()));
  bed::Run r = bed::exec(dev, {"/usr/bin/timeout", limit, "/bin/sh", "-c", "exec /usr/bin/xz -2 -c /tmp/data >/dev/null"});
  ASSERT_TRUE(r.ran_clean());
  struct Line {
    int pid = 0, ppid = 0;
    std::string comm;
    double start = 0, end = 0, user = 0, sys = 0, cuser = 0, csys = 0;
    long hwm = 0;
  };
  std::map<std::string, Line> by_comm;
  std::istringstream in(r.read("/tmp/usage"));
  for (std::string text; std::getline(in, text);) {
    std::istringstream l(text);
    Line u;
    ASSERT_TRUE(l >> u.pid >> u.ppid >> u.comm >> u.start >> u.end >> u.user >> u.sys >> u.cuser >> u.csys >> u.hwm)
        << text;
    by_comm[u.comm] = u;
  }
  ASSERT_EQ(by_comm.size(), 2u) << r.read("/tmp/usage");
  const Line &xz = by_comm["xz"], &parent = by_comm["timeout"];
  EXPECT_EQ(xz.ppid, parent.pid);
  EXPECT_LE(parent.start, xz.start);
  EXPECT_LE(xz.end, parent.end);
  EXPECT_LT(xz.start, xz.end);
  EXPECT_GT(xz.user + xz.sys, 0.0);
  EXPECT_GE(parent.cuser + parent.csys, xz.user + xz.sys);
  EXPECT_LT(parent.user + parent.sys, xz.user + xz.sys);
  EXPECT_GT(xz.hwm, 0);
}

// The kernel and controller around the flash: mounts that fail as the case
// says, the hardware-control device's requests byte for byte, the serial
// line's bytes and settings.
TEST_F(MtdSimSandbox, MountsControllerAndSerialLineAnswerAsScripted)
{
  mtd::Sim sim = mtd::Sim::redboot();
  sim.mount_fail(1, EBUSY)
      .mount_fail(2, ENODEV)
      .umount_fail(1, EINVAL)
      .bios_result(mtd::kBiosScheduleReq, EIO)
      .bios_clock("\x01\x02\x03\x04\x05\x06\x07")
      .serial();
  bed::Device dev;
  dev.dir("/tmp/m");
  sim.apply(dev);
  bed::Run r = bed::run(dev, [] {
    EXPECT_EQ(mount("none", "/tmp/m", "ext2", MS_SILENT, nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(mount("none", "/tmp/m", "vfat", MS_SILENT, nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(mount("none", "/tmp/m", "tmpfs", 0, nullptr), 0);  // the third is made
    EXPECT_EQ(umount("/tmp/m"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(umount2("/tmp/m", 0), 0);

    int bios = open("/dev/yarvbios", O_RDWR);
    unsigned char cmd[136];
    for (int i = 0; i < 136; ++i) {
      cmd[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(ioctl(bios, mtd::kBiosCommandReq, cmd), 0);
    unsigned char sched[308] = {};
    EXPECT_EQ(ioctl(bios, mtd::kBiosScheduleReq, sched), -1);
    EXPECT_EQ(errno, EIO);
    unsigned char clock[7] = {};
    EXPECT_EQ(ioctl(bios, mtd::kBiosClockReq, clock), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(clock), 7), "\x01\x02\x03\x04\x05\x06\x07");
    close(bios);

    int tty = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    EXPECT_GE(tty, 0);
    struct termios t;
    EXPECT_EQ(tcgetattr(tty, &t), 0);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8;
    EXPECT_EQ(tcsetattr(tty, TCSANOW, &t), 0);
    EXPECT_EQ(write(tty, "LA1", 3), 3);
    close(tty);
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  mtd::Observed o = mtd::observe(r.root);
  std::vector<mtd::Op> mounts = o.ops_of("mount", "");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].args, std::vector<std::string>{"none /tmp/m ext2 0x8000"});
  EXPECT_EQ(mounts[0].result, -EBUSY);
  EXPECT_EQ(mounts[2].result, 0);
  EXPECT_EQ(o.calls("umount", "0"), 2u);

  std::vector<mtd::Op> bios = o.ops_of("yarvbios", "");
  ASSERT_EQ(bios.size(), 3u);
  std::string cmd_hex;
  for (int i = 0; i < 136; ++i) {
    char b[4];
    snprintf(b, sizeof b, "%02x", i);
    cmd_hex += b;
  }
  EXPECT_EQ(bios[0].req, std::to_string(mtd::kBiosCommandReq));
  EXPECT_EQ(bios[0].args, std::vector<std::string>{cmd_hex});
  EXPECT_EQ(bios[1].args[0], std::string(308 * 2, '0'));
  EXPECT_EQ(bios[1].result, -EIO);

  EXPECT_EQ(sim.serial_output(), "LA1");
  struct termios t;
  ASSERT_TRUE(sim.serial_settings(&t));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & PARENB, 0u);
}

}  // namespace
