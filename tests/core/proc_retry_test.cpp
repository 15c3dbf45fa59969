/*
 * Checks how YLIBCProcRead, YLIBCProcWrite and YLIBCProcFgets handle interrupted calls, bad
 * arguments and short transfers on a plain pipe. The InterruptedPipe fixture owns the pipe and a
 * SIGALRM handler installed without SA_RESTART, and a helper thread signals the case's thread only
 * while it sleeps in the kernel. The handler counts each delivery in globals and, at the chosen
 * count, feeds or drains the pipe so the next attempt can finish. Parameterized cases compare the
 * signal count and the pipe's leftover with the attempt limit, and every case checks that errno
 * ends as it was set before the call.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"

namespace {

using coretest::HasError;

// Chooses which wrapper a parameterized case calls.
enum class Op { Read, Write, Fgets };

// Every signal interrupts the blocked call; at its n-th delivery the
// handler also feeds the pipe (for a read) or drains it (for a write), so
// the attempt after the n-th one does not block.
volatile sig_atomic_t gSignals = 0;
// The delivery count at which the handler acts; since counting starts at 1, the 0 set in SetUp
// never matches.
volatile sig_atomic_t gActAt = 0;
volatile sig_atomic_t gActFd = -1;
volatile sig_atomic_t gActDrain = 0;

void OnSignal(int)
{
    // Counted on every delivery, so the interrupter can tell that its previous signal has landed.
    gSignals = gSignals + 1;
    if (gSignals != gActAt)
        return;
    if (gActDrain) {
        // Static so the buffer does not take space on the handler's stack; one read of up to 1 MiB
        // frees room for the blocked one-byte write.
        static char rgDrain[1 << 20];
        ssize_t n = read(gActFd, rgDrain, sizeof(rgDrain));
        (void)n;
    } else {
        // Five bytes, matching the length the read cases expect.
        ssize_t n = write(gActFd, "line\n", 5);
        (void)n;
    }
}

// Whether the thread sleeps in the kernel, i.e. is blocked in the call.
bool ThreadBlocked(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // rfind finds the last ')' in case the command name holds one; in "12 (x) S 1" the state
    // letter sits two characters after it.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A pipe, a SIGALRM handler installed without SA_RESTART (so a blocked
// call really fails with EINTR) and a thread that sends the signal to the
// case's thread only while that one is blocked: a signal that came between
// two attempts would interrupt nothing, and the count would be off.
class InterruptedPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(rgFd_), 0);
        struct sigaction sa = {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        // Without SA_RESTART the blocked call fails with EINTR instead of being restarted by the
        // kernel.
        sa.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGALRM, &sa, &saOld_), 0);
        // Reset for each case because the handler's counters are globals.
        gSignals = 0;
        gActAt = 0;
    }

    void TearDown() override
    {
        // Stopped before the old handler is restored, so no signal arrives under the old
        // disposition.
        StopInterrupter();
        sigaction(SIGALRM, &saOld_, nullptr);
        // fclose also closes the read end when the stream wraps it, so that descriptor is not
        // closed a second time.
        if (pFile_ != nullptr)
            fclose(pFile_);
        else if (rgFd_[0] >= 0)
            close(rgFd_[0]);
        if (rgFd_[1] >= 0)
            close(rgFd_[1]);
    }

    void StartInterrupter(int count)
    {
        // Both ids are taken here, on the case's thread, because inside the lambda they would name
        // the interrupter itself.
        const pthread_t target = pthread_self();
        const pid_t tid = gettid();
        fStop_ = false;
        interrupter_ = std::thread([this, target, tid, count] {
            using namespace std::chrono;
            const auto deadline = steady_clock::now() + seconds(20);
            for (int sent = 0; sent < count && !fStop_ && steady_clock::now() < deadline;) {
                std::this_thread::sleep_for(milliseconds(2));
                // Waits until the previous signal was counted and the target is asleep again; the
                // second check 5 ms later avoids signalling in the gap between two attempts.
                if (gSignals != sent || !ThreadBlocked(tid))
                    continue;
                std::this_thread::sleep_for(milliseconds(5));
                if (!ThreadBlocked(tid))
                    continue;
                // pthread_kill delivers the signal to the case's thread only.
                pthread_kill(target, SIGALRM);
                ++sent;
            }
        });
    }

    void StopInterrupter()
    {
        fStop_ = true;
        if (interrupter_.joinable())
            interrupter_.join();
    }

    void FillPipe()
    {
        // Non-blocking writes fill the pipe until EAGAIN, then blocking is restored so that the
        // wrapper's write really blocks.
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
        // Left non-blocking afterwards; Leftover is called only at the end of a case.
        fcntl(rgFd_[0], F_SETFL, flags | O_NONBLOCK);
        char buf[64];
        ssize_t n = read(rgFd_[0], buf, sizeof(buf));
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    int rgFd_[2] = {-1, -1};
    FILE *pFile_ = nullptr;
    std::thread interrupter_;
    std::atomic<bool> fStop_{false};
    struct sigaction saOld_ = {};
};

struct RetryCase {
    const char *szName;
    Op op;
    int interruptions;
    bool fSucceeds;
};

// Lets gtest print a case by its name instead of its raw bytes.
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
    // A write needs a full pipe to block, and the handler drains it; a read blocks on an empty
    // pipe, and the handler feeds it.
    if (c.op == Op::Write) {
        FillPipe();
        gActFd = rgFd_[0];
        gActDrain = 1;
    } else {
        gActFd = rgFd_[1];
        gActDrain = 0;
    }
    // With 2, the first signal only interrupts, the second feeds and interrupts, and the third
    // attempt reads "line\n". With 3, the third signal feeds the pipe, but the wrapper has already
    // used its three attempts, so the line stays unread.
    gActAt = c.interruptions;
    YLIBCErrorSet(0, nullptr, 0);
    StartInterrupter(c.interruptions);

    char buf[16] = {};
    bool fOk = false;
    // EDOM is a marker value: the wrappers must leave errno exactly as it was.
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
    // Joined before gSignals is read, so no signal is still on its way.
    StopInterrupter();
    const int signals = gSignals;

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
    // Besides the -1, errno must still hold the marker set before the call.
    EXPECT_EQ(YLIBCProcRead(rgFd_[1], buf, sizeof(buf)), -1); // write end: EBADF
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(YLIBCProcWrite(rgFd_[0], "x", 1), -1);
    EXPECT_EQ(errno, EDOM);

    ASSERT_EQ(YLIBCProcWrite(rgFd_[1], "abc", 3), 3);
    // The read returns the 3 available bytes and does not wait to fill all 16.
    EXPECT_EQ(YLIBCProcRead(rgFd_[0], buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    ASSERT_EQ(YLIBCProcWrite(rgFd_[1], "one\ntwo", 7), 7);
    // With the write end closed, fgets meets end of file after "two" instead of blocking.
    ASSERT_EQ(close(rgFd_[1]), 0);
    rgFd_[1] = -1;
    pFile_ = fdopen(rgFd_[0], "r");
    ASSERT_NE(pFile_, nullptr);
    EXPECT_STREQ(YLIBCProcFgets(buf, sizeof(buf), pFile_), "one\n");
    EXPECT_STREQ(YLIBCProcFgets(buf, sizeof(buf), pFile_), "two");
    // End of file returns nullptr, keeps errno, and records no error.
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
    // Data waits in the pipe, so any refused call that did reach read would consume it; the "keep"
    // buffer shows nothing was written into it.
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
