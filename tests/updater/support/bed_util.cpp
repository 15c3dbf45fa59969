#include "support/bed_util.h"

#include <syslog.h>

#include <cctype>

namespace updt_test {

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

std::vector<std::string> MessagesOf(const bed::Run &r, const std::string &file)
{
    return r.messages_of(file);
}

} // namespace updt_test
