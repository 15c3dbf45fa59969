// The command runner, the cksum reader and the update log, in the bed.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_status.h"

namespace {

using Strings = std::vector<std::string>;
using updt_test::RanClean;

// Every line sent to syslog, whatever its source.
Strings Messages(const bed::Run &r)
{
    // Keeps only the text of each syslog line, in the order logged, so that a check against
    // Strings{} means nothing was logged at any priority.
    Strings texts;
    for (const bed::LogLine &line : r.syslog)
        texts.push_back(line.text);
    return texts;
}

// One shell command, the value UPDTExecute must return for it, and the exit status it must log.
struct ExecCase {
    const char *name;
    const char *cmd;
    int result;
    const char *ret; // the logged ret, nullptr: no log line
};

// Each command writes /tmp/ran before it ends, which shows the shell really ran it. Only exit
// status 0 returns 0; any other exit returns -1 and logs one LOG_ERR line. A signal is logged as
// 128 plus its number: SIGKILL 9 gives 137 and SIGTERM 15 gives 143.
TEST(Execute, OnlyExitStatusZeroIsSuccess)
{
    REQUIRE_BED();
    const ExecCase cases[] = {
        {"exit 0", "echo ran > /tmp/ran; exit 0", 0, nullptr},
        {"exit 3", "echo ran > /tmp/ran; exit 3", -1, "3"},
        {"missing command", "echo ran > /tmp/ran; /no/such/command", -1, "127"},
        // A killed dd or mv did not do its work.
        {"killed by a signal", "echo ran > /tmp/ran; kill -KILL $$", -1, "137"},
        {"terminated", "echo ran > /tmp/ran; kill -TERM $$", -1, "143"},
    };
    for (const ExecCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda runs inside the bed, where its EXPECT checks report for themselves; its
        // return value is the body's exit code, and RanClean requires that code to be 0.
        bed::Run r = bed::run(bed::Device(), [&c] {
            EXPECT_EQ(c.result, UPDTExecute(c.cmd));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ("ran\n", r.read("/tmp/ran"));
        if (c.ret == nullptr) {
            EXPECT_EQ(Strings{}, Messages(r));
            continue;
        }
        ASSERT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
        EXPECT_EQ(LOG_ERR, r.syslog[0].priority);
        std::smatch prefix;
        const std::string &text = r.syslog[0].text;
        // The file name, line number and parenthesised number vary, so the regex matches only this
        // prefix, and prefix.suffix() holds the rest of the line for an exact comparison.
        ASSERT_TRUE(std::regex_search(text, prefix, std::regex("^updater_status\\.cpp:[0-9]+ UPDTExecute\\([0-9]+\\): ")))
            << text;
        // For "exit 3" the expected rest of the line is "failed to execute cmd=[echo ran >
        // /tmp/ran; exit 3], ret = 3".
        EXPECT_EQ(std::string("failed to execute cmd=[") + c.cmd + "], ret = " + c.ret, prefix.suffix().str());
    }
}

TEST(Execute, NullCommandIsRefusedSilently)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        // A null command returns -1 and logs nothing at all.
        EXPECT_EQ(-1, UPDTExecute(nullptr));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Strings{}, Messages(r));
}

// A caller's 16-byte buffer with a guard behind it.
struct Word {
    char sz[UPDT_CKSUM_WORD_SIZE];
    // Filled with 'G' before the call; any byte written past the word's buffer changes the guard.
    char guard[16];
};

struct CksumCase {
    const char *name;
    const char *output; // what /usr/bin/cksum prints; nullptr: the bed's own
    const char *file;
    const char *crc;  // the buffers afterwards ("old" when unchanged)
    const char *size;
    // Each entry is checked only as a prefix of the log line with the same index, through
    // rfind(prefix, 0) == 0.
    Strings logs; // the start of each line logged, in order
};

// Holds a space, quotes, $(...), backquotes, a newline and an asterisk, each of which a shell
// would act on if the name were left unquoted.
constexpr const char *kSpecialName = "/tmp/a b'$(touch x);\"`c`\n*";

TEST(GetFileCksum, WordsIntoTheCallersBuffers)
{
    REQUIRE_BED();
    // UPDTGetFileCksum returns 0 in every case here; failures show only in the buffers and the
    // log. A 15-digit word plus its terminator fills the 16 bytes, so 15 digits pass, while 16
    // digits leave the old text and log one line. The CRC and the size are refused independently
    // of each other. 4294967295 0 is what cksum prints for empty input.
    const CksumCase cases[] = {
        {"empty file", nullptr, "/tmp/empty", "4294967295", "0", {}},
        {"unreadable file", nullptr, "/tmp/missing", "old", "old", {"updater_status.cpp:", "updater_status.cpp:"}},
        {"widest words", "123456789012345 123456789012345 /tmp/empty\n", "/tmp/empty", "123456789012345",
         "123456789012345", {}},
        {"overlong CRC refused whole", "1234567890123456 77 /tmp/empty\n", "/tmp/empty", "old", "77",
         {"updater_status.cpp:"}},
        {"overlong size refused", "12 12345678901234567890\n", "/tmp/empty", "12", "old", {"updater_status.cpp:"}},
        {"size missing", "12\n", "/tmp/empty", "12", "old", {"updater_status.cpp:"}},
        // One argument, whatever the shell would make of it unquoted.
        {"shell-special name", nullptr, kSpecialName, "4294967295", "0", {}},
    };
    for (const CksumCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        dev.file("/tmp/empty", "").file(kSpecialName, "");
        if (c.output != nullptr)
            dev.file("/usr/bin/cksum", std::string("#!/bin/sh\nprintf '%s' '") + c.output + "'\n", 0755);
        bed::Run r = bed::run(dev, [&c] {
            Word crc, size;
            memset(&crc, 'G', sizeof(crc));
            memset(&size, 'G', sizeof(size));
            // Writes "old" after the fill, so every byte past its terminator, and the whole guard,
            // is still 'G'.
            snprintf(crc.sz, sizeof(crc.sz), "old");
            snprintf(size.sz, sizeof(size.sz), "old");
            EXPECT_EQ(0, UPDTGetFileCksum(c.file, crc.sz, size.sz));
            EXPECT_STREQ(c.crc, crc.sz);
            EXPECT_STREQ(c.size, size.sz);
            EXPECT_EQ(std::string(sizeof(crc.guard), 'G'), std::string(crc.guard, sizeof(crc.guard)));
            EXPECT_EQ(std::string(sizeof(size.guard), 'G'), std::string(size.guard, sizeof(size.guard)));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        ASSERT_EQ(c.logs.size(), r.syslog.size()) << testing::PrintToString(Messages(r));
        for (size_t i = 0; i < c.logs.size(); ++i)
            EXPECT_EQ(0u, r.syslog[i].text.rfind(c.logs[i], 0)) << r.syslog[i].text;
        // Both words are left unchanged only for the unreadable file, which logs the checksum
        // failure first and then the size failure.
        if (c.crc == std::string("old") && c.size == std::string("old")) {
            EXPECT_NE(std::string::npos, r.syslog[0].text.find("Fail to get checksum, err="));
            EXPECT_NE(std::string::npos, r.syslog[1].text.find("Fail to get file size, err="));
        }
        // With the bed's own cksum the call is recorded; a single argv entry equal to the name
        // shows that the shell did not split or expand it.
        if (c.output == nullptr) {
            auto calls = r.calls_of("cksum");
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ(Strings{c.file}, calls[0].argv);
        }
    }
}

TEST(GetFileCksum, NameTooLongForTheCommandIsNotCut)
{
    REQUIRE_BED();
    // Cut, the command line would checksum some other file.
    std::string name = "/tmp/" + std::string(240, 'n');
    bed::Device dev;
    // The name is 245 characters long. The second file is the name cut to 255 - 15 = 240
    // characters, which is what a 255-character command line starting with "/usr/bin/cksum " would
    // hold, so a cut command would checksum that file.
    dev.file(name, "abc").file(name.substr(0, 255 - strlen("/usr/bin/cksum ")), "");
    bed::Run r = bed::run(dev, [&name] {
        char szCrc[UPDT_CKSUM_WORD_SIZE] = "old", szSize[UPDT_CKSUM_WORD_SIZE] = "old";
        EXPECT_EQ(-1, UPDTGetFileCksum(name.c_str(), szCrc, szSize));
        EXPECT_STREQ("old", szCrc);
        EXPECT_STREQ("old", szSize);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.calls_of("cksum").empty());
    // The call fails before cksum runs: it returns -1, leaves both buffers unchanged and logs one
    // line, which ends in a newline.
    EXPECT_EQ(Strings{"Fail to get checksum of " + name + "\n"}, Messages(r));
}

// Uses the same format as the log's stamps, in the TZ that the body has set, which gives 19
// characters with leading zeros.
std::string LocalTime(time_t t)
{
    struct tm tmLocal;
    char sz[32];
    localtime_r(&t, &tmLocal);
    strftime(sz, sizeof(sz), "%Y/%m/%d %H:%M:%S", &tmLocal);
    return sz;
}

TEST(LogWrite, LocalTimeTabTextNewline)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(UPDT_LOG_PATH, "earlier line\n");
    bed::Run r = bed::run(dev, [&] {
        // Far from UTC, so that a line stamped in UTC shows.
        setenv("TZ", "XYZ-9", 1);
        tzset();
        time_t t0 = time(nullptr);
        UPDTLogWrite("Start of the update...");
        // Adds no line: the regex requires exactly two new lines after the earlier content, and
        // that content must still be there.
        UPDTLogWrite(nullptr);
        UPDTLogWrite("x");
        time_t t1 = time(nullptr);
        // Times of the two lines, as the test expects them, go out on stdout.
        printf("%s\n%s\n", LocalTime(t0).c_str(), LocalTime(t1).c_str());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    std::string log = r.read(UPDT_LOG_PATH);
    std::regex lines("earlier line\n"
                     "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\tStart of the update\\.\\.\\.\n"
                     "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\tx\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, lines)) << log;
    size_t nl = r.out.find('\n');
    ASSERT_NE(std::string::npos, nl) << r.out;
    // The length nl + 2 drops the newline that ends the second time as well as the one that ends
    // the first.
    std::string t0 = r.out.substr(0, nl), t1 = r.out.substr(nl + 1, r.out.size() - nl - 2);
    // The fixed-width stamps sort as the times they show.
    for (int i = 1; i <= 2; ++i) {
        // Each stamp must fall between the times taken before and after the writes, to the second.
        EXPECT_LE(t0, m[i].str());
        EXPECT_GE(t1, m[i].str());
    }
    EXPECT_EQ(Strings{}, Messages(r));
}

TEST(LogWrite, NothingWrittenForNoText)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        UPDTLogWrite(nullptr);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // A null text does not even create the log file.
    EXPECT_FALSE(r.exists(UPDT_LOG_PATH));
}

} // namespace
