/*
 * Forwards the run checks to bed::Run and keeps a sentinel error state: SetSentinelError records a
 * code, file and line that no routine records, and SentinelErrorKept is true only while all three
 * still match.
 */
#include "support/disk_bed.h"

#include <cctype>

#include "ylibc_error.h"

namespace disk_test {

namespace {
constexpr int kSentinelCode = 0x7700;
constexpr int kSentinelLine = 4242;
const char *const kSentinelFile = "sentinel.cpp";
} // namespace

testing::AssertionResult RanClean(const bed::Run &r)
{
    return r.ran_clean();
}

std::vector<std::string> MessagesOf(const bed::Run &r, const std::string &file, int priority)
{
    return r.messages_of(file, priority);
}

void SetSentinelError()
{
    YLIBCErrorSet(kSentinelCode, kSentinelFile, kSentinelLine);
}

bool SentinelErrorKept()
{
    return YLIBCErrorGet() == kSentinelCode && YLIBCErrorGetLine() == kSentinelLine &&
           std::string(YLIBCErrorGetFile()) == kSentinelFile;
}

} // namespace disk_test
