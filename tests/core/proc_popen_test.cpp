// Pipe streams: routing of the program's descriptors by mode, statuses,
// argument vectors, refused modes and streams, and descriptor hygiene.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/malloc_fail.h"
#include "support/proc_programs.h"
#include "testbed.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

using coretest::HasError;
using coretest::kRouter;

class ProcPopen : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
    }
};

// Reads until fread returns 0 at end of file or error, so it returns only once the child has
// closed its end.
std::string ReadAll(FILE *pFile)
{
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0)
        out.append(buf, n);
    return out;
}

// Returns what the descriptor's /proc link points to, or an empty string if readlink fails; the
// length comes from readlink's return value because readlink does not terminate the text.
std::string FdTarget(int fd)
{
    char sz[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), sz, sizeof(sz) - 1);
    return n > 0 ? std::string(sz, static_cast<size_t>(n)) : "";
}

TEST_F(ProcPopen, RoutingByMode)
{
    struct Row {
        const char *mode;
        const char *fds; // descriptors 0, 1, 2: N /dev/null, P the caller's pipe
        // The text the caller should read from the stream, or nullptr for write modes, where "in"
        // is written instead.
        const char *read;
    };
    // A later letter overrides an earlier one: "rBE" routes only stderr to the pipe and "rEB"
    // routes both outputs. "Brr" shows that B may come first and r may repeat. In write modes B
    // and E change nothing.
    const Row rows[] = {
        {"r", "NPN", "out"}, {"rB", "NPP", "outerr"}, {"rE", "NNP", "err"},
        {"rBE", "NNP", "err"}, {"rEB", "NPP", "outerr"}, {"w", "PNN", nullptr},
        {"wB", "PNN", nullptr}, {"wE", "PNN", nullptr}, {"Brr", "NPP", "outerr"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        bed::Run r = bed::run(coretest::ProcDevice(), [&row] {
            const std::string before = coretest::OpenDescriptors();
            // The expectations treat the router as writing "out" to descriptor 1 and "err" to
            // descriptor 2, copying its stdin to /tmp/stdin and listing its descriptors' targets
            // in /tmp/fds.
            FILE *pFile = YLIBCProcPopen(kRouter, row.mode, nullptr);
            if (pFile == nullptr)
                return 2;
            // Taken before the stream is closed, since the descriptor no longer exists after
            // YLIBCProcPclose.
            const std::string pipe = FdTarget(fileno(pFile));
            std::string got;
            if (row.read != nullptr)
                got = ReadAll(pFile);
            else
                fputs("in", pFile);
            EXPECT_EQ(0, YLIBCProcPclose(pFile));
            EXPECT_EQ(row.read ? row.read : "", got);
            EXPECT_EQ(row.read ? "" : "in", bed::slurp("/tmp/stdin"));
            std::string expected;
            for (int fd = 0; fd < 3; ++fd)
                expected += std::to_string(fd) + " " + (row.fds[fd] == 'P' ? pipe : "/dev/null") + "\n";
            EXPECT_EQ(expected, bed::slurp("/tmp/fds"));
            EXPECT_EQ(before, coretest::OpenDescriptors());
            return 0;
        });
        ASSERT_RAN(r);
        // Nothing reaches the bed's own output because every descriptor not routed to the pipe is
        // /dev/null.
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST_F(ProcPopen, Statuses)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        FILE *pFile = YLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
        BODY_ASSERT(pFile != nullptr);
        // 768 is the raw wait status of exit 3, that is 3 * 256.
        EXPECT_EQ(768, YLIBCProcPclose(pFile));
        // The shell kills itself, so the status must report the signal rather than an exit code.
        pFile = YLIBCProcPopen("/bin/sh", "r", "-c", "kill -9 $$", nullptr);
        BODY_ASSERT(pFile != nullptr);
        int status = YLIBCProcPclose(pFile);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        return 0;
    });
    ASSERT_RAN(r);
}

