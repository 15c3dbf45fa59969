// Whether a process exists, and a process id read from a file.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "testbed.h"
#include "ylibc_proc.h"

namespace {

// The caller's own id answers 1; once the forked child is reaped by waitpid, its id names no
// process and answers 0.
TEST(ProcAlive, ExistingGoneAndForeignProcesses)
{
    EXPECT_EQ(1, YLIBCProcAlive(getpid()));
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, YLIBCProcAlive(pid)); // reaped: the id has no process

    REQUIRE_BED();
    // Root's process seen by nobody: it exists, only the signal is refused.
    bed::Run r = bed::run(bed::Device(), [] {
        const pid_t rootPid = getpid();
        pid_t child = fork();
        if (child == 0) {
            // All three user and group ids are dropped so the child cannot signal root's process;
            // exit 2 marks a failed drop, 1 a wrong answer, and 3 a child that did not exit
            // normally.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            _exit(YLIBCProcAlive(rootPid) == 1 ? 0 : 1);
        }
        int st = 0;
        waitpid(child, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code);
}

// A leading number is read after blanks and stops at the first non-digit ("77abc" gives 77); text
// with no number, or empty text, gives 0, while a missing file or a null path gives -1.
TEST(ProcPidFileRead, Contents)
{
    coretest::TempDir dir;
    struct Row {
        const char *content;
        int expected;
    };
    const Row rows[] = {
        {"123\n", 123}, {"123", 123}, {"  42 \n\n", 42}, {"77abc", 77}, {"word\n", 0}, {"", 0}, {"\n", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content);
        coretest::WriteFile(dir.Join("pid"), row.content);
        EXPECT_EQ(row.expected, YLIBCProcPidFileRead(dir.Join("pid").c_str()));
    }
    EXPECT_EQ(-1, YLIBCProcPidFileRead(dir.Join("missing").c_str()));
    EXPECT_EQ(-1, YLIBCProcPidFileRead(nullptr));
}

} // namespace
