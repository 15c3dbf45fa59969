// Running programs: YLIBCProcExecl and YLIBCProcExec with their flag word,
// YLIBCProcFork and YLIBCProcForkCloseIO, each case in a sandboxed process.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/proc_programs.h"
#include "testbed.h"
#include "ylibc_error.h"
#include "ylibc_lock_table.h"
#include "ylibc_proc.h"

namespace {

using coretest::HasError;
using coretest::kReporter;
using coretest::kReportPath;
using Report = std::map<std::string, std::string>;

class ProcExec : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
    }
};

TEST_F(ProcExec, ExitStatuses)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        EXPECT_EQ(0, YLIBCProcExecl("/bin/sh", 0, "-c", "exit 0", nullptr));
        EXPECT_EQ(3, YLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
        EXPECT_EQ(255, YLIBCProcExecl("/bin/sh", 0, "-c", "exit 255", nullptr));
        EXPECT_EQ(255, YLIBCProcExecl("/opt/proc/missing", 0, "a", nullptr));
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, YLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr));
        EXPECT_TRUE(HasError(ERR_FAILED, "proc_execl.cpp"));
        // Only a result of -1 records anything.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(3, YLIBCProcExec("/bin/sh", "-c", "exit 3", nullptr, nullptr));
        EXPECT_EQ(0, YLIBCErrorGet());
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_TRUE(r.syslog.empty());
}

TEST_F(ProcExec, ArgumentVectors)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        // The path is argv[0]; /proc/self/cmdline shows the vector as given.
        const char *szShow = "tr '\\0' '|' < /proc/$$/cmdline > /tmp/cmdline";
        EXPECT_EQ(0, YLIBCProcExecl("/bin/sh", 0, "-c", szShow, "x y", "", nullptr));
        EXPECT_EQ(0, YLIBCProcExecl(kReporter, 0, nullptr));
        Report noArgs = coretest::ParseReport(bed::slurp(kReportPath));
        EXPECT_EQ("0", noArgs["argc"]);
        // A null slot of YLIBCProcExec ends the list.
        EXPECT_EQ(0, YLIBCProcExec(kReporter, "one", "two", nullptr, "four"));
        Report two = coretest::ParseReport(bed::slurp(kReportPath));
        EXPECT_EQ("2", two["argc"]);
        EXPECT_EQ("one two", two["args"]);
        EXPECT_EQ(0, YLIBCProcExec(kReporter, "1", "2", "3", "4"));
        EXPECT_EQ("1 2 3 4", coretest::ParseReport(bed::slurp(kReportPath))["args"]);
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_EQ("/bin/sh|-c|tr '\\0' '|' < /proc/$$/cmdline > /tmp/cmdline|x y||", r.read("/tmp/cmdline"));
}

