// yox_event_cut in the sandbox: the changes it lists, and the power cut that
// kills every process of the run before the call takes effect.
#include "testbed.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> traced(const std::vector<std::string> &options, const std::string &script)
{
  std::vector<std::string> argv = {
      bed::build_dir() + "/tests/testbed/yox_event_cut", "-l", "/run/events", "-p", "/volume1", "-t", "/tmp/record"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
  return argv;
}

// "kind path second-path" of each event, then the closing line.
std::vector<std::string> events(const bed::Run &r)
{
  std::vector<std::string> out;
  std::istringstream in(r.read("/run/events"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) {
      f.push_back(x);
    }
    out.push_back(f.size() == 8 ? f[4] + " " + f[5] + " " + f[6] : line);
  }
  return out;
}

// The renames and removals run in a session of their own.
const char *const kScript =
    "echo one > /volume1/f; echo 'P:10 ' > /tmp/record; echo two > /tmp/other; "
    "setsid sh -c 'mv /volume1/f /volume1/g; mkdir /volume1/d; rm -f /volume1/missing'; "
    "rm /volume1/g; rmdir /volume1/d; echo end > /volume1/end";

bed::Device device()
{
  bed::Device dev;
  dev.volume("/volume1", 1024);
  return dev;
}

TEST(EventCut, ListsTheChangesUnderItsPrefixes)
{
  REQUIRE_BED();
  bed::Run r = bed::exec(device(), traced({}, kScript));
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(events(r),
            (std::vector<std::string>{"create /volume1/f ", "write /volume1/f ", "text /tmp/record P:10",
                                      "rename /volume1/f /volume1/g", "mkdir /volume1/d ", "unlink /volume1/g ",
                                      "rmdir /volume1/d ", "create /volume1/end ", "write /volume1/end ", "end 0"}));
}

TEST(EventCut, CutKillsEveryProcessBeforeTheCall)
{
  REQUIRE_BED();
  bed::Run r = bed::exec(device(), traced({"-c", "rename /volume1/f", "-n", "1"}, kScript));
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 137) << r.err;
  EXPECT_EQ(r.read("/volume1/f"), "one\n");
  EXPECT_FALSE(r.exists("/volume1/g"));
  EXPECT_FALSE(r.exists("/volume1/end")) << "the shell outside the session ran on";
  const std::vector<std::string> got = events(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "cut 4\trename /volume1/f\t#1");
}

// The simulated flash kills the first process: the others die with it, the
// one being forked at that moment too (the background loop forks all the
// time, in a session of its own).
TEST(EventCut, FirstProcessKilledTakesTheOthers)
{
  REQUIRE_BED();
  bed::Run r = bed::exec(
      device(), traced({}, "setsid sh -c 'while :; do (sleep 0.5; echo late >> /volume1/late) & done' & "
                           "sleep 0.2; kill -9 $$"));
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 128 + 9) << r.err;
  EXPECT_FALSE(r.exists("/volume1/late"));
}

}  // namespace