// A program that cannot run: the caller reads end of file and gets 127;
// the child leaves without the caller's buffered output or exit handlers.
TEST_F(ProcPopen, MissingProgram)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        atexit([] { coretest::WriteFile("/tmp/exit-handler", "ran"); });
        // Left in the stdio buffer on purpose: a child that flushed the caller's buffer or ran the
        // atexit handler would show up as a doubled "unflushed;" or as /tmp/exit-handler.
        printf("unflushed;");
        const std::string before = coretest::OpenDescriptors();
        for (const char *szMode : {"r", "w"}) {
            FILE *pFile = YLIBCProcPopen("/opt/proc/missing", szMode, "a", nullptr);
            BODY_ASSERT(pFile != nullptr);
            if (szMode[0] == 'r') {
                EXPECT_EQ("", ReadAll(pFile));
            }
            // 32512 = 127 * 256, the wait status of exit code 127 in both modes.
            EXPECT_EQ(32512, YLIBCProcPclose(pFile));
        }
        EXPECT_EQ(before, coretest::OpenDescriptors());
        printf("end\n");
        fflush(stdout);
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_EQ("unflushed;end\n", r.out);
    EXPECT_FALSE(r.exists("/tmp/exit-handler"));
}

TEST_F(ProcPopen, ArgumentVectors)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        // The shell prints its own argument list with each terminating NUL turned into '|', so the
        // text ends with '|'.
        const char *szShow = "tr '\\0' '|' < /proc/$$/cmdline";
        FILE *pFile = YLIBCProcPopen("/bin/sh", "r", "-c", szShow, "x y", "", nullptr);
        BODY_ASSERT(pFile != nullptr);
        // In list form the path is also argv[0], "x y" stays one argument and the empty argument
        // shows as "||".
        EXPECT_EQ(std::string("/bin/sh|-c|") + szShow + "|x y||", ReadAll(pFile));
        EXPECT_EQ(0, YLIBCProcPclose(pFile));

        char *rgszArgv[] = {const_cast<char *>("name0"), const_cast<char *>("-c"), const_cast<char *>(szShow),
                            nullptr};
        pFile = YLIBCProcPopenV("/bin/sh", "r", rgszArgv);
        BODY_ASSERT(pFile != nullptr);
        // In vector form argv[0] comes from the vector, so "name0" appears and the path is used
        // only to find the program.
        EXPECT_EQ(std::string("name0|-c|") + szShow + "|", ReadAll(pFile));
        EXPECT_EQ(0, YLIBCProcPclose(pFile));
        return 0;
    });
    ASSERT_RAN(r);
}

TEST_F(ProcPopen, RefusedArgumentsAndStreams)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        const std::string before = coretest::OpenDescriptors();
        char *rgszArgv[] = {const_cast<char *>("/bin/true"), nullptr};
        // Each refused mode has no direction letter, has both r and w, or contains a character
        // other than r, w, B, E and e.
        for (const char *szMode : {"", "rw", "wr", "x", "B", "E", "e", "rx", "r "}) {
            SCOPED_TRACE(szMode);
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(nullptr, YLIBCProcPopenV("/bin/true", szMode, rgszArgv));
            EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, "proc_popen.cpp"));
        }
        const struct {
            const char *szName;
            std::function<FILE *()> open;
        } rgNull[] = {
            {"vector, no path", [&] { return YLIBCProcPopenV(nullptr, "r", rgszArgv); }},
            {"vector, no mode", [&] { return YLIBCProcPopenV("/bin/true", nullptr, rgszArgv); }},
            {"no vector", [] { return YLIBCProcPopenV("/bin/true", "r", nullptr); }},
            {"list, no path", [] { return YLIBCProcPopen(nullptr, "r", nullptr); }},
            {"list, no mode", [] { return YLIBCProcPopen("/bin/true", nullptr, nullptr); }},
        };
        for (const auto &c : rgNull) {
            SCOPED_TRACE(c.szName);
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(nullptr, c.open());
            EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, "proc_popen.cpp"));
        }

        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcPclose(nullptr));
        EXPECT_TRUE(HasError(ERR_BAD_PARAMETER, "proc_popen.cpp"));
        // A stream of fopen is not ours: refused and left open.
        FILE *pOther = fopen("/tmp/other", "w+e");
        BODY_ASSERT(pOther != nullptr);
        YLIBCErrorSet(0, nullptr, 0);
        // A stream that did not come from the popen routines is refused with ERR_NO_SUCH_STREAM,
        // and the lines below show it still works.
        EXPECT_EQ(-1, YLIBCProcPclose(pOther));
        EXPECT_TRUE(HasError(ERR_NO_SUCH_STREAM, "proc_popen.cpp"));
        EXPECT_EQ(5, fputs("still", pOther) >= 0 ? 5 : -1);
        EXPECT_EQ(0, fflush(pOther));
        EXPECT_EQ(0, fclose(pOther));
        EXPECT_EQ("still", bed::slurp("/tmp/other"));
        EXPECT_EQ(before, coretest::OpenDescriptors());
        return 0;
    });
    ASSERT_RAN(r);
}

