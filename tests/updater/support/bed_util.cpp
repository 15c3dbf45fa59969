#include "support/bed_util.h"

#include <syslog.h>

#include <cctype>

namespace updt_test {

testing::AssertionResult RanClean(const bed::Run &r)
{
    return r.ran_clean();
}

std::vector<std::string> MessagesOf(const bed::Run &r, const std::string &file)
{
    return r.messages_of(file);
}

} // namespace updt_test
