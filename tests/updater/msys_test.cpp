// The MSys flash engine on the simulated unit flash: the partition table,
// the plan, the write of the changed partitions, the re-partition that
// rewrites every partition from the patch or its dump, and the rollback
// after each kind of failure. Flash contents are compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/flash_fixture.h"
#include "updt_flash.h"
#include "updt_msys.h"
#include "updt_state.h"

namespace {

using bed::mtd::Sim;
using flash_test::Image;
using flash_test::Old;
using flash_test::ProgressTap;
using updt_test::RanClean;

constexpr uint32_t kUnit = 0x4000;

struct Part {
    const char *part, *file;
    uint32_t units, datalen;
};
using Layout = std::vector<Part>;

// 42 units: the bootloader and the fixed partitions take one unit each;
// rootfs has units to spare, zImage has one unit to spare.
const Layout kSmall = {
    {"RedBoot", "RedBoot.msys", 1, 0x3000},
    {"RedBoot Config", "RedBoot Config", 1, 0x100},
    {"zImage", "zImage", 8, 7 * kUnit},
    {"rd.gz", "rd.bin", 12, 10 * kUnit},
    {"rootfs", "rootfs.img", 16, 4 * kUnit},
    {"vendor", "vendor", 1, 0x200},
    {"logo", "logo.bmp", 2, 0x1000},
    {"FIS Directory", "FIS Directory", 1, 0x100},
};

std::vector<uint32_t> Units(const Layout &layout)
{
    std::vector<uint32_t> units;
    for (const Part &p : layout)
        units.push_back(p.units);
    return units;
}

// Each partition holds its own recognisable bytes.
Sim OldFlash(const Layout &layout)
{
    Sim sim = Sim::msys(Units(layout));
    for (size_t i = 0; i < layout.size(); ++i) {
        const int n = static_cast<int>(i);
        sim.put_dev(n, Old(n, layout[i].units * kUnit)).data_length(n, layout[i].datalen);
    }
    return sim;
}

std::string OldPartition(const Layout &layout, size_t i)
{
    return Old(static_cast<int>(i), layout[i].units * kUnit);
}

// The patch directory with these files, and the dumps b@ckup/mtd_<name>
// of every partition as the caller makes them before the write.
bed::Device PatchDevice(const std::string &dir, const Sim &sim, const Layout &layout,
                        const std::map<std::string, std::string> &files)
{
    bed::Device dev;
    dev.timeout(90).dir(dir).dir(dir + "/b@ckup");
    for (const auto &file : files)
        dev.file(dir + "/" + file.first, file.second);
    for (size_t i = 0; i < layout.size(); ++i)
        dev.file(dir + "/b@ckup/mtd_" + layout[i].part, OldPartition(layout, i));
    sim.apply(dev);
    return dev;
}

// Inside a body: the rows as the caller fills them, the patch directory
// as the current directory, nothing left from another run.
void EnterMsys(const Layout &layout, const std::string &dir)
{
    memset(gBootPartTable, 0, sizeof(gBootPartTable));
    for (size_t i = 0; i < layout.size(); ++i) {
        gBootPartTable[i].part = layout[i].part;
        gBootPartTable[i].file = layout[i].file;
    }
    gBootPartCount = static_cast<int>(layout.size());
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", dir.c_str());
    gEraseBlockSize = 0;
    gIsGroupUpdate = 0;
    EXPECT_EQ(0, chdir(dir.c_str()));
}

void PrintRows()
{
    for (int i = 0; i < 8; ++i) {
        const PATCHINFO &r = gBootPartTable[i];
        printf("row %u %u %u %d %d %d\n", r.start, r.datalen, r.size, r.balance, r.resize, r.fneedupdate);
    }
}

void PrintProgress(ProgressTap &tap, const char *szKey)
{
    printf("%s", szKey);
    for (int v : tap.Values())
        printf(" %d", v);
    printf("\n");
}

struct Row {
    uint32_t start, datalen, size;
    int balance, resize, fneedupdate;
    bool operator==(const Row &o) const
    {
        return start == o.start && datalen == o.datalen && size == o.size && balance == o.balance &&
               resize == o.resize && fneedupdate == o.fneedupdate;
    }
};

std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << "{" << r.start << " " << r.datalen << " " << r.size << " " << r.balance << " " << r.resize << " "
              << r.fneedupdate << "}";
}

