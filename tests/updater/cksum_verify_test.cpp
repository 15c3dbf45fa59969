// The verifier of checksum.yarv in the bed, against lines made from the
// bed's own tool (whose stand-in prints the device's algorithm 3 for "-o 3").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/cksum_fixture.h"
#include "testbed.h"
#include "updt_cksum.h"
#include "ylibc_error.h"

namespace {

using cksum_test::Fields;
using cksum_test::FieldsOf;
using cksum_test::ListOf;
using cksum_test::WriteFile;
using Strings = std::vector<std::string>;
using updt_test::RanClean;

// The list that every test writes under /d before calling the verifier with "/d". Cases that put a
// list on the device beforehand use this same path.
const std::string kList = "/d/checksum.yarv";

// Deterministic content: the same n and seed give the same bytes on every run, because mt19937's
// sequence is fixed by the standard. Each byte is the low 8 bits of one draw, so NULs and high
// bytes occur. Different seeds keep the files' contents apart.
std::string Bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &ch : s)
        ch = static_cast<char>(gen() & 0xFF);
    return s;
}

// The verifier's own tool calls: the fixture's one call comes first.
std::vector<bed::Call> VerifierCalls(const bed::Run &r)
{
    std::vector<bed::Call> calls = r.calls_of("cksum");
    // The guard matters because erase(begin()) on an empty vector is undefined. A run that never
    // started the tool gives an empty result.
    if (!calls.empty())
        calls.erase(calls.begin());
    return calls;
}

