// What the updater's tests in the bed share: the check that a body ran to
// its end, and the messages that one source file sent to syslog
// (REQUIRE_BED and REQUIRE_LOOP_BED come from testbed.h).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed.h"

namespace updt_test {

// The body ran to its end in the bed (its own checks report themselves).
testing::AssertionResult RanClean(const bed::Run &r);

// The LOG_ERR messages of one source file ("updater_util.cpp"), each with
// its "file:line " prefix taken off, in the order they were sent.
std::vector<std::string> MessagesOf(const bed::Run &r, const std::string &file);

// A directory at path that the run cannot clear from a name it makes
// afresh: root's, holding another user's directory. (Another user's tree
// that cannot be cleared is moved aside; root's own is left as it is.)
bed::Device &UnremovableDir(bed::Device &dev, const std::string &path);

// Inside a body: runs argv (a program of the target machine through the
// build's emulator) and waits for it; its exit status, 200 + the signal
// that ended it, or 199 when it could not be waited for.
// With argv0, the program gets that for its argument 0 instead.
int RunInBody(const std::vector<std::string> &argv, const std::string &argv0 = "");

// Table rows carry their own names, for the case names.
template <typename Case> std::string CaseName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

} // namespace updt_test
