// The process routines when the system refuses: no process may be forked
// (an unprivileged user at its process limit), no descriptor is left for a
// pipe.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/proc_programs.h"
#include "testbed.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

using coretest::HasError;

class ProcFailure : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
    }
};

// An id that no other process has, so the limit counts this case's tasks
// only: cases run side by side, and each takes one of its own, derived from
// the test program's pid (unique among the programs running at once).
uid_t LoneUser()
{
    static const uid_t uid = static_cast<uid_t>(200000 + getpid());
    return uid;
}

// Tasks (threads) of this process: an emulator may run threads of its own.
int OwnTasks()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "Threads:") == 0)
            return std::stoi(line.substr(8));
    }
    return 1;
}

// Switches to the lone user with room for `extra` more tasks.
bool LimitProcesses(int extra)
{
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(extra > 0 ? OwnTasks() + extra : 0);
    const uid_t uid = LoneUser();
    return setrlimit(RLIMIT_NPROC, &lim) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

TEST_F(ProcFailure, ForkRefused)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        const std::string before = coretest::OpenDescriptors();
        if (!LimitProcesses(0))
            return 2;
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcFork(0));
        EXPECT_TRUE(HasError(ERR_FORK_FAILED, "proc_fork.cpp"));
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcExecl("/bin/true", 0, nullptr));
        EXPECT_TRUE(HasError(ERR_FAILED, "proc_execl.cpp"));
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcExec("/bin/true", nullptr, nullptr, nullptr, nullptr));
        EXPECT_TRUE(HasError(ERR_FAILED, "proc_execl.cpp"));
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(nullptr, YLIBCProcPopen("/bin/true", "r", nullptr));
        EXPECT_TRUE(HasError(ERR_FORK_FAILED, "proc_popen.cpp"));
        EXPECT_EQ(nullptr, gPopenList);
        EXPECT_EQ(before, coretest::OpenDescriptors());
        // Records nothing, logs instead.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcForkCloseIO());
        EXPECT_EQ(0, YLIBCErrorGet());
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    ASSERT_EQ(1u, r.syslog.size());
    EXPECT_EQ(LOG_ERR, r.syslog[0].priority);
    EXPECT_EQ(0u, r.syslog[0].text.find("proc_fork_close_io.cpp:")) << r.syslog[0].text;
    EXPECT_NE(std::string::npos, r.syslog[0].text.find(" fork error, errno=Resource temporarily unavailable"))
        << r.syslog[0].text;
}

// The first fork of PROC_FLAG_DAEMON succeeds, the second does not: the
// intermediate child logs and fails, the caller gets -1.
TEST_F(ProcFailure, SecondForkOfTheDaemonFlagRefused)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        if (!LimitProcesses(1))
            return 2;
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcFork(PROC_FLAG_DAEMON));
        EXPECT_EQ(0, YLIBCErrorGet());
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcExecl("/bin/sh", PROC_FLAG_DAEMON, "-c", "touch /tmp/ran", nullptr));
        EXPECT_TRUE(HasError(ERR_FAILED, "proc_execl.cpp"));
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_FALSE(r.exists("/tmp/ran"));
    ASSERT_EQ(2u, r.syslog.size());
    for (const bed::LogLine &line : r.syslog) {
        EXPECT_EQ(0u, line.text.find("proc_fork.cpp:")) << line.text;
        EXPECT_NE(std::string::npos, line.text.find(" Failed to fork(). errno=[11/Resource temporarily unavailable]"))
            << line.text;
    }
}

TEST_F(ProcFailure, NoDescriptorForThePipe)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        struct rlimit lim = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 2;
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        YLIBCErrorSet(0, nullptr, 0);
        FILE *pFile = YLIBCProcPopen("/bin/true", "r", nullptr);
        const int code = YLIBCErrorGet();
        // One descriptor free: still no pair.
        close(fillers.back());
        fillers.pop_back();
        FILE *pHalf = YLIBCProcPopen("/bin/true", "w", nullptr);
        const bool fHalfRefused = pHalf == nullptr && HasError(ERR_SYSCALL, "proc_popen.cpp");
        for (int fd : fillers)
            close(fd);
        EXPECT_EQ(nullptr, pFile);
        EXPECT_EQ(ERR_SYSCALL, code);
        EXPECT_TRUE(fHalfRefused);
        EXPECT_EQ(nullptr, gPopenList);
        int status;
        EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG)); // nothing was started
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
}

} // namespace