// What the program sees under each bit of the flag word alone.
TEST_F(ProcExec, FlagTable)
{
    struct Row {
        unsigned flags;
        const char *path; // relative: taken from the child's directory
        std::map<std::string, std::string> expected;
    };
    // "pipe": a pipe; "*X": contains X; "": not open or not reported. The
    // lock-file stream on 9 is closed in every child by the table's fork
    // handler already; 0x2 closes it again.
    const Row rows[] = {
        {0x0, kReporter, {{"fd1", "pipe"}, {"fd7", "/opt/proc/inherited"}, {"fd9", ""}, {"env", "*FROMBED "},
                          {"session", "0"}, {"nice", "5"}, {"cwd", "/volume1"}}},
        {0x1, kReporter, {{"fd0", "/dev/null"}, {"fd1", "/dev/null"}, {"fd2", "/dev/null"}, {"fd7", "/opt/proc/inherited"}}},
        {0x2, kReporter, {{"fd1", "pipe"}, {"fd7", "/opt/proc/inherited"}, {"fd9", ""}}},
        {0x4, kReporter, {{"fd1", "pipe"}, {"fd2", "pipe"}, {"fd7", ""}, {"fd9", ""}}},
        {0x8, kReporter, {{"env", "PATH "}, {"fd7", "/opt/proc/inherited"}, {"cwd", "/volume1"}}},
        {0x10, "opt/proc/reporter", {{"cwd", "/"}, {"session", "0"}}},
        {0x20, kReporter, {{"session", "1"}, {"nice", "5"}, {"cwd", "/volume1"}}},
        {0x80, kReporter, {{"nice", "0"}, {"session", "0"}, {"env", "*FROMBED "}}},
        // Every call of YLIBCProcExec.
        {0xbb, nullptr, {{"fd0", "/dev/null"}, {"fd1", "/dev/null"}, {"fd2", "/dev/null"}, {"fd7", "/opt/proc/inherited"},
                         {"fd9", ""}, {"env", "PATH "}, {"cwd", "/"}, {"session", "1"}, {"nice", "0"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << row.flags);
        bed::Device dev = coretest::ProcDevice();
        dev.env("FROMBED", "1").file("/opt/proc/inherited", "");
        bed::Run r = bed::run(dev, [&row] {
            // An inheritable descriptor on 7, a lock-file stream on 9, the
            // process at nice 5 in /volume1.
            int fd = open("/opt/proc/inherited", O_RDONLY);
            if (fd < 0 || dup2(fd, 7) != 7 || chdir("/volume1") != 0 || setpriority(PRIO_PROCESS, 0, 5) != 0)
                return 2;
            int rgPipe[2];
            if (pipe(rgPipe) != 0 || dup2(rgPipe[1], 9) != 9)
                return 3;
            LOCK_TABLE_ENTRY *pTable = YLIBCFileLockTableGet();
            if (pTable == nullptr || (pTable[4].fp = fdopen(9, "w")) == nullptr)
                return 4;
            if (row.path == nullptr)
                return YLIBCProcExec(kReporter, nullptr, nullptr, nullptr, nullptr);
            return YLIBCProcExecl(row.path, row.flags, nullptr);
        });
        ASSERT_RAN(r);
        Report report = coretest::ParseReport(r.read(kReportPath));
        for (const auto &kv : row.expected) {
            std::string got = report.count(kv.first) ? report[kv.first] : "";
            if (kv.second == "pipe")
                EXPECT_EQ(0u, got.find("pipe:[")) << kv.first << " " << got;
            else if (kv.second[0] == '*')
                EXPECT_NE(std::string::npos, got.find(kv.second.substr(1))) << kv.first << " " << got;
            else
                EXPECT_EQ(kv.second, got) << kv.first;
        }
    }
}

} // namespace

namespace {

TEST_F(ProcExec, DaemonRunsOnWithoutAZombie)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        // The program waits for the caller's go before it writes.
        const char *szProgram = "while [ ! -e /tmp/go ]; do sleep 0.05; done; echo $PPID > /tmp/daemon";
        EXPECT_EQ(0, YLIBCProcExecl("/bin/sh", PROC_FLAG_DAEMON, "-c", szProgram, nullptr));
        EXPECT_FALSE(bed::slurp("/tmp/daemon").size()); // not waited for
        int status;
        EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG)); // the intermediate child was reaped
        EXPECT_EQ(ECHILD, errno);
        coretest::WriteFile("/tmp/go", "");
        for (int i = 0; i < 200 && bed::slurp("/tmp/daemon").empty(); ++i)
            usleep(50000);
        std::string parent = bed::slurp("/tmp/daemon");
        EXPECT_FALSE(parent.empty());
        EXPECT_NE(std::to_string(getpid()) + "\n", parent); // a grandchild, not our child
        return 0;
    });
    ASSERT_RAN(r);
}

TEST_F(ProcExec, BufferedOutputIsWrittenOnce)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        printf("before fork;");
        int pid = YLIBCProcFork(0);
        if (pid == 0)
            exit(0); // a child leaving through exit flushes its copy
        int status = 0;
        waitpid(pid, &status, 0);
        printf("before exec;");
        EXPECT_EQ(255, YLIBCProcExecl("/opt/proc/missing", 0, nullptr));
        printf("end\n");
        fflush(stdout);
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_EQ("before fork;before exec;end\n", r.out);
}

