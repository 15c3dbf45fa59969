// What the disk and file-system tests share: the check that a body ran to
// its end, the messages one source file sent, and an error state that a
// call must leave alone (REQUIRE_BED and REQUIRE_LOOP_BED: testbed.h).
#pragma once

#include <syslog.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed.h"

namespace disk_test {

// The body ran to its end in the bed (its own checks report themselves).
testing::AssertionResult RanClean(const bed::Run &r);

// The messages of one source file ("fs_mkdir_p.cpp") at one priority, each
// with its "file:line " prefix taken off, in the order they were sent.
std::vector<std::string> MessagesOf(const bed::Run &r, const std::string &file, int priority = LOG_ERR);

// An error state no routine records, set before a call that must not
// record anything; true when it is still there.
void SetSentinelError();
bool SentinelErrorKept();

} // namespace disk_test
