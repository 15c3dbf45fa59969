/*
 * Turns a bed::Run into gtest results: RanClean gives the bed's reason when the run never started,
 * or the exit code, the signal, a timeout note and stderr when the body did not exit with 0;
 * Messages lists the syslog texts in order.
 */
#include "support/bed_checks.h"

namespace updtest {

testing::AssertionResult RanClean(const bed::Run &r)
{
    if (!r.started)
        return testing::AssertionFailure() << "the bed was not built: " << r.why;
    if (!r.exited || r.exit_code != 0)
        return testing::AssertionFailure() << "exit " << r.exit_code << " signal " << r.signal
                                           << (r.timed_out ? " (timed out)" : "") << "\n"
                                           << r.err;
    return testing::AssertionSuccess();
}

std::vector<std::string> Messages(const bed::Run &r)
{
    std::vector<std::string> texts;
    for (const bed::LogLine &line : r.syslog)
        texts.push_back(line.text);
    return texts;
}

} // namespace updtest
