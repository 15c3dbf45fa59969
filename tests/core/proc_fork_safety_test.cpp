// The pipe-stream lock across fork, and the process routines used from
// several threads at once.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/proc_programs.h"
#include "testbed.h"
#include "ylibc_proc.h"

namespace {

TEST(ProcForkSafety, PlainForkChildTakesAHeldLock)
{
    // The parent holds the lock across fork, so the child starts from a copy of a held lock; the
    // case passes only if that copy is free by the time the child takes it.
    YLIBCProcPopenLock();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5); // the watchdog: a child that cannot take the lock dies of it
        // Were the child's copy still held, this call would block until the alarm killed the
        // child, and the status below would show a signal instead of exit 0.
        YLIBCProcPopenLock();
        YLIBCProcPopenUnlock();
        _exit(0);
    }
    // The parent unlocks before the assert that could return early, so even a failed fork does not
    // leave the lock held for later cases.
    YLIBCProcPopenUnlock();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcForkSafety, ProgramTakingOnlyTheLockHasTheForkHandler)
{
    REQUIRE_BED();
    // The probe runs as its own process, and success is judged only by its exit code 0 and this
    // exact output line.
    bed::Run r = bed::exec(bed::Device(), {std::string(YOX_CORE_PROGRAM_DIR) + "/core_popen_lock_probe"});
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("the child took the lock\n", r.out);
}

// Four threads open and close streams (read and write) while a fifth runs
// programs: every status is the program's, nothing hangs, nothing is left.
TEST(ProcForkSafety, StreamsAndProgramsFromSeveralThreads)
{
    REQUIRE_BED();
    bed::Device dev = coretest::ProcDevice();
    // More time for the many children started below; r.timed_out is checked afterwards to catch a
    // hang.
    dev.timeout(100);
    bed::Run r = bed::run(dev, [] {
        const std::string before = coretest::OpenDescriptors();
        constexpr int kRounds = 15;
        std::atomic<int> cBad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t, &cBad] {
                for (int i = 0; i < kRounds; ++i) {
                    const std::string tag = std::to_string(t) + "." + std::to_string(i);
                    // Gives each round its own exit status, never 0: thread 3, round 14 gives
                    // 3*15+14 = 59, then 59 % 200 + 1 = 60, so a pclose returning 0 would count as
                    // bad.
                    const std::string code = std::to_string((t * kRounds + i) % 200 + 1);
                    // The shell sees the tag as $0 and the code as $1, prints the tag without a
                    // newline and exits with the code.
                    FILE *pRead = YLIBCProcPopen("/bin/sh", "r", "-c", "printf %s \"$0\"; exit $1", tag.c_str(),
                                                 code.c_str(), nullptr);
                    // The writer's reader ends only when every copy of the
                    // write end is closed.
                    FILE *pWrite = YLIBCProcPopen("/bin/sh", "w", "-c", "cat > /dev/null; exit 9", nullptr);
                    // A failed open counts once and skips the rest of the round.
                    if (pRead == nullptr || pWrite == nullptr) {
                        ++cBad;
                        continue;
                    }
                    fputs(tag.c_str(), pWrite);
                    char buf[64] = {};
                    // A single fread suffices because a tag such as "3.14" is far shorter than the
                    // 63 bytes asked for.
                    size_t n = fread(buf, 1, sizeof(buf) - 1, pRead);
                    if (std::string(buf, n) != tag)
                        ++cBad;
                    // YLIBCProcPclose returns the raw wait status, so exit 9 is expected as 9 *
                    // 256 = 2304.
                    if (YLIBCProcPclose(pWrite) != 9 * 256)
                        ++cBad;
                    if (YLIBCProcPclose(pRead) != std::stoi(code) * 256)
                        ++cBad;
                }
            });
        }
        threads.emplace_back([&cBad] {
            for (int i = 0; i < 2 * kRounds; ++i) {
                // Unlike YLIBCProcPclose, YLIBCProcExecl is expected to return the exit code
                // itself, 7 here.
                if (YLIBCProcExecl("/bin/sh", 0xab, "-c", "exit 7", nullptr) != 7)
                    ++cBad;
            }
        });
        for (auto &th : threads)
            th.join();
        EXPECT_EQ(0, cBad.load());
        // Once every thread has joined, no stream record may remain and the lock counter must be
        // back at 0.
        EXPECT_EQ(nullptr, gPopenList);
        EXPECT_EQ(0, gPopenLock);
        EXPECT_EQ(before, coretest::OpenDescriptors());
        int status;
        // ECHILD shows that every child started by any thread was reaped.
        EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
}

} // namespace
