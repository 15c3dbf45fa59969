/*
 * Tests YLIBCErrorLogSet, which appends the given text and a newline to a log file, creating the
 * file when it is absent. The cases check that earlier content is kept and that the text is
 * written as is rather than used as a format. Bad arguments and paths that cannot be opened must
 * return -1 and leave an error record naming error_log_set.cpp. A line cut short by a file-size
 * limit must also be reported, as ERR_WRITE_FAILED, with the file left as it was. HasError reads
 * the library's shared error state, so each failure case first clears it with YLIBCErrorSet(0,
 * nullptr, 0).
 */
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"

namespace {

using coretest::HasError;
using coretest::TempDir;

TEST(ErrorLogSet, CreatesThenAppendsLines)
{
    TempDir dir;
    const std::string log = dir.Join("update.log");
    // The first call creates the file, and the expected "abc\n" shows the newline is added by the
    // call.
    ASSERT_EQ(YLIBCErrorLogSet(log.c_str(), "abc"), 0);
    EXPECT_EQ(bed::slurp(log), "abc\n");
    ASSERT_EQ(YLIBCErrorLogSet(log.c_str(), "second line"), 0);
    EXPECT_EQ(bed::slurp(log), "abc\nsecond line\n");
}

TEST(ErrorLogSet, KeepsWhatIsAlreadyThere)
{
    TempDir dir;
    const std::string log = dir.Join("update.log");
    coretest::WriteFile(log, "old\nno newline");
    // The old last line has no newline, so the new text joins it; "%s %d" coming back literally
    // shows the text is not treated as a format string.
    ASSERT_EQ(YLIBCErrorLogSet(log.c_str(), "%s %d"), 0);
    EXPECT_EQ(bed::slurp(log), "old\nno newline%s %d\n");
}

TEST(ErrorLogSet, RefusesOrFailsToOpen)
{
    TempDir dir;
    const std::string log = dir.Join("update.log");
    // The "missing" directory is never created, so opening this path fails even though its parent
    // exists.
    const std::string missingDir = dir.Join("missing/update.log");
    const struct {
        const char *szName;
        const char *szPath;
        const char *szText;
        int code;
    } rgCase[] = {
        {"no path", nullptr, "abc", ERR_BAD_PARAMETER},
        {"no text", log.c_str(), nullptr, ERR_BAD_PARAMETER},
        {"missing directory", missingDir.c_str(), "abc", ERR_OPEN_FAILED},
        {"path is a directory", dir.path().c_str(), "abc", ERR_OPEN_FAILED},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        // Clearing the record first means HasError can only see what this call set.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCErrorLogSet(c.szPath, c.szText), -1);
        EXPECT_TRUE(HasError(c.code, "error_log_set.cpp"));
    }
    // An empty listing shows that no failed call created a file; in particular, the "no text" case
    // must not create update.log before rejecting its arguments.
    EXPECT_EQ(dir.Listing(), "");
}

// A file-size limit reached makes every write fail with EFBIG: a short line
// fails only when the stream is flushed, a long one already while written.
// Either way the line did not reach the file and the call must say so.
TEST(ErrorLogSet, LineThatDidNotReachTheFileIsAFailure)
{
    TempDir dir;
    const std::string log = dir.Join("update.log");
    const std::string longText(64 * 1024, 'x');
    const struct {
        const char *szName;
        std::string text;
    } rgCase[] = {
        {"short line, fails at the flush", "abc"},
        {"long line, fails while written", longText},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        // The file is rewritten to its 11 bytes before each case, so both cases start exactly at
        // the limit set below.
        coretest::WriteFile(log, "0123456789\n");
        // The limit and the ignored signal are applied in a forked child so they do not affect the
        // test process; the child reports back through the returned string.
        std::string result = coretest::RunForked([&] {
            // Without ignoring SIGXFSZ, going past the size limit would kill the child instead of
            // making the write fail with EFBIG.
            signal(SIGXFSZ, SIG_IGN);
            // 11 is the length of "0123456789\n" (ten digits plus a newline), so any appended byte
            // goes past the limit.
            struct rlimit limit = {11, 11};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return std::string("setrlimit failed");
            int rc = YLIBCErrorLogSet(log.c_str(), c.text.c_str());
            // The error record lives in the child's memory, so it has to be checked here, before
            // the child returns.
            return "rc=" + std::to_string(rc) +
                   (HasError(ERR_WRITE_FAILED, "error_log_set.cpp") ? " write-failed" : " other");
        });
        EXPECT_EQ(result, "rc=-1 write-failed");
        // The content is unchanged, so not even part of the line was written.
        EXPECT_EQ(bed::slurp(log), "0123456789\n");
    }
}

} // namespace