// What a body printed: "name values..." lines.
struct Printed {
    std::map<std::string, std::vector<long>> values;
    std::vector<Row> rows;
    explicit Printed(const std::string &out)
    {
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string key;
            l >> key;
            std::vector<long> v;
            long x;
            while (l >> x)
                v.push_back(x);
            if (key == "row" && v.size() == 6)
                rows.push_back({static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                                static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5])});
            else
                values[key] = v;
        }
    }
    long at(const std::string &key, size_t i = 0) const
    {
        auto it = values.find(key);
        return it == values.end() || i >= it->second.size() ? -999 : it->second[i];
    }
    std::vector<long> all(const std::string &key) const
    {
        auto it = values.find(key);
        return it == values.end() ? std::vector<long>{} : it->second;
    }
};

// The partitions whose bytes differ from what was expected, by index.
std::string Differences(const bed::mtd::Observed &o, const std::vector<std::string> &want)
{
    std::string diff;
    for (size_t i = 0; i < want.size(); ++i)
        if (o.device(static_cast<int>(i)) != want[i])
            diff += std::to_string(i) + " ";
    return diff;
}

// The window's bytes: src, then what lay under it.
std::string Over(const std::string &src, const std::string &under)
{
    return src.size() >= under.size() ? src.substr(0, under.size()) : src + under.substr(src.size());
}

std::string Erased(uint32_t units)
{
    return std::string(units * kUnit, '\xFF');
}

std::vector<std::string> OldPartitions(const Layout &layout)
{
    std::vector<std::string> parts;
    for (size_t i = 0; i < layout.size(); ++i)
        parts.push_back(OldPartition(layout, i));
    return parts;
}

std::vector<std::string> PartitionArgs(const std::vector<uint32_t> &units)
{
    std::vector<std::string> args;
    for (uint32_t u : units)
        args.push_back(std::to_string(u));
    return args;
}

const char *const kPlainDir = "/volume1/upd@te";

