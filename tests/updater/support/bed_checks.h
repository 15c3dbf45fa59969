// Small checks shared by the updater's tests in the bed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed.h"

#define REQUIRE_BED()                                                                                                  \
    do {                                                                                                               \
        std::string why_;                                                                                              \
        if (!bed::sandbox_available(&why_))                                                                            \
            GTEST_SKIP() << why_;                                                                                      \
    } while (0)

namespace updtest {

// The body ran to its end in the bed (its own checks report themselves).
testing::AssertionResult RanClean(const bed::Run &r);

// The syslog texts of a run, in order.
std::vector<std::string> Messages(const bed::Run &r);

} // namespace updtest