// SIGCHLD as whoever started the program left it: ignored, or with
// SA_NOCLDWAIT. The status comes back, from a run and from a stream's
// close, and the action is as found after each.
TEST_F(ProcExec, ChildSignalActionAsFound)
{
    struct Row {
        const char *name;
        void (*handler)(int);
        int flags;
    };
    const Row rows[] = {
        {"ignored", SIG_IGN, 0},
        {"ignored with SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
        {"default with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bed::Run r = bed::run(coretest::ProcDevice(), [&row] {
            struct sigaction sa = {};
            sa.sa_handler = row.handler;
            sa.sa_flags = row.flags;
            sigaction(SIGCHLD, &sa, nullptr);
            auto expectAsFound = [&row](const char *szAfter) {
                struct sigaction after = {};
                sigaction(SIGCHLD, nullptr, &after);
                EXPECT_EQ(row.handler, after.sa_handler) << szAfter;
                EXPECT_EQ(row.flags, after.sa_flags & SA_NOCLDWAIT) << szAfter;
            };
            EXPECT_EQ(3, YLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
            EXPECT_EQ(-1, YLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr));
            expectAsFound("the runs");
            // The action does reap here: a plain child is gone unwaited.
            // (qemu-arm keeps SIGCHLD's host action to itself and reaps
            // nothing.)
            pid_t probe = fork();
            if (probe == 0)
                _exit(0);
            usleep(100000);
            int probeStatus;
            const bool fReaped = waitpid(probe, &probeStatus, 0) < 0 && errno == ECHILD;
            (void)fReaped;
#ifndef YOX_TARGET_EMULATOR
            EXPECT_TRUE(fReaped);
#endif
            // Two streams: the writer's child ends only at its own close,
            // after the reader's close, which must not give the action
            // back while another stream's child is still to come.
            FILE *pWriter = YLIBCProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 4", nullptr);
            FILE *pReader = YLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
            EXPECT_NE(nullptr, pWriter);
            EXPECT_NE(nullptr, pReader);
            if (pWriter == nullptr || pReader == nullptr)
                return 0;
            usleep(100000);
            EXPECT_EQ(768, YLIBCProcPclose(pReader));
            EXPECT_EQ(1024, YLIBCProcPclose(pWriter));
            expectAsFound("the streams");
            return 0;
        });
        ASSERT_RAN(r);
    }
}

TEST_F(ProcExec, ForkCloseIOChildOnDevNull)
{
    bed::Run r = bed::run(coretest::ProcDevice(), [] {
        printf("once;");
        pid_t pid = YLIBCProcForkCloseIO();
        if (pid == 0) {
            std::string fds = coretest::OpenDescriptors();
            bool fNull = fds.find("0 /dev/null\n1 /dev/null\n2 /dev/null\n") == 0;
            _exit(fNull ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        fflush(stdout);
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_EQ("once;", r.out);
}

} // namespace

namespace {

// PROC_FLAG_RUN_AS_OWNER and mode letter 'p': the program runs with its
// owner's ids; an owner without a password entry runs nothing.
TEST_F(ProcExec, RunAsTheExecutablesOwner)
{
    const char *szWhoAmI = "#!/bin/sh\necho \"$(id -u) $(id -g) $(id -G)\" > /tmp/ids.$1\necho ran\n";
    bed::Device dev = coretest::ProcDevice();
    dev.user("carol", 2003, 2003, {3003})
        .file("/opt/proc/carols", szWhoAmI, 0755)
        .file("/opt/proc/orphans", szWhoAmI, 0755)
        .before_run([](const std::string &root) {
            EXPECT_EQ(0, chown((root + "/opt/proc/carols").c_str(), 2003, 3003));
            EXPECT_EQ(0, chown((root + "/opt/proc/orphans").c_str(), 4242, 4242));
        });
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(0, YLIBCProcExecl("/opt/proc/carols", PROC_FLAG_RUN_AS_OWNER, "exec", nullptr));
        EXPECT_EQ(255, YLIBCProcExecl("/opt/proc/orphans", PROC_FLAG_RUN_AS_OWNER, "exec", nullptr));
        // YLIBCProcFork ignores the bit: the caller stays root.
        EXPECT_EQ(0, YLIBCProcExecl("/opt/proc/orphans", 0, "plain", nullptr));
        for (const char *szPath : {"/opt/proc/carols", "/opt/proc/orphans"}) {
            FILE *pFile = YLIBCProcPopen(szPath, "rp", "popen", nullptr);
            EXPECT_NE(nullptr, pFile);
            if (pFile == nullptr)
                continue;
            char buf[16] = {};
            const size_t n = fread(buf, 1, sizeof(buf) - 1, pFile);
            const bool fCarol = std::string(szPath).find("carol") != std::string::npos;
            EXPECT_EQ(fCarol ? "ran\n" : "", std::string(buf, n));
            EXPECT_EQ(fCarol ? 0 : 127 * 256, YLIBCProcPclose(pFile));
        }
        return 0;
    });
    ASSERT_RAN(r);
    EXPECT_EQ("2003 2003 2003 3003\n", r.read("/tmp/ids.exec"));
    EXPECT_EQ("2003 2003 2003 3003\n", r.read("/tmp/ids.popen"));
    EXPECT_EQ("0 0 0\n", r.read("/tmp/ids.plain"));
    EXPECT_EQ(2u, r.syslog.size());
    for (const bed::LogLine &line : r.syslog)
        EXPECT_EQ("ERROR: getpwuid(4242) [UID not found]", line.text);
}

} // namespace