// The partition table: names from the rows, bases as running sums, sizes
// and data lengths from the driver.
TEST(MSysFlash, PartitionInformationFromTheDriver)
{
    REQUIRE_BED();
    bed::Device dev = PatchDevice(kPlainDir, OldFlash(kSmall), kSmall, {});
    bed::Run r = bed::run(dev, [] {
        EnterMsys(kSmall, kPlainDir);
        FIS_DIR_ENTRY e[8];
        memset(e, 0xAB, sizeof(e));
        EXPECT_EQ(8, UPDTMSysGetPartitionInfo(e));
        uint32_t base = 0;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(0, memcmp(e[i].name, kSmall[i].part, strlen(kSmall[i].part) + 1)) << i;
            EXPECT_EQ(base, e[i].flash_base) << i;
            EXPECT_EQ(kSmall[i].units * kUnit, e[i].size) << i;
            EXPECT_EQ(kSmall[i].datalen, e[i].data_length) << i;
            base += e[i].size;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(1u, bed::mtd::observe(r.root).calls("mtd0", "MSYS_GET_INFO"));
}

// A table it cannot fill, or a driver that does not answer: -1 and the
// reason; a table is refused before the device is asked.
struct InfoRefusal {
    std::string name;
    std::function<void(Sim &)> fault;
    std::function<void()> rows;
    std::string message;
    uint64_t requests;
};

void PrintTo(const InfoRefusal &c, std::ostream *os)
{
    *os << c.name;
}

class MSysInfoRefusal : public testing::TestWithParam<InfoRefusal> {};

TEST_P(MSysInfoRefusal, FailsWithItsReason)
{
    REQUIRE_BED();
    const InfoRefusal c = GetParam();
    Sim sim = OldFlash(kSmall);
    if (c.fault)
        c.fault(sim);
    bed::Device dev = PatchDevice(kPlainDir, sim, kSmall, {});
    bed::Run r = bed::run(dev, [&c] {
        EnterMsys(kSmall, kPlainDir);
        if (c.rows)
            c.rows();
        FIS_DIR_ENTRY e[8];
        EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(e));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.logged("UPDTMSysGetPartitionInfo(")) << c.name;
    EXPECT_TRUE(r.logged(c.message)) << c.message;
    EXPECT_EQ(c.requests, bed::mtd::observe(r.root).calls("mtd0", "MSYS_GET_INFO"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MSysInfoRefusal,
    testing::Values(InfoRefusal{"RequestFails", [](Sim &s) { s.fail(0, "MSYS_GET_INFO", 1, EIO); }, nullptr,
                                "): fail to get partition information, errno = 5", 1},
                    InfoRefusal{"NoDevice", [](Sim &s) { s.missing(0); }, nullptr,
                                "): fail to open /dev/mtd0, errno = 2", 0},
                    InfoRefusal{"SevenNamedRows", nullptr, [] { gBootPartTable[7].part = nullptr; },
                                "): parameter error ", 0},
                    InfoRefusal{"NameTooLongForAnEntry", nullptr,
                                [] { gBootPartTable[3].part = "sixteen-letters!"; }, "): parameter error ", 0}),
    updt_test::CaseName<InfoRefusal>);

// The plan: a row with an image needs the image's units and is written;
// a row without one keeps its data and counts its units in the total too.
TEST(MSysFlash, PlanCountsEveryRowAndMarksTheImages)
{
    REQUIRE_BED();
    bed::Device dev = PatchDevice(kPlainDir, OldFlash(kSmall), kSmall,
                                  {{"zImage", std::string(8 * kUnit + 1, 'z')}, {"rootfs.img", "tiny"}});
    bed::Run r = bed::run(dev, [] {
        EnterMsys(kSmall, kPlainDir);
        FIS_DIR_ENTRY e[8];
        EXPECT_EQ(8, UPDTMSysGetPartitionInfo(e));
        const int init = UPDTMSysInitPatchInfo(e, 8);
        printf("init %d %u\n", init, gEraseBlockSize);
        PrintRows();
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ(0, p.at("init"));
    EXPECT_EQ(0x4000, p.at("init", 1));
    const std::vector<Row> want = {
        {0, 0x3000, kUnit, 0, 0, 0},
        {kUnit, 0x100, kUnit, 0, 0, 0},
        {2 * kUnit, 8 * kUnit + 1, 8 * kUnit, -1, 0, 1},
        {10 * kUnit, 10 * kUnit, 12 * kUnit, 2, 0, 0},
        {22 * kUnit, 4, 16 * kUnit, 15, 0, 1},
        {38 * kUnit, 0x200, kUnit, 0, 0, 0},
        {39 * kUnit, 0x1000, 2 * kUnit, 1, 0, 0},
        {41 * kUnit, 0x100, kUnit, 0, 0, 0},
    };
    EXPECT_EQ(want, p.rows);
    EXPECT_TRUE(r.logged("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    EXPECT_TRUE(r.logged("PATCHINFO: partition[zImage] file[zImage] start = [0x00008000] size[0x131072] "
                         "datalen=[0x00020001] nblock[9] balance[-1] fneedupdate[1]"));
    EXPECT_TRUE(r.logged("PATCHINFO: partition[rd.gz] file[rd.bin] start = [0x00028000] size[0x196608] "
                         "datalen=[0x00028000] nblock[10] balance[2] fneedupdate[0]"));
    EXPECT_TRUE(r.logged("): file [rd.bin] not included in the patch package "));
    EXPECT_EQ(0u, bed::mtd::observe(r.root).calls("mtd0", "MSYS_FORMAT"));
}

// The whole flash: exactly 967 units pass, one more fails. zImage is the
// only image; the other rows count their data lengths (1 byte is a unit).
TEST(MSysFlash, PlanOfTheWholeFlashPassesOneUnitMoreFails)
{
    REQUIRE_BED();
    const Layout full = {
        {"RedBoot", "RedBoot.msys", 1, 1},       {"RedBoot Config", "RedBoot Config", 1, kUnit},
        {"zImage", "zImage", 192, 0},            {"rd.gz", "rd.bin", 320, 320 * kUnit},
        {"rootfs", "rootfs.img", 448, 448 * kUnit}, {"vendor", "vendor", 1, 1},
        {"logo", "logo.bmp", 1, kUnit},          {"FIS Directory", "FIS Directory", 1, kUnit},
    };
    Sim sim = Sim::msys(Units(full));
    for (int i = 0; i < 8; ++i)
        sim.data_length(i, full[static_cast<size_t>(i)].datalen);
    for (const uint32_t extra : {0u, 1u}) {
        bed::Device d;
        d.dir(kPlainDir).file(std::string(kPlainDir) + "/zImage", "");
        sim.apply(d);
        bed::Run run = bed::run(d, [full, extra] {
            EnterMsys(full, kPlainDir);
            FIS_DIR_ENTRY e[8];
            EXPECT_EQ(8, UPDTMSysGetPartitionInfo(e));
            EXPECT_EQ(0, truncate("zImage", 194 * kUnit + extra));
            printf("init %d\n", UPDTMSysInitPatchInfo(e, 8));
            return 0;
        });
        ASSERT_TRUE(RanClean(run));
        EXPECT_EQ(extra == 0 ? 0 : -1, Printed(run.out).at("init")) << extra;
        EXPECT_EQ(extra != 0, run.logged("): the binary size exceeds flash size limit(total = 968 blocks)"));
    }
}

// The flash stage in one body: table, plan, write, and the rollback when
// the write fails (or always, when asked).
struct Stage {
    Layout layout = kSmall;
    std::string dir = kPlainDir;
    bool fGroup = false;
    bool fRollBackAlways = false;
    bool fRollBackOnFailure = true;
};

bed::Run RunStage(const bed::Device &dev, const Stage &s)
{
    return bed::run(dev, [s] {
        ProgressTap tap;
        EnterMsys(s.layout, s.dir);
        gIsGroupUpdate = s.fGroup ? 1 : 0;
        FIS_DIR_ENTRY e[8];
        EXPECT_EQ(8, UPDTMSysGetPartitionInfo(e));
        EXPECT_EQ(0, UPDTMSysInitPatchInfo(e, 8));
        int flag = 0;
        const int patch = UPDTMSysDoPatch(e, 8, &flag);
        printf("patch %d %d\n", patch, flag);
        PrintRows();
        PrintProgress(tap, "progress");
        if ((patch != 0 && s.fRollBackOnFailure) || s.fRollBackAlways) {
            printf("rollback %d\n", UPDTMSysRollBack(e, 8, flag));
            PrintProgress(tap, "progress+rollback");
        }
        return 0;
    });
}

// No image outgrows its partition: only the marked rows are written, each
// over its old bytes, and the progress counts by row index.
TEST(MSysFlash, WritesOnlyTheMarkedRows)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kSmall);
    const std::string loader = Image('b', 0x2345), zImage = Image('z', 5 * kUnit + 17);
    bed::Device dev = PatchDevice(kPlainDir, sim, kSmall, {{"RedBoot.msys", loader}, {"zImage", zImage}});
    bed::Run r = RunStage(dev, Stage());
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ(0, p.at("patch"));
    EXPECT_EQ(0, p.at("patch", 1));
    EXPECT_EQ((std::vector<long>{65, 75}), p.all("progress"));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    std::vector<std::string> want = OldPartitions(kSmall);
    want[0] = Over(loader, want[0]);
    want[2] = Over(zImage, want[2]);
    EXPECT_EQ("", Differences(o, want));
    EXPECT_EQ(0u, o.calls("mtd0", "MSYS_FORMAT") + o.calls("mtd0", "MSYS_PARTITION"));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(kSmall[static_cast<size_t>(i)].units * kUnit, o.dev(i).size) << i;
    EXPECT_TRUE(r.logged("szCmd=[/bin/dd if='/volume1/upd@te/zImage' of=/dev/mtd2 bs=16384]"));
    EXPECT_TRUE(r.logged("UPDTMSysDoPatch: skip updating [RedBoot Config]"));
    EXPECT_TRUE(r.logged("UPDTMSysDoPatch: Finish updating [zImage]"));
    EXPECT_FALSE(r.logged("NEED RE-PARTITION"));
}

// zImage one unit too large: rootfs, with the most units to spare, lends
// one; the flash is formatted and divided anew and every partition is
// written again, from the patch or its dump (rootfs's dump is a unit
// longer than its new partition). A patch directory whose name holds a
// blank, quotes and a $ changes no command.
struct Dir {
    std::string name, dir;
};

void PrintTo(const Dir &c, std::ostream *os)
{
    *os << c.name;
}

class MSysRepartition : public testing::TestWithParam<Dir> {};

const std::vector<uint32_t> kRebalanced = {1, 1, 9, 12, 15, 1, 2, 1};

TEST_P(MSysRepartition, RewritesEveryPartition)
{
    REQUIRE_BED();
    Stage stage;
    stage.dir = GetParam().dir;
    const std::string zImage = Image('z', 8 * kUnit + 0x100);
    bed::Run r = RunStage(PatchDevice(stage.dir, OldFlash(kSmall), kSmall, {{"zImage", zImage}}), stage);
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ(0, p.at("patch"));
    EXPECT_EQ(1, p.at("patch", 1)) << "re-partitioned";
    EXPECT_EQ((std::vector<long>{65, 70, 75, 80, 85, 90, 95, 100}), p.all("progress"));
    ASSERT_EQ(8u, p.rows.size());
    EXPECT_EQ(-1, p.rows[4].resize) << "rootfs lends";
    EXPECT_EQ(1, p.rows[2].resize);

    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    const auto formats = o.ops_of("mtd0", "MSYS_FORMAT");
    const auto partitions = o.ops_of("mtd0", "MSYS_PARTITION");
    ASSERT_EQ(1u, formats.size());
    EXPECT_EQ(std::vector<std::string>{"967"}, formats[0].args);
    ASSERT_EQ(1u, partitions.size());
    EXPECT_EQ(PartitionArgs(kRebalanced), partitions[0].args);
    std::vector<std::string> want;
    for (size_t i = 0; i < 8; ++i)
        want.push_back(Over(i == 2 ? zImage : OldPartition(kSmall, i), Erased(kRebalanced[i])));
    EXPECT_EQ("", Differences(o, want));
    EXPECT_EQ(15 * kUnit, o.dev(4).size);
    EXPECT_TRUE(r.logged("UPDTMSysDoPatch(") && r.logged("): NEED RE-PARTITION!!"));
    EXPECT_TRUE(r.logged("of=/dev/mtd4 bs=16384 count=15]")) << "the dump is cut to the partition";
    EXPECT_TRUE(r.logged("of=/dev/mtd3 bs=16384]")) << "a dump that fits goes whole";
}

// After the re-partitioned write, the rollback formats back to the old
// sizes and every partition is its old self again.
TEST_P(MSysRepartition, RollsBackToTheOldLayout)
{
    REQUIRE_BED();
    Stage stage;
    stage.dir = GetParam().dir;
    stage.fRollBackAlways = true;
    const Sim sim = OldFlash(kSmall);
    bed::Run r = RunStage(PatchDevice(stage.dir, sim, kSmall, {{"zImage", Image('z', 8 * kUnit + 0x100)}}), stage);
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ(0, p.at("patch"));
    EXPECT_EQ(0, p.at("rollback"));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_TRUE(o.flash == sim.flash);
    const auto partitions = o.ops_of("mtd0", "MSYS_PARTITION");
    ASSERT_EQ(2u, partitions.size());
    EXPECT_EQ(PartitionArgs(Units(kSmall)), partitions[1].args);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(kSmall[static_cast<size_t>(i)].units * kUnit, o.dev(i).size) << i;
    EXPECT_TRUE(r.logged("UPDTMSysRollBack: Finish updating [FIS Directory]"));
}

INSTANTIATE_TEST_SUITE_P(Dirs, MSysRepartition,
                         testing::Values(Dir{"Plain", kPlainDir}, Dir{"BlankQuotesDollar", "/volume1/up d'a\"te $HOME"}),
                         updt_test::CaseName<Dir>);

TEST(MSysFlash, ShellSpecialDirectoryIsQuotedInTheCommand)
{
    REQUIRE_BED();
    Stage stage;
    stage.dir = "/volume1/a b'c$(touch /tmp/ran)";
    bed::Run r = RunStage(PatchDevice(stage.dir, OldFlash(kSmall), kSmall, {{"zImage", Image('z', 100)}}), stage);
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(0, Printed(r.out).at("patch"));
    EXPECT_TRUE(r.logged("szCmd=[/bin/dd if='/volume1/a b'\\''c$(touch /tmp/ran)/zImage' of=/dev/mtd2 bs=16384]"));
    EXPECT_FALSE(r.exists("/tmp/ran"));
}

// A failure during the write, then the rollback with the flag as the write
// left it: the flash equals the old one byte for byte, sizes as before.
struct WriteFailure {
    std::string name;
    std::function<void(Sim &)> fault;
    std::map<std::string, std::string> files;
    int flag;          // as the write leaves it
    uint64_t formats;  // requests in all, the rollback's included
    bool fNativeOnly;  // needs dd to load the interposer
};

void PrintTo(const WriteFailure &c, std::ostream *os)
{
    *os << c.name;
}

class MSysWriteFailure : public testing::TestWithParam<WriteFailure> {};

TEST_P(MSysWriteFailure, RollBackRestoresTheOldFlash)
{
    REQUIRE_BED();
    const WriteFailure c = GetParam();
#ifdef YOX_TARGET_EMULATOR
    if (c.fNativeOnly)
        GTEST_SKIP() << "the host's dd does not load the target's interposer: its writes cannot fail here";
#endif
    Sim sim = OldFlash(kSmall);
    if (c.fault)
        c.fault(sim);
    bed::Run r = RunStage(PatchDevice(kPlainDir, sim, kSmall, c.files), Stage());
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ(-1, p.at("patch"));
    EXPECT_EQ(c.flag, p.at("patch", 1));
    EXPECT_EQ(0, p.at("rollback"));
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_TRUE(o.flash == sim.flash) << Differences(o, OldPartitions(kSmall));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(sim.state.devs[static_cast<size_t>(i)].offset, o.dev(i).offset) << i;
        EXPECT_EQ(kSmall[static_cast<size_t>(i)].units * kUnit, o.dev(i).size) << i;
    }
    EXPECT_EQ(c.formats, o.calls("mtd0", "MSYS_FORMAT"));
    const auto partitions = o.ops_of("mtd0", "MSYS_PARTITION");
    if (c.flag == 1) {
        ASSERT_FALSE(partitions.empty());
        EXPECT_EQ(PartitionArgs(Units(kSmall)), partitions.back().args);
    }
    // Every partition came back from its dump, in row order.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(r.logged("UPDTMSysRollBack: Finish updating [" + std::string(kSmall[i].part) + "]")) << i;
    const std::vector<long> progress = p.all("progress+rollback");
    ASSERT_GE(progress.size(), 8u);
    EXPECT_EQ((std::vector<long>{65, 70, 75, 80, 85, 90, 95, 100}),
              std::vector<long>(progress.end() - 8, progress.end()));
}

const std::string kTooLarge = Image('z', 8 * kUnit + 0x100);

INSTANTIATE_TEST_SUITE_P(
    Table, MSysWriteFailure,
    testing::Values(
        WriteFailure{"FormatFails", [](Sim &s) { s.fail(0, "MSYS_FORMAT", 1, EIO); }, {{"zImage", kTooLarge}}, 1, 2,
                     false},
        WriteFailure{"PartitionRequestFails", [](Sim &s) { s.fail(0, "MSYS_PARTITION", 1, EIO); },
                     {{"zImage", kTooLarge}}, 1, 2, false},
        WriteFailure{"DdFailsOnRow3AfterTheRepartition", nullptr, {{"zImage", kTooLarge}, {"rd.bin/x", "a dir"}}, 1,
                     2, false},
        WriteFailure{"DeviceRefusesAWriteOnRow4", [](Sim &s) { s.fail(4, "write", 3, EIO); },
                     {{"zImage", kTooLarge}}, 1, 2, true},
        WriteFailure{"DdFailsOnRow3WithoutRepartition", nullptr,
                     {{"zImage", Image('z', 3 * kUnit)}, {"rd.bin/x", "a dir"}}, 0, 0, false}),
    updt_test::CaseName<WriteFailure>);

// A dump longer than the partition it goes to: dd stops at the
// partition's end and fails, which is why the write cuts such a dump.
TEST(MSysFlash, BedRefusesADdPastThePartitionsEnd)
{
    REQUIRE_BED();
#ifdef YOX_TARGET_EMULATOR
    GTEST_SKIP() << "the host's dd does not load the target's interposer: the bed cuts its writes silently";
#endif
    bed::Device dev;
    dev.file("/tmp/dump", std::string(2 * kUnit, 'd'));
    Sim::msys({1, 1, 1, 1, 1, 1, 1, 1}).apply(dev);
    bed::Run r = bed::run(dev, [] {
        const int status = system("/bin/dd if=/tmp/dump of=/dev/mtd3 bs=16384 2>/dev/null");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(1, r.exit_code) << "dd's status";
    EXPECT_TRUE(bed::mtd::observe(r.root).device(3) == std::string(kUnit, 'd'));
}

// A group update that needs a re-partition must bring every image: one
// missing stops the write before any request or change to the rows.
TEST(MSysFlash, GroupUpdateWithAMissingImageChangesNothing)
{
    REQUIRE_BED();
    const Sim sim = OldFlash(kSmall);
    std::map<std::string, std::string> files;
    for (const Part &part : kSmall)
        files[part.file] = "x";
    files["zImage"] = kTooLarge;
    files.erase("rd.bin");
    Stage stage;
    stage.fGroup = true;
    stage.fRollBackOnFailure = false;
    bed::Run r = RunStage(PatchDevice(kPlainDir, sim, kSmall, files), stage);
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ(-1, p.at("patch"));
    EXPECT_EQ(0, p.at("patch", 1));
    EXPECT_TRUE(r.logged("): failed to update. [rd.bin] does not exist"));
    for (const Row &row : p.rows)
        EXPECT_EQ(0, row.resize);
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_EQ(0u, o.calls("mtd0", "MSYS_FORMAT") + o.calls("mtd0", "MSYS_PARTITION"));
    EXPECT_TRUE(o.flash == sim.flash);
    EXPECT_TRUE(p.all("progress").empty());
}

// The format request: eight counts or nothing is sent; each request's
// failure with its errno.
struct FormatCase {
    std::string name;
    std::function<void(Sim &)> fault;
    int cBlocks;
    bool fNull;
    int result;
    std::string message;
    uint64_t formats, partitions;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

class MSysFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(MSysFormat, SendsBothRequestsOrFails)
{
    REQUIRE_BED();
    const FormatCase c = GetParam();
    Sim sim = OldFlash(kSmall);
    if (c.fault)
        c.fault(sim);
    bed::Device dev;
    sim.apply(dev);
    bed::Run r = bed::run(dev, [&c] {
        const uint32_t blocks[8] = {1, 1, 9, 11, 16, 1, 2, 1};
        printf("format %d\n", UPDTMSysFormat(c.fNull ? nullptr : blocks, c.cBlocks));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(c.result, Printed(r.out).at("format"));
    if (!c.message.empty()) {
        EXPECT_TRUE(r.logged("UPDTMSysFormat(") && r.logged(c.message)) << c.message;
    }
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_EQ(c.formats, o.calls("mtd0", "MSYS_FORMAT"));
    EXPECT_EQ(c.partitions, o.calls("mtd0", "MSYS_PARTITION"));
    if (c.result == 0) {
        EXPECT_EQ(std::vector<std::string>{"967"}, o.ops_of("mtd0", "MSYS_FORMAT")[0].args);
        EXPECT_EQ(PartitionArgs({1, 1, 9, 11, 16, 1, 2, 1}), o.ops_of("mtd0", "MSYS_PARTITION")[0].args);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MSysFormat,
    testing::Values(FormatCase{"EightCounts", nullptr, 8, false, 0, "", 1, 1},
                    FormatCase{"SevenCounts", [](Sim &s) { s.missing(0); }, 7, false, -1, "): parameter error", 0, 0},
                    FormatCase{"NoCounts", [](Sim &s) { s.missing(0); }, 8, true, -1, "): parameter error", 0, 0},
                    FormatCase{"NoDevice", [](Sim &s) { s.missing(0); }, 8, false, -1,
                               "): failed to open /dev/mtd0, errno = 2", 0, 0},
                    FormatCase{"FormatFails", [](Sim &s) { s.fail(0, "MSYS_FORMAT", 1, EIO); }, 8, false, -1,
                               "): failed to format, errno = 5", 1, 0},
                    FormatCase{"PartitionFails", [](Sim &s) { s.fail(0, "MSYS_PARTITION", 1, EIO); }, 8, false, -1,
                               "): failed to partition, errno = 5", 1, 1}),
    updt_test::CaseName<FormatCase>);

// Fewer than eight rows or entries: each routine refuses before any
// request or command, and the rows stay as they were. No rows at all keep
// their plain answers.
struct ShortTable {
    std::string name;
    int rows, entries;
    int result;
};

void PrintTo(const ShortTable &c, std::ostream *os)
{
    *os << c.name;
}

class MSysShortTable : public testing::TestWithParam<ShortTable> {};

TEST_P(MSysShortTable, EveryRoutineRefusesIt)
{
    REQUIRE_BED();
    const ShortTable c = GetParam();
    const Sim sim = OldFlash(kSmall);
    bed::Device dev = PatchDevice(kPlainDir, sim, kSmall, {{"zImage", kTooLarge}, {"rd.bin", "r"}});
    bed::Run r = bed::run(dev, [&c] {
        EnterMsys(kSmall, kPlainDir);
        FIS_DIR_ENTRY e[8];
        EXPECT_EQ(8, UPDTMSysGetPartitionInfo(e));
        // The rows as a plan left them, zImage one unit short.
        EXPECT_EQ(0, UPDTMSysInitPatchInfo(e, 8));
        PATCHINFO before[UPDT_PATCHINFO_TABLE_ROWS];
        for (int i = c.rows; i < 8; ++i)
            gBootPartTable[i] = PATCHINFO{};
        gBootPartCount = c.rows;
        memcpy(before, gBootPartTable, sizeof(before));
        gEraseBlockSize = 0;
        int flag = 0;
        const int init = UPDTMSysInitPatchInfo(e, c.entries);
        const int patch = UPDTMSysDoPatch(e, c.entries, &flag);
        // Refused before the format that the flag asks for.
        const int rollback = UPDTMSysRollBack(e, c.entries, c.result != 0 ? 1 : 0);
        printf("results %d %d %d %d\n", init, patch, rollback, flag);
        EXPECT_EQ(0, memcmp(before, gBootPartTable, sizeof(before)));
        printf("unit %u\n", gEraseBlockSize);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    const Printed p(r.out);
    EXPECT_EQ((std::vector<long>{c.result, c.result, c.result, 0}), p.all("results"));
    if (c.result != 0) {
        EXPECT_EQ(0, p.at("unit"));
        for (const char *routine : {"UPDTMSysInitPatchInfo(", "UPDTMSysDoPatch(", "UPDTMSysRollBack("}) {
            bool refused = false;
            for (const bed::LogLine &line : r.syslog)
                refused |= line.text.find(routine) != std::string::npos &&
                           line.text.find("): parameter error ") != std::string::npos;
            EXPECT_TRUE(refused) << routine;
        }
    }
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    EXPECT_EQ(0u, o.calls("mtd0", "MSYS_FORMAT") + o.calls("mtd0", "MSYS_PARTITION"));
    EXPECT_TRUE(o.flash == sim.flash);
    EXPECT_FALSE(r.logged("/bin/dd"));
}

INSTANTIATE_TEST_SUITE_P(Table, MSysShortTable,
                         testing::Values(ShortTable{"SixRows", 6, 8, -1}, ShortTable{"SevenEntries", 8, 7, -1},
                                         ShortTable{"NoRows", 0, 8, 0}),
                         updt_test::CaseName<ShortTable>);

} // namespace
