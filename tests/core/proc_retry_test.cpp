#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"

namespace {

using coretest::HasError;

enum class Op { Read, Write, Fgets };

// Every timer signal interrupts the blocked call; at its n-th delivery the
// handler also feeds the pipe (for a read) or drains it (for a write), so
// the attempt after the n-th one does not block.
volatile sig_atomic_t gSignals = 0;
volatile sig_atomic_t gActAt = 0;
volatile sig_atomic_t gActFd = -1;
volatile sig_atomic_t gActDrain = 0;

void OnTimer(int)
{
    gSignals = gSignals + 1;
    if (gSignals != gActAt)
        return;
    if (gActDrain) {
        static char rgDrain[1 << 20];
        ssize_t n = read(gActFd, rgDrain, sizeof(rgDrain));
        (void)n;
    } else {
        ssize_t n = write(gActFd, "line\n", 5);
        (void)n;
    }
}

// A pipe, a SIGALRM handler installed without SA_RESTART (so a blocked
// call really fails with EINTR) and a repeating timer.
class InterruptedPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(rgFd_), 0);
        struct sigaction sa = {};
        sa.sa_handler = OnTimer;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGALRM, &sa, &saOld_), 0);
        gSignals = 0;
        gActAt = 0;
    }

    void TearDown() override
    {
        StopTimer();
        sigaction(SIGALRM, &saOld_, nullptr);
        if (pFile_ != nullptr)
            fclose(pFile_);
        else if (rgFd_[0] >= 0)
            close(rgFd_[0]);
        if (rgFd_[1] >= 0)
            close(rgFd_[1]);
    }

    void StartTimer()
    {
        struct itimerval it = {{0, 20000}, {0, 20000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    }

    static void StopTimer()
    {
        struct itimerval it = {};
        setitimer(ITIMER_REAL, &it, nullptr);
    }

    void FillPipe()
    {
        int flags = fcntl(rgFd_[1], F_GETFL);
        ASSERT_EQ(fcntl(rgFd_[1], F_SETFL, flags | O_NONBLOCK), 0);
        static const char rgChunk[4096] = {};
        while (write(rgFd_[1], rgChunk, sizeof(rgChunk)) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(fcntl(rgFd_[1], F_SETFL, flags), 0);
    }

    // Whatever is left to read without blocking.
    std::string Leftover()
    {
        int flags = fcntl(rgFd_[0], F_GETFL);
        fcntl(rgFd_[0], F_SETFL, flags | O_NONBLOCK);
        char buf[64];
        ssize_t n = read(rgFd_[0], buf, sizeof(buf));
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    int rgFd_[2] = {-1, -1};
    FILE *pFile_ = nullptr;
    struct sigaction saOld_ = {};
};

struct RetryCase {
    const char *szName;
    Op op;
    int interruptions;
    bool fSucceeds;
};

void PrintTo(const RetryCase &c, std::ostream *pOut)
{
    *pOut << c.szName;
}

class RetryOnEintr : public InterruptedPipe, public ::testing::WithParamInterface<RetryCase> {};

// Two interruptions leave a third attempt that succeeds; three use up the
// attempts, and the data fed at the third signal must still be unread (no
// fourth attempt).
TEST_P(RetryOnEintr, RetriesAtMostThreeTimesAndKeepsErrno)
{
    const RetryCase &c = GetParam();
    if (c.op == Op::Fgets) {
        pFile_ = fdopen(rgFd_[0], "r");
        ASSERT_NE(pFile_, nullptr);
    }
    if (c.op == Op::Write) {
        FillPipe();
        gActFd = rgFd_[0];
        gActDrain = 1;
    } else {
        gActFd = rgFd_[1];
        gActDrain = 0;
    }
    gActAt = c.interruptions;
    YLIBCErrorSet(0, nullptr, 0);
    StartTimer();

    char buf[16] = {};
    bool fOk = false;
    errno = EDOM;
    switch (c.op) {
    case Op::Read:
        fOk = YLIBCProcRead(rgFd_[0], buf, sizeof(buf)) == 5;
        break;
    case Op::Write:
        fOk = YLIBCProcWrite(rgFd_[1], "w", 1) == 1;
        break;
    case Op::Fgets:
        fOk = YLIBCProcFgets(buf, sizeof(buf), pFile_) == buf;
        break;
    }
    const int errnoAfter = errno;
    const int signals = gSignals;
    StopTimer();

    EXPECT_EQ(errnoAfter, EDOM);
    EXPECT_EQ(YLIBCErrorGet(), 0) << "only bad arguments are recorded";
    if (c.fSucceeds) {
        EXPECT_TRUE(fOk);
        EXPECT_EQ(signals, c.interruptions);
        if (c.op != Op::Write) {
            EXPECT_STREQ(buf, "line\n");
        }
    } else {
        EXPECT_FALSE(fOk);
        EXPECT_EQ(signals, 3);
        if (c.op == Op::Read) {
            EXPECT_EQ(Leftover(), "line\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, RetryOnEintr,
    ::testing::Values(RetryCase{"ReadOnce", Op::Read, 1, true},
                      RetryCase{"ReadTwice", Op::Read, 2, true},
                      RetryCase{"ReadThrice", Op::Read, 3, false},
                      RetryCase{"WriteOnce", Op::Write, 1, true},
                      RetryCase{"WriteTwice", Op::Write, 2, true},
                      RetryCase{"WriteThrice", Op::Write, 3, false},
                      RetryCase{"FgetsOnce", Op::Fgets, 1, true},
                      RetryCase{"FgetsTwice", Op::Fgets, 2, true},
                      RetryCase{"FgetsThrice", Op::Fgets, 3, false}),
    [](const auto &info) { return std::string(info.param.szName); });

// Any other failure ends the wrapper at once, and a short transfer is
// returned as it is.
TEST_F(InterruptedPipe, OtherResultsAreReturnedAsTheyAre)
{
    char buf[16] = {};
    YLIBCErrorSet(0, nullptr, 0);
    errno = EDOM;
    EXPECT_EQ(YLIBCProcRead(rgFd_[1], buf, sizeof(buf)), -1); // write end: EBADF
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(YLIBCProcWrite(rgFd_[0], "x", 1), -1);
    EXPECT_EQ(errno, EDOM);

    ASSERT_EQ(YLIBCProcWrite(rgFd_[1], "abc", 3), 3);
    EXPECT_EQ(YLIBCProcRead(rgFd_[0], buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    ASSERT_EQ(YLIBCProcWrite(rgFd_[1], "one\ntwo", 7), 7);
    ASSERT_EQ(close(rgFd_[1]), 0);
    rgFd_[1] = -1;
    pFile_ = fdopen(rgFd_[0], "r");
    ASSERT_NE(pFile_, nullptr);
    EXPECT_STREQ(YLIBCProcFgets(buf, sizeof(buf), pFile_), "one\n");
    EXPECT_STREQ(YLIBCProcFgets(buf, sizeof(buf), pFile_), "two");
    EXPECT_EQ(YLIBCProcFgets(buf, sizeof(buf), pFile_), nullptr);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(YLIBCErrorGet(), 0);
}

TEST_F(InterruptedPipe, BadArgumentsAreRefusedBeforeAnyCall)
{
    pFile_ = fdopen(rgFd_[0], "r");
    ASSERT_NE(pFile_, nullptr);
    char buf[8] = "keep";
    const int rd = rgFd_[0];
    const int wr = rgFd_[1];
    FILE *pFile = pFile_;
    const struct {
        const char *szName;
        std::function<bool()> refused;
        const char *szFile;
    } rgCase[] = {
        {"read: negative descriptor", [&] { return YLIBCProcRead(-1, buf, sizeof(buf)) == -1; },
         "proc_read.cpp"},
        {"read: no buffer", [&] { return YLIBCProcRead(rd, nullptr, 1) == -1; }, "proc_read.cpp"},
        {"read: count 0", [&] { return YLIBCProcRead(rd, buf, 0) == -1; }, "proc_read.cpp"},
        {"write: negative descriptor", [&] { return YLIBCProcWrite(-1, "x", 1) == -1; },
         "proc_write.cpp"},
        {"write: no buffer", [&] { return YLIBCProcWrite(wr, nullptr, 1) == -1; },
         "proc_write.cpp"},
        {"write: 0 bytes", [&] { return YLIBCProcWrite(wr, "x", 0) == -1; }, "proc_write.cpp"},
        {"fgets: no buffer", [&] { return YLIBCProcFgets(nullptr, 8, pFile) == nullptr; },
         "proc_fgets.cpp"},
        {"fgets: size 0", [&] { return YLIBCProcFgets(buf, 0, pFile) == nullptr; },
         "proc_fgets.cpp"},
        {"fgets: negative size", [&] { return YLIBCProcFgets(buf, -1, pFile) == nullptr; },
         "proc_fgets.cpp"},
        {"fgets: no stream", [&] { return YLIBCProcFgets(buf, sizeof(buf), nullptr) == nullptr; },
         "proc_fgets.cpp"},
    };
    ASSERT_EQ(write(wr, "data\n", 5), 5);
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        YLIBCErrorSet(0, nullptr, 0);
        errno = EDOM;
        EXPECT_TRUE(c.refused());
        EXPECT_EQ(errno, EDOM);
        EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, c.szFile));
        EXPECT_STREQ(buf, "keep");
    }
    // Nothing was read from or written to the pipe.
    EXPECT_EQ(Leftover(), "data\n");
}

} // namespace