TEST_F(ProcPopen, CloseOnExecOfTheCallersEnd)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        for (const char *szMode : {"r", "re", "er", "w", "we"}) {
            SCOPED_TRACE(szMode);
            FILE *pFile = YLIBCProcPopen("/bin/cat", szMode, nullptr);
            BODY_ASSERT(pFile != nullptr);
            // The caller's end should have FD_CLOEXEC only when the mode contains 'e', whether it
            // comes before or after the direction.
            const bool fKept = std::string(szMode).find('e') != std::string::npos;
            EXPECT_EQ(fKept, (fcntl(fileno(pFile), F_GETFD) & FD_CLOEXEC) != 0);
            EXPECT_EQ(0, YLIBCProcPclose(pFile));
        }
        return 0;
    });
    ASSERT_RAN(r);
}

TEST_F(ProcPopen, OutOfMemory)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        const std::string before = coretest::OpenDescriptors();
        // The argument vector of YLIBCProcPopen, then the stream's record.
        for (int skip : {0, 1}) {
            SCOPED_TRACE(skip);
            YLIBCErrorSet(0, nullptr, 0);
            // 0 fails the first allocation and 1 lets one allocation pass before failing.
            coretest::FailMallocAfter(skip);
            EXPECT_EQ(nullptr, YLIBCProcPopen("/bin/true", "r", nullptr));
            // False here shows the armed failure was really used by the call.
            EXPECT_FALSE(coretest::MallocFailurePending());
            EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "proc_popen.cpp"));
            // The failure path leaves no pipe descriptor open.
            EXPECT_EQ(before, coretest::OpenDescriptors());
        }
        int status;
        EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG)); // no child was started
        return 0;
    });
    ASSERT_RAN(r);
}

// A later pipe child must not hold an earlier stream's end: the reader of a
// w stream sees end of file as soon as the caller closes it.
TEST_F(ProcPopen, LaterChildrenDoNotHoldEarlierStreams)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        const std::string before = coretest::OpenDescriptors();
        FILE *pWrite = YLIBCProcPopen("/bin/sh", "w", "-c", "cat > /tmp/f", nullptr);
        BODY_ASSERT(pWrite != nullptr);
        // Opened after pWrite: if this child kept a copy of pWrite's write end, cat would not see
        // end of file until the sleeper exited.
        FILE *pSleeper = YLIBCProcPopen("/bin/sleep", "r", "30", nullptr);
        BODY_ASSERT(pSleeper != nullptr);
        // The newest stream is expected at the head of gPopenList, which gives the sleeper's pid.
        BODY_ASSERT(gPopenList != nullptr && gPopenList->fp == pSleeper);
        const pid_t sleeper = gPopenList->pid;
        fputs("data", pWrite);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        // The close waits for cat, and cat ends only once it reads end of file.
        EXPECT_EQ(0, YLIBCProcPclose(pWrite));
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // A hang would last until the sleeper ends, 30 s.
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 10);
        EXPECT_EQ("data", bed::slurp("/tmp/f"));
        // Killed so that its close does not wait out the 30 seconds.
        kill(sleeper, SIGKILL);
        int status = YLIBCProcPclose(pSleeper);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(nullptr, gPopenList);
        EXPECT_EQ(before, coretest::OpenDescriptors());
        return 0;
    });
    ASSERT_RAN(r);
}

} // namespace