// The argv the verifier is expected to pass: "-o", "3", then the paths in order. For example,
// Args({"/d/a"}) is {"-o", "3", "/d/a"}. So a size of 3 marks a call for a single file, and size
// minus 2 counts the files in a call.
Strings Args(const Strings &paths)
{
    Strings argv{"-o", "3"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    return argv;
}

// Regular, empty, nested, device, FIFO and link entries, written in four whitespace layouts, must
// verify to 0 through both entry points. The test runs twice so that the last, newline-less line
// is once a regular file and once the link.
TEST(CksumVerify, EveryKindOfFilePasses)
{
    REQUIRE_BED();
    struct Ending {
        const char *name;
        const char *last; // the last line's file
        bool fToolLine;   // /tmp/cksum.tmp then holds the tool's line, else "0 <link size>\n"
    };
    // In both endings the last line uses layout 3, since 7 % 4 == 3, so only its missing newline
    // sets it apart.
    const Ending endings[] = {{"file last", "sub/x", true}, {"link last", "link", false}};
    for (const Ending &e : endings) {
        SCOPED_TRACE(e.name);
        bed::Device dev;
        dev.file("/d/zImage", Bytes(70000, 1))
            .file("/d/rd.gz", "abc")
            .file("/d/empty", "")
            .file("/d/sub/x", Bytes(100, 2))
            .symlink("/d/link", "zImage");
        bed::Run r = bed::run(dev, [&e] {
            cksum_test::MakeNodes("/d");
            Strings names{"zImage", "rd.gz", "empty", "blk", "chr", "fifo", "link", "sub/x"};
            // The last line's file goes last.
            names.erase(std::find(names.begin(), names.end(), e.last));
            // e.last is always one of names, so find never returns end() before the erase.
            names.push_back(e.last);
            const std::vector<Fields> f = FieldsOf("/d", names);
            std::string list;
            for (size_t i = 0; i < f.size(); ++i) {
                // With eight names each layout is used twice: i = 0 and 4 get leading blanks, 1
                // and 5 tab runs, 2 and 6 trailing words, and 3 and 7 the plain line.
                switch (i % 4) {
                case 0:
                    list += "  " + f[i].Line() + "\n"; // leading blanks
                    break;
                case 1:
                    // Same token order as Line(), but with tab, space-tab and double-tab
                    // separators, so the verifier must treat any run of blanks and tabs as one
                    // separator.
                    list += f[i].crc + "\t" + f[i].size + " \t" + f[i].name + "\t\t" + f[i].sample + "\t" + f[i].sum + "\n";
                    break;
                case 2:
                    list += f[i].Line() + " more words\tafter the fifth\n";
                    break;
                default:
                    list += f[i].Line() + "\n";
                }
            }
            list.pop_back(); // the last line ends without a newline
            WriteFile(kList, list);
            // Two verifications, each expected to start the tool once. These are calls[0] and
            // calls[1] below.
            EXPECT_EQ(0, CksumFileVerify("/d", 0));
            EXPECT_EQ(0, YARVCksumVerify("/d"));
            // What the last line's file called for; the tool names the path.
            const std::string want = e.fToolLine ? cksum_test::ToolLines({std::string("/d/") + e.last})[0] : "0 6\n";
            // Printed so that r.out can be compared with what the verifier left in CKSUM_TMP_FILE:
            // the output for the last line's file.
            printf("%s", want.c_str());
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(r.out, r.read(CKSUM_TMP_FILE));
        EXPECT_TRUE(r.syslog.empty());
        // One start of the tool per verification, over the regular files in
        // line order; devices, the FIFO and the link are never given to it.
        Strings regular;
        // The regular files keep their line order. When the link is last, the list is zImage,
        // rd.gz, empty, sub/x. When sub/x is last it is appended and ends in the same place.
        for (const char *name : {"zImage", "rd.gz", "empty", "sub/x"}) {
            if (std::string(name) != e.last)
                regular.push_back(std::string("/d/") + name);
        }
        if (e.fToolLine)
            regular.push_back(std::string("/d/") + e.last);
        const std::vector<bed::Call> calls = VerifierCalls(r);
        // The third call, present only when a regular file is last, is the ToolLines call made
        // after both verifications. Its argv is not checked.
        ASSERT_EQ(2u + (e.fToolLine ? 1u : 0u), calls.size()); // and the expected line's call
        EXPECT_EQ(Args(regular), calls[0].argv);
        EXPECT_EQ(Args(regular), calls[1].argv);
    }
}

// line builds the second list line from the fields of /d/bad, and nullptr lists the good line
// alone. setup adjusts the device before the run.
struct RefusalCase {
    const char *name;
    std::function<std::string(const Fields &bad)> line; // the line after the good one
    int want;
    std::function<void(bed::Device &)> setup;
};

// Adds delta to a decimal string, so Plus("100", -1) gives "99". stoll throws on text that is not
// a number, so it is only given fields made by the fixture.
std::string Plus(const std::string &number, int64_t delta)
{
    return std::to_string(std::stoll(number) + delta);
}

// Each list holds the good line, a line for /d/bad, a valid line for /d/later and a line for an
// absent file. The verifier must return the case's code and must not go past the bad line.
TEST(CksumVerify, RefusalsStopAtTheBadLine)
{
    REQUIRE_BED();
    // "bad" has 10 bytes; a 252-character name fills the 255-character path.
    const std::string longName(252, 'n');
    const RefusalCase cases[] = {
        {"good line alone", nullptr, 0, nullptr},
        {"sample below the size", [](const Fields &f) { Fields g = f; g.sample = "9"; return g.Line(); },
         CKSUM_ERR_OFFSET, nullptr},
        // A verdict never left to a random draw.
        {"negative sample", [](const Fields &f) { Fields g = f; g.sample = "-1"; return g.Line(); }, CKSUM_ERR_OFFSET,
         nullptr},
        {"most negative sample", [](const Fields &f) { Fields g = f; g.sample = "-99999999999"; return g.Line(); },
         CKSUM_ERR_OFFSET, nullptr},
        {"sample past the end", [](const Fields &f) { Fields g = f; g.sample = "21"; return g.Line(); },
         CKSUM_ERR_SHORT_READ, nullptr},
        {"missing file", [](const Fields &f) { Fields g = f; g.name = "gone"; return g.Line(); }, ERR_STAT_FAILED,
         nullptr},
        {"sum differs", [](const Fields &f) { Fields g = f; g.sum = Plus(f.sum, 1); return g.Line(); },
         CKSUM_ERR_MISMATCH, nullptr},
        {"size differs", [](const Fields &f) { Fields g = f; g.size = "11"; return g.Line(); }, CKSUM_ERR_MISMATCH,
         nullptr},
        {"CRC differs", [](const Fields &f) { Fields g = f; g.crc = Plus(f.crc, -1); return g.Line(); },
         CKSUM_ERR_MISMATCH, nullptr},
        {"size with a leading zero", [](const Fields &f) { Fields g = f; g.size = "010"; return g.Line(); },
         CKSUM_ERR_MISMATCH, nullptr},
        {"four tokens",
         [](const Fields &f) { return f.crc + " " + f.size + " " + f.name + " " + f.sample; }, CKSUM_ERR_MISMATCH,
         nullptr},
        {"empty line", [](const Fields &) { return std::string(); }, CKSUM_ERR_MISMATCH, nullptr},
        {"line of blanks", [](const Fields &) { return std::string(" \t  "); }, CKSUM_ERR_MISMATCH, nullptr},
        // Cut at 15 characters, its last digit becomes the size and the size
        // the name.
        {"CRC of 16 characters",
         [](const Fields &f) { Fields g = f; g.crc = std::string(16 - f.crc.size(), '0') + f.crc; return g.Line(); },
         ERR_STAT_FAILED, nullptr},
        // Past 511 characters the rest is read as a line of its own.
        {"line over 511 characters",
         [](const Fields &f) { return f.Line() + std::string(520, ' ') + "x y"; }, CKSUM_ERR_MISMATCH, nullptr},
        {"the tool fails for the file", [](const Fields &f) { return f.Line(); }, ERR_SYSCALL,
         [](bed::Device &dev) { dev.standin_fail_on_arg("cksum", "/d/bad", 3); }},
        {"the tool prints nothing for the file", [](const Fields &f) { return f.Line(); }, CKSUM_ERR_MISMATCH,
         [](bed::Device &dev) { dev.standin_fail_on_arg("cksum", "/d/bad", 0); }},
        // Cut to 255 characters, the path would name the other file.
        {"path longer than 255 characters",
         [longName](const Fields &f) { Fields g = f; g.name = longName + "x"; return g.Line(); }, CKSUM_ERR_MISMATCH,
         [longName](bed::Device &dev) { dev.file("/d/" + longName, Bytes(10, 7)); }},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        // /d/bad has 10 bytes, the figure the sample cases are built on. /d/good is large enough
        // to need real reading.
        dev.file("/d/good", Bytes(5000, 3)).file("/d/bad", Bytes(10, 7)).file("/d/later", "later");
        // Applied before bed::run, so the failing tool or the extra file is already in place when
        // the verifier starts.
        if (c.setup)
            c.setup(dev);
        bed::Run r = bed::run(dev, [&c] {
            const std::vector<Fields> f = FieldsOf("/d", {"good", "bad", "later"});
            std::string list = f[0].Line() + "\n";
            if (c.line)
                list += c.line(f[1]) + "\n" + f[2].Line() + "\n" + "0 0 never-examined 0 0\n";
            WriteFile(kList, list);
            EXPECT_EQ(c.want, CksumFileVerify("/d", 0));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_TRUE(r.syslog.empty());
        // The line after the bad one is never verified on its own.
        for (const bed::Call &call : VerifierCalls(r)) {
            // Only calls for a single file are checked, because a batch call may list /d/later
            // along with the others.
            if (call.argv.size() == 3u) {
                EXPECT_NE("/d/later", call.argv[2]);
            }
        }
    }
}

// totals builds the "#" line from the two files' summed size, sample and sum, and nullptr leaves
// it out. strict is passed as CksumFileVerify's second argument.
struct TotalsCase {
    const char *name;
    std::function<std::string(int64_t size, int64_t sample, int64_t sum)> totals; // the "#" line; nullptr: none
    int strict;
    int want;
};

TEST(CksumVerify, TotalsLine)
{
    REQUIRE_BED();
    const TotalsCase cases[] = {
        {"matching", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksum " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c); }, 0, 0},
        {"blank after #, tabs, trailing words",
         [](int64_t a, int64_t b, int64_t c) { return "# \tYarvcksum\t" + std::to_string(a) + "\t" + std::to_string(b) + "  " + std::to_string(c) + " end"; }, 0, 0},
        {"strict with totals", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksum " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c); }, 1, 0},
        {"strict without totals", nullptr, 1, CKSUM_ERR_MISMATCH},
        {"without totals", nullptr, 0, 0},
        {"lower-case word", [](int64_t a, int64_t b, int64_t c) { return "#yarvcksum " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c); }, 0, CKSUM_ERR_MISMATCH},
        {"longer word", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksums " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c); }, 0, CKSUM_ERR_MISMATCH},
        {"# alone", [](int64_t, int64_t, int64_t) { return std::string("#"); }, 0, CKSUM_ERR_MISMATCH},
        {"two totals", [](int64_t a, int64_t b, int64_t) { return "#Yarvcksum " + std::to_string(a) + " " + std::to_string(b); }, 0, CKSUM_ERR_MISMATCH},
        {"sizes off by one", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksum " + std::to_string(a + 1) + " " + std::to_string(b) + " " + std::to_string(c); }, 0, CKSUM_ERR_MISMATCH},
        {"samples off by one", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksum " + std::to_string(a) + " " + std::to_string(b - 1) + " " + std::to_string(c); }, 0, CKSUM_ERR_MISMATCH},
        {"sums off by one", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksum " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c + 1); }, 0, CKSUM_ERR_MISMATCH},
        // Saturates as the device's strtol does instead of wrapping onto the total.
        {"sizes beyond 32 bits", [](int64_t a, int64_t b, int64_t c) { return "#Yarvcksum " + std::to_string(a + (int64_t{1} << 32)) + " " + std::to_string(b) + " " + std::to_string(c); }, 0, CKSUM_ERR_MISMATCH},
    };
    for (const TotalsCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        // /d/b is 5 bytes, so with /d/a the size total is 3000 + 5 = 3005.
        dev.file("/d/a", Bytes(3000, 4)).file("/d/b", "12345").file("/d/after", "after");
        bed::Run r = bed::run(dev, [&c] {
            const std::vector<Fields> f = FieldsOf("/d", {"a", "b", "after"});
            std::string list = f[0].Line() + "\n" + f[1].Line() + "\n";
            if (c.totals) {
                auto n = [](const std::string &s) { return int64_t{std::stoll(s)}; };
                // Each total is an int64 sum of the fixture's decimal fields, so a case's offset
                // of 1 or 2^32 applies to exact values.
                list += c.totals(n(f[0].size) + n(f[1].size), n(f[0].sample) + n(f[1].sample), n(f[0].sum) + n(f[1].sum)) + "\n";
                // Never read: not even handed to the tool.
                list += f[2].Line() + "\n\nno line at all\n";
            }
            WriteFile(kList, list);
            EXPECT_EQ(c.want, CksumFileVerify("/d", c.strict));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        // Every verifier call names exactly a and b, in order, whatever the totals line or strict
        // setting.
        for (const bed::Call &call : VerifierCalls(r))
            EXPECT_EQ(Args({"/d/a", "/d/b"}), call.argv);
    }
}

TEST(CksumVerify, TotalsWithoutDataOrWrapping)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        const char *list;
        int strict, want;
    };
    // FIFOs pass whatever their sample, so samples can reach the 32-bit edge.
    const Case cases[] = {
        {"totals alone", "#Yarvcksum 0 0 0\n", 0, CKSUM_ERR_MISMATCH},
        {"totals alone, strict", "#Yarvcksum 0 0 0\n", 1, CKSUM_ERR_MISMATCH},
        {"empty file", "", 0, CKSUM_ERR_MISMATCH},
        {"sample total wraps",
         "0 0 fifo 2000000000 1824\n0 0 fifo 2000000000 1824\n#Yarvcksum 0 -294967296 3648\n", 0, 0},
        {"sample total unwrapped",
         "0 0 fifo 2000000000 1824\n0 0 fifo 2000000000 1824\n#Yarvcksum 0 4000000000 3648\n", 0, CKSUM_ERR_MISMATCH},
        {"samples at the 32-bit edges",
         "0 0 fifo 2147483647 1824\n0 0 fifo -2147483648 1824\n#Yarvcksum 0 -1 3648\n", 1, 0},
        {"samples beyond them saturate",
         "0 0 fifo 99999999999 1824\n0 0 fifo -99999999999 1824\n#Yarvcksum 0 -1 3648\n", 1, 0},
    };
    // Two samples of 2000000000 total 4000000000, which in 32 bits wraps to 4000000000 -
    // 4294967296 = -294967296. Only that wrapped value is accepted. The edge samples 2147483647
    // and -2147483648 total -1. ±99999999999 saturate to those same edges, so their total is -1
    // too. The sums are 1824 + 1824 = 3648. A list with no file lines fails, strict or not.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        dev.file(kList, c.list);
        bed::Run r = bed::run(dev, [&c] {
            // The list names "fifo", so the FIFO is made inside the run. If it can't be made, the
            // run exits with 2 before verifying.
            if (mkfifo("/d/fifo", 0600) != 0)
                return 2;
            EXPECT_EQ(c.want, CksumFileVerify("/d", c.strict));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        // FIFO lines never start the tool, and neither do lists that hold no file lines.
        EXPECT_TRUE(r.calls_of("cksum").empty());
    }
}

TEST(CksumVerify, ArgumentsAndTheWrapper)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/d/a", "some bytes").dir("/empty");
    bed::Run r = bed::run(dev, [] {
        // Recognisable error state, checked below to show that a failing wrapper call leaves it as
        // it was.
        YLIBCErrorSet(0x1234, "sentinel", 7);
        EXPECT_EQ(CKSUM_ERR_PARAMETER, YARVCksumVerify(nullptr));
        EXPECT_EQ(CKSUM_ERR_PARAMETER, YARVCksumVerify(""));
        EXPECT_EQ(CKSUM_ERR_PARAMETER, CksumFileVerify(nullptr, 0));
        // /empty exists but holds no list, so opening it fails instead of the parameter check.
        EXPECT_EQ(ERR_OPEN_FAILED, YARVCksumVerify("/empty"));
        EXPECT_EQ(ERR_OPEN_FAILED, YARVCksumVerify(("/" + std::string(250, 'p')).c_str()));
        WriteFile(kList, FieldsOf("/d", {"a"})[0].Line() + "\n");
        printf("good %d\n", YARVBootVerifyPatch("/d"));
        // Flushed before the next call starts the tool again, so the buffered line is written once
        // and ahead of "bad".
        fflush(stdout);
        // A failure after the tool ran: only the wrapper's line, and the
        // error state as the caller left it.
        WriteFile("/d/a", "other bytes");
        printf("bad %d\n", YARVBootVerifyPatch("/d"));
        EXPECT_EQ(0x1234, YLIBCErrorGet());
        EXPECT_STREQ("sentinel", YLIBCErrorGetFile());
        EXPECT_EQ(7, YLIBCErrorGetLine());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ("good 0\nbad -1\n", r.out);
    // The mismatch logs exactly one LOG_ERR line, from the wrapper. The verifier itself logs
    // nothing, and the trailing newline is optional.
    ASSERT_EQ(1u, r.syslog.size());
    EXPECT_EQ(LOG_ERR, r.syslog[0].priority);
    EXPECT_TRUE(std::regex_match(r.syslog[0].text, std::regex("YARVBootVerifyPatch\\([0-9]+\\): fail to copy checksum file\\.\n?")))
        << r.syslog[0].text;
}

TEST(CksumVerify, PlantedTmpFileRedirectsNothing)
{
    REQUIRE_BED();
    for (const bool fFifo : {false, true}) {
        SCOPED_TRACE(fFifo ? "FIFO" : "link");
        bed::Device dev;
        // The timeout bounds the FIFO case, where opening the FIFO for writing would block with no
        // reader.
        dev.file("/d/a", Bytes(300, 5)).file("/etc/precious", "keep me\n").timeout(20);
        if (!fFifo)
            dev.symlink(CKSUM_TMP_FILE, "/etc/precious");
        bed::Run r = bed::run(dev, [fFifo] {
            if (fFifo && mkfifo(CKSUM_TMP_FILE, 0666) != 0)
                return 2;
            WriteFile(kList, FieldsOf("/d", {"a"})[0].Line() + "\n");
            EXPECT_EQ(0, CksumFileVerify("/d", 0));
            struct stat st;
            // lstat so that a planted link is not followed. After verification the path must be a
            // regular file of its own.
            EXPECT_EQ(0, lstat(CKSUM_TMP_FILE, &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        // The link's target is unchanged, so nothing was written through the link.
        EXPECT_EQ("keep me\n", r.read("/etc/precious"));
    }
}

// A tool that prints the right lines and then fails is not believed, also
// when whoever started the updater left SIGCHLD ignored: its status must
// not be lost to the kernel's reaping.
TEST(CksumVerify, AFailingToolIsNotBelievedWhateverSigchld)
{
    REQUIRE_BED();
    for (const bool fIgnored : {false, true}) {
        SCOPED_TRACE(fIgnored ? "SIGCHLD ignored" : "SIGCHLD default");
        bed::Device dev;
        dev.file("/d/a", Bytes(300, 5))
            .file("/d/b", Bytes(40, 6))
            .file("/usr/bin/cksum.failing", "#!/bin/sh\nshift 2\n/.testbed/cksum.real \"$@\"\nexit 1\n", 0755);
        bed::Run r = bed::run(dev, [fIgnored] {
            WriteFile(kList, ListOf(FieldsOf("/d", {"a", "b"})));
            // Renamed only after FieldsOf, so the fixture's own lines come from the real tool and
            // only the verifier meets the failing one.
            if (rename("/usr/bin/cksum.failing", "/usr/bin/cksum") != 0)
                return 2;
            // With SIGCHLD ignored, POSIX lets the kernel reap children itself, so a waitpid on
            // the tool finds no status. The verifier must still report ERR_SYSCALL.
            signal(SIGCHLD, fIgnored ? SIG_IGN : SIG_DFL);
            EXPECT_EQ(ERR_SYSCALL, CksumFileVerify("/d", 0));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
    }
}

// Files /d/f0 ... /d/f<n-1> holding content(i), their list verified in the
// bed: the verifier's cksum calls.
std::vector<bed::Call> VerifyNumberedFiles(bed::Device dev, int n, const std::function<std::string(int)> &content)
{
    // dev is a copy, so settings the caller made, such as a failing tool call, are kept while the
    // files are added.
    Strings names;
    for (int i = 0; i < n; ++i) {
        names.push_back("f" + std::to_string(i));
        dev.file("/d/" + names.back(), content(i));
    }
    bed::Run r = bed::run(dev, [&names] {
        WriteFile(kList, ListOf(FieldsOf("/d", names)));
        EXPECT_EQ(0, CksumFileVerify("/d", 0));
        return 0;
    });
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(RanClean(r));
    return VerifierCalls(r);
}

TEST(CksumVerify, FailedBatchFallsBackToOneRunPerFile)
{
    REQUIRE_BED();
    bed::Device dev;
    // The fixture's call is the first; the verifier's batch the second.
    dev.standin_fail("cksum", 2, 1);
    const std::vector<bed::Call> calls = VerifyNumberedFiles(
        dev, 5, [](int i) { return Bytes(100u + static_cast<size_t>(i), 10u + static_cast<unsigned>(i)); });
    // One failed batch for all five files, then five single-file calls in list order.
    ASSERT_EQ(6u, calls.size());
    EXPECT_EQ(Args({"/d/f0", "/d/f1", "/d/f2", "/d/f3", "/d/f4"}), calls[0].argv);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(Args({"/d/f" + std::to_string(i)}), calls[i + 1].argv);
}

TEST(CksumVerify, LongListsTakeFewStarts)
{
    REQUIRE_BED();
    const std::vector<bed::Call> calls =
        VerifyNumberedFiles(bed::Device(), 300, [](int i) { return std::to_string(i * 7919); });
    // 300 files in three starts: the files are split across calls, not given one per start. The
    // sum below shows each file is passed exactly once overall.
    ASSERT_EQ(3u, calls.size());
    size_t cFiles = 0;
    for (const bed::Call &c : calls)
        cFiles += c.argv.size() - 2;
    EXPECT_EQ(300u, cFiles);
}

// Lists made from good lines by cutting, doubling, overlong tokens, numbers
// at the 32-bit edges and NUL bytes: the verifier returns one of its codes
// and nothing else happens (the sanitizer build watches the memory).
TEST(CksumVerify, GeneratedAndMutatedLists)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/d/a", Bytes(2000, 8)).file("/d/b", "xy").file("/d/e", "").symlink("/d/l", "a").timeout(110);
    bed::Run r = bed::run(dev, [] {
        cksum_test::MakeNodes("/d");
        // The good lines include the link, the FIFO and the block device, whose lines take other
        // paths through the verifier.
        const std::vector<Fields> good = FieldsOf("/d", {"a", "b", "e", "l", "fifo", "blk"});
        const std::set<int> codes = {0,
                                     ERR_OPEN_FAILED,
                                     CKSUM_ERR_SHORT_READ,
                                     ERR_WRITE_FAILED,
                                     CKSUM_ERR_SEEK,
                                     ERR_STAT_FAILED,
                                     CKSUM_ERR_PARAMETER,
                                     CKSUM_ERR_OFFSET,
                                     CKSUM_ERR_MISMATCH,
                                     ERR_SYSCALL};
        const Strings edges = {"2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
                               "99999999999999999999", "-", "+", "0x10", "", std::string(40, '9')};
        // A fixed seed gives the same 250 lists on every run, so a failing list can be reproduced.
        std::mt19937 gen(20);
        // Returns a value in [0, n). Modulo bias is irrelevant here.
        auto pick = [&gen](size_t n) { return static_cast<size_t>(gen() % n); };
        for (int round = 0; round < 250; ++round) {
            std::string list;
            // Between 1 and 5 lines per list.
            const size_t cLines = 1 + pick(5);
            for (size_t i = 0; i < cLines; ++i) {
                Fields f = good[pick(good.size())];
                // Pointers to the five tokens, so a single pick can mutate any field of the copied
                // line.
                std::string *tokens[] = {&f.crc, &f.size, &f.name, &f.sample, &f.sum};
                // Cases 0, 1 and 2 each come up one time in eight. The other five values leave the
                // line's tokens as they are.
                switch (pick(8)) {
                case 0:
                    *tokens[pick(5)] = edges[pick(edges.size())];
                    break;
                case 1:
                    *tokens[pick(5)] += std::string(1 + pick(600), 'k');
                    break;
                case 2:
                    // A totals line of edge values, written before this line, so it can fall in
                    // the middle of a list.
                    list += "#Yarvcksum " + edges[pick(edges.size())] + " " + edges[pick(edges.size())] + " " +
                            edges[pick(edges.size())] + "\n";
                    break;
                default:
                    break;
                }
                std::string line = f.Line();
                if (pick(4) == 0)
                    line.insert(pick(line.size() + 1), 1, '\0');
                if (pick(6) == 0)
                    line = line.substr(0, pick(line.size() + 1));
                if (pick(10) == 0)
                    line += std::string(pick(1200), pick(2) ? ' ' : '\t');
                // One line in eight has no newline and runs into the next line.
                list += line + (pick(8) == 0 ? "" : "\n");
            }
            WriteFile(kList, list);
            const int code = CksumFileVerify("/d", static_cast<int32_t>(pick(2)));
            // Any code outside the set fails, and the list is printed so the case can be seen.
            EXPECT_EQ(1u, codes.count(code)) << "code " << code << " for:\n" << list;
        }
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

} // namespace
