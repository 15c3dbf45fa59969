// The model questions against the bed's real /etc.defaults/yarvinfo.conf
// and /tmp; every run is a fresh process, so no answer is cached before it.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed.h"
#include "ylibc_model.h"

namespace {

using Strings = std::vector<std::string>;

#define ASSERT_RAN(r)                                                                                                  \
    do {                                                                                                               \
        ASSERT_TRUE((r).started) << (r).why;                                                                           \
        ASSERT_TRUE((r).exited && (r).exit_code == 0) << "signal " << (r).signal << "\n" << (r).err;                   \
    } while (0)

// Every case needs the bed: the questions read fixed paths.
class ModelConf : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
    }
};

Strings Messages(const bed::Run &r)
{
    Strings texts;
    for (const bed::LogLine &line : r.syslog)
        texts.push_back(line.text);
    return texts;
}

void WriteConf(const std::string &content)
{
    std::ofstream(YLIBC_MODEL_CONF_PATH, std::ios::trunc) << content;
}

// Every "K" of the template replaced by the key.
std::string ForKey(const std::string &templ, const std::string &key)
{
    std::string out;
    for (char ch : templ)
        out += ch == 'K' ? key : std::string(1, ch);
    return out;
}

// nullptr: the settings file is missing.
bed::Device WithConf(const char *szConf)
{
    bed::Device dev;
    if (szConf == nullptr)
        dev.remove(YLIBC_MODEL_CONF_PATH);
    else
        dev.file(YLIBC_MODEL_CONF_PATH, szConf);
    return dev;
}

struct YesCase {
    const char *conf; // template, K standing for the key; nullptr: no file
    int caseless;     // YLIBCConfKeyIsYes, YLIBCConfIsPortbay, YLIBCConfSupportRaid
    int exact;        // YLIBCConfSupportUart2
};

TEST_F(ModelConf, WhichValuesAreYes)
{
    const std::string longLine = "K=yes" + std::string(600, ' ') + "\n";
    const YesCase cases[] = {
        {"K=yes\n", 1, 1},
        {"K=\"yes\"\n", 1, 1},
        {"K=YES\n", 1, 0},
        {"K=Yes", 1, 0},
        {" K = yes  \t\n", 1, 1},
        {"K=yesss\n", 0, 0},
        {"K=yes1\n", 0, 0},
        {"K=no\n", 0, 0},
        {"K=\n", 0, 0},
        {"other=yes\n", 0, 0},
        {"#K=yes\n", 0, 0},
        {"K=no\nK=yes\n", 0, 0}, // the first line decides
        {longLine.c_str(), 1, 1}, // trimmed before it must fit
        {nullptr, 0, 0},
    };
    for (const YesCase &c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "(no settings file)");
        const std::string raidConf = c.conf ? ForKey(c.conf, "supportraid") : "";
        const std::string portbayConf = c.conf ? ForKey(c.conf, "portbay") : "";
        const std::string uartConf = c.conf ? ForKey(c.conf, "supportuart2") : "";
        bed::Run r = bed::run(WithConf(c.conf ? raidConf.c_str() : nullptr), [&] {
            EXPECT_EQ(c.caseless, YLIBCConfKeyIsYes("supportraid"));
            EXPECT_EQ(c.caseless, YLIBCConfSupportRaid());
            return 0;
        });
        ASSERT_RAN(r);
        r = bed::run(WithConf(c.conf ? portbayConf.c_str() : nullptr), [&] {
            EXPECT_EQ(c.caseless, YLIBCConfIsPortbay());
            return 0;
        });
        ASSERT_RAN(r);
        r = bed::run(WithConf(c.conf ? uartConf.c_str() : nullptr), [&] {
            EXPECT_EQ(c.exact, YLIBCConfSupportUart2());
            return 0;
        });
        ASSERT_RAN(r);
        EXPECT_EQ(Strings{}, Messages(r));
    }
}

