// Whole reads and writes through a pipe whose other end moves a little at a
// time while a timer interrupts the calls (its handler is installed without
// SA_RESTART, so a blocked call fails with EINTR or returns a part).
#include "internal/full_io.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Empty handler: its only job is to make SIGALRM interrupt calls instead of ending the process.
void OnTimer(int) {}

// Interrupts the calling process every millisecond while it lives.
class InterruptingTimer {
public:
    // sa_flags stays zero, so there is no SA_RESTART. The previous action is saved in old_ for the
    // destructor. The timer fires every 1000 microseconds.
    InterruptingTimer()
    {
        struct sigaction act = {};
        act.sa_handler = OnTimer;
        sigaction(SIGALRM, &act, &old_);
        const struct itimerval every = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    // The timer is stopped before the old action returns, so no alarm arrives under that action.
    ~InterruptingTimer()
    {
        const struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ = {};
};

// A helper thread that the timer's signal never reaches: it goes to the
// thread in the call under test.
template <typename Fn> std::thread QuietThread(Fn fn)
{
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // The new thread inherits the mask in force when it is created, so blocking SIGALRM here only
    // for the construction keeps it from the helper. The calling thread's own mask is then
    // restored.
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread t(fn);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

std::string Pattern(size_t cb)
{
    std::string s(cb, '\0');
    // Bytes vary with the index and with i >> 10. For example, i = 1 and i = 2 give 31 and 62. A
    // lost, doubled or misplaced piece therefore shows up in the comparison.
    for (size_t i = 0; i < cb; ++i)
        s[i] = static_cast<char>(i * 31 + (i >> 10));
    return s;
}

TEST(FullIo, WriteAllDeliversEveryByteThroughPartsAndInterruptions)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const std::string data = Pattern(1 << 20); // 16 pipe buffers
    std::string got;
    std::thread reader = QuietThread([&] {
        char buf[4096];
        ssize_t n;
        // Loops until end of file, ignoring failed reads. The 50-microsecond pause per read keeps
        // the pipe full, so WriteAll keeps blocking and keeps being interrupted.
        while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    {
        InterruptingTimer timer;
        EXPECT_TRUE(ycore::WriteAll(fds[1], data.data(), data.size())) << strerror(errno);
    }
    // Closing the write end after WriteAll is what lets the reader see end of file and finish.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // Compared with == so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or other bytes";
}

TEST(FullIo, ReadFullWaitsForEveryPieceAndStopsAtTheEnd)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // 3007 bytes arrive as 1000, 1000, 1000 and 7, each after 5 ms.
    const std::string data = Pattern(3 * 1000 + 7);
    std::thread writer = QuietThread([&] {
        for (size_t at = 0; at < data.size(); at += 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const size_t cb = std::min<size_t>(1000, data.size() - at);
            EXPECT_EQ(static_cast<ssize_t>(cb), write(fds[1], data.data() + at, cb));
        }
        close(fds[1]);
    });
    std::string got(2500, '\0');
    std::string rest(4096, '\0');
    ssize_t cbFirst, cbRest;
    {
        InterruptingTimer timer;
        // The first read of 2500 bytes must span three writes. The second asks for 4096, but only
        // 507 remain before end of file, so it returns 507. A third read then returns 0.
        cbFirst = ycore::ReadFull(fds[0], &got[0], got.size());
        cbRest = ycore::ReadFull(fds[0], &rest[0], rest.size());
    }
    writer.join();
    EXPECT_EQ(2500, cbFirst) << "a part is no whole read";
    EXPECT_TRUE(got == data.substr(0, 2500));
    EXPECT_EQ(static_cast<ssize_t>(data.size() - 2500), cbRest) << "less only at the end";
    EXPECT_TRUE(rest.substr(0, static_cast<size_t>(cbRest)) == data.substr(2500));
    EXPECT_EQ(0, ycore::ReadFull(fds[0], &rest[0], rest.size()));
    close(fds[0]);
}

// Real failures must come back as -1 or false with errno kept: EBADF for descriptor -1, and EPIPE
// for a pipe whose read end is closed.
TEST(FullIo, RealErrorsFailWithTheirErrno)
{
    char buf[8] = {};
    errno = 0;
    EXPECT_EQ(-1, ycore::ReadFull(-1, buf, sizeof(buf)));
    EXPECT_EQ(EBADF, errno);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    // SIGPIPE is ignored so that writing to the closed pipe returns EPIPE instead of ending the
    // process; the old action is restored afterwards.
    sigaction(SIGPIPE, &ignore, &old);
    errno = 0;
    EXPECT_FALSE(ycore::WriteAll(fds[1], buf, sizeof(buf)));
    EXPECT_EQ(EPIPE, errno);
    sigaction(SIGPIPE, &old, nullptr);
    close(fds[1]);
}

} // namespace
