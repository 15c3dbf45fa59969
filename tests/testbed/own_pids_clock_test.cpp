// A case in a PID namespace of its own, reboot(2) refused, and the standing
// wall clock, in this program's own code and in a program it starts.
#include "mtdsim.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace mtd = bed::mtd;

namespace {

TEST(OwnPids, CaseIsPidOneAndSeesNoHostProcess)
{
  REQUIRE_BED();
  pid_t host = getpid();
  bed::Device dev;
  dev.own_pids();
  mtd::Sim sim = mtd::Sim::redboot();
  sim.apply(dev);
  bed::Run r = bed::run(dev, [host] {
    EXPECT_EQ(getpid(), 1);
    EXPECT_EQ(kill(host, 0), -1) << "the test program is outside";
    EXPECT_EQ(errno, ESRCH);
    pid_t child = fork();
    if (child == 0) {
      _exit(getppid() == 1 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Refused here, and harmless in a PID namespace even if it went through.
    EXPECT_EQ(reboot(RB_DISABLE_CAD), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(syscall(SYS_reboot, 0xfee1dead, 672274793, RB_DISABLE_CAD, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    return 7;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(mtd::observe(r.root).ops_of("reboot", "").size(), 2u);
}

TEST(WallClock, StandsStillForTheCaseAndItsPrograms)
{
  REQUIRE_BED();
  const int64_t at = 1796900310;  // 2026-12-10 10:58:30 UTC
  mtd::Sim sim = mtd::Sim::redboot();
  sim.wall_clock(at);
  bed::Device dev;
  dev.env("TZ", "UTC0");
  sim.apply(dev);
  bed::Run r = bed::run(dev, [at] {
    sleep(1);
    EXPECT_EQ(time(nullptr), at);
    struct timespec ts;
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(ts.tv_sec, at);
    struct timeval tv;
    EXPECT_EQ(gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, at);
    EXPECT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
    EXPECT_NE(ts.tv_sec, at) << "other clocks run";
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;

#ifndef YOX_TARGET_EMULATOR  // the host's date cannot load the target's interposer
  bed::Run date = bed::exec(dev, {"date", "+%H:%M:%S"});
  ASSERT_TRUE(date.started) << date.why;
  EXPECT_EQ(date.out, "10:58:30\n");
#endif
}

}  // namespace