TEST_F(ModelConf, KeyIsYesWithoutAKey)
{
    bed::Run r = bed::run(WithConf("=yes\n"), [] {
        EXPECT_EQ(0, YLIBCConfKeyIsYes(nullptr));
        return 0;
    });
    ASSERT_RAN(r);
}

struct CachedCase {
    const char *name;
    const char *key;
    int (*ask)(void);
};

// The first answer stands for the run, a failed read included; the
// uncached question sees the file as it is now.
TEST_F(ModelConf, FirstAnswerStandsForTheRun)
{
    const CachedCase cases[] = {
        {"portbay", "portbay", YLIBCConfIsPortbay},
        {"raid", "supportraid", YLIBCConfSupportRaid},
        {"uart2", "supportuart2", YLIBCConfSupportUart2},
    };
    const struct {
        const char *before, *after; // the key's value; nullptr: no settings file
        int answer;
    } changes[] = {{"yes", "no", 1}, {nullptr, "yes", 0}};
    for (const CachedCase &c : cases) {
        for (const auto &change : changes) {
            SCOPED_TRACE(std::string(c.name) + " from " + (change.before ? change.before : "no file"));
            const std::string before = change.before ? std::string(c.key) + "=" + change.before + "\n" : "";
            const std::string after = std::string(c.key) + "=" + change.after + "\n";
            bed::Run r = bed::run(WithConf(change.before ? before.c_str() : nullptr), [&] {
                EXPECT_EQ(change.answer, c.ask());
                WriteConf(after);
                EXPECT_EQ(1 - change.answer, YLIBCConfKeyIsYes(c.key));
                EXPECT_EQ(change.answer, c.ask());
                return 0;
            });
            ASSERT_RAN(r);
        }
    }
}

struct DualHeadCase {
    const char *name;
    bed::Device dev;
    int answer;
    bool dualMarker, notDualMarker; // afterwards
    const char *logFile; // source file of the one line logged, nullptr: none
    const char *log;     // and a part of its text
};

// A marker that an ordinary user made.
bed::Device TheirMarker(const char *szConf, const char *szMarker)
{
    bed::Device dev = WithConf(szConf);
    dev.file(szMarker, "").before_run([szMarker](const std::string &root) {
        ASSERT_EQ(0, chown((root + szMarker).c_str(), 1000, 1000));
    });
    return dev;
}

TEST_F(ModelConf, DualHeadFromTheMarkersOrTheSettings)
{
    const char *szMine = "conf_support_dual_head.cpp:";
    const char *szTouch = "Failed to touch '" YLIBC_NOT_DUAL_HEAD_MARKER "'";
    const char *szTouchDual = "Failed to touch '" YLIBC_DUAL_HEAD_MARKER "'";
    DualHeadCase cases[] = {
        {"marker beats the settings", WithConf("support_dual_head=no\n").file(YLIBC_DUAL_HEAD_MARKER, ""), 1, true,
         false, nullptr, nullptr},
        {"both markers", WithConf("").file(YLIBC_DUAL_HEAD_MARKER, "").file(YLIBC_NOT_DUAL_HEAD_MARKER, ""), 1, true,
         true, nullptr, nullptr},
        {"not-dual marker", WithConf("support_dual_head=yes\n").file(YLIBC_NOT_DUAL_HEAD_MARKER, ""), 0, false, true,
         nullptr, nullptr},
        {"settings yes in any case", WithConf("support_dual_head=YES\n"), 1, true, false, nullptr, nullptr},
        {"settings no", WithConf("support_dual_head=no\n"), 0, false, true, nullptr, nullptr},
        {"key absent", WithConf("unique=\"yox_arm_ds1\"\n"), 0, false, true, nullptr, nullptr},
        {"no settings file", WithConf(nullptr), 0, false, true, "file_check_key_value.cpp:",
         "YLIBCFileGetKeyValue(support_dual_head) failed [0x0900 file_get_key_value.cpp:"},
        // Anyone may put a file at a marker's name: only root's own regular
        // file with one name counts. Anything else is left as it is, and
        // the answer comes from the settings; the marker it asks for is
        // made unless something stands at its name.
        {"marker is a link", WithConf("").file("/tmp/real", "").symlink(YLIBC_DUAL_HEAD_MARKER, "/tmp/real"), 0,
         true, true, nullptr, nullptr},
        {"marker is a second name", WithConf("").file("/tmp/real", "").before_run([](const std::string &root) {
             ASSERT_EQ(0, link((root + "/tmp/real").c_str(), (root + YLIBC_DUAL_HEAD_MARKER).c_str()));
         }),
         0, true, true, nullptr, nullptr},
        {"not-dual marker of another user", TheirMarker("support_dual_head=yes\n", YLIBC_NOT_DUAL_HEAD_MARKER), 1,
         true, true, nullptr, nullptr},
        {"dual marker of another user, asked for", TheirMarker("support_dual_head=yes\n", YLIBC_DUAL_HEAD_MARKER), 1,
         true, false, szMine, szTouchDual},
        // A planted link is not followed when the marker is made.
        {"dangling link for not-dual", WithConf("").dir("/etc/victim-dir").symlink(YLIBC_NOT_DUAL_HEAD_MARKER,
                                                                                  "/etc/victim-dir/victim"),
         0, false, true, szMine, szTouch},
        {"dangling link for dual", WithConf("support_dual_head=yes\n").dir("/etc/victim-dir")
                                         .symlink(YLIBC_DUAL_HEAD_MARKER, "/etc/victim-dir/victim"),
         1, true, false, szMine, szTouchDual},
    };
    for (const DualHeadCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Run r = bed::run(c.dev, [&c] {
            EXPECT_EQ(-1, gDualHeadCache);
            EXPECT_EQ(c.answer, YLIBCConfSupportDualHead());
            EXPECT_EQ(c.answer, gDualHeadCache);
            return 0;
        });
        ASSERT_RAN(r);
        EXPECT_EQ(c.dualMarker, r.exists(YLIBC_DUAL_HEAD_MARKER));
        EXPECT_EQ(c.notDualMarker, r.exists(YLIBC_NOT_DUAL_HEAD_MARKER));
        EXPECT_FALSE(r.exists("/etc/victim-dir/victim"));
        if (c.log == nullptr) {
            EXPECT_EQ(Strings{}, Messages(r));
        } else {
            ASSERT_EQ(1u, r.syslog.size()) << testing::PrintToString(Messages(r));
            const std::string &text = r.syslog[0].text;
            EXPECT_EQ(0u, text.rfind(c.logFile, 0)) << text;
            EXPECT_EQ(c.logFile == szMine ? LOG_ERR : LOG_DEBUG, r.syslog[0].priority);
            EXPECT_NE(std::string::npos, text.find(c.log)) << text;
        }
    }
}

TEST_F(ModelConf, DualHeadAnsweredOncePerRun)
{
    bed::Run r = bed::run(WithConf("support_dual_head=yes\n"), [] {
        EXPECT_EQ(1, YLIBCConfSupportDualHead());
        EXPECT_EQ(0, unlink(YLIBC_DUAL_HEAD_MARKER));
        WriteConf("support_dual_head=no\n");
        EXPECT_EQ(1, YLIBCConfSupportDualHead());
        // Nothing is made again either.
        EXPECT_NE(0, access(YLIBC_DUAL_HEAD_MARKER, F_OK));
        EXPECT_NE(0, access(YLIBC_NOT_DUAL_HEAD_MARKER, F_OK));
        return 0;
    });
    ASSERT_RAN(r);
}

TEST_F(ModelConf, MarkerOutlivesTheRun)
{
    // One process answers from the settings, the next from the marker.
    bed::Run r = bed::run(WithConf("support_dual_head=yes\n"), [] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(YLIBCConfSupportDualHead() == 1 ? 0 : 1);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(0, status);
        WriteConf("support_dual_head=no\n");
        EXPECT_EQ(1, YLIBCConfSupportDualHead());
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_EQ("", r.read(YLIBC_DUAL_HEAD_MARKER));
    EXPECT_TRUE(r.exists(YLIBC_DUAL_HEAD_MARKER));
}

} // namespace
