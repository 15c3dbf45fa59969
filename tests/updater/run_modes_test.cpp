// The task that main chooses, with the built updater in the bed: its exit
// status, what it logged and that only a rejected command line and the
// update write a progress record.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/cksum_fixture.h"
#include "testbed.h"
#include "updt_cmdline.h"
#include "updt_status.h"

namespace {

using Strings = std::vector<std::string>;
using cksum_test::FieldsOf;
using cksum_test::WriteFile;
using updt_test::MessagesOf;
using updt_test::RanClean;

std::vector<std::string> UpdaterArgv(const Strings &args)
{
    Strings argv{bed::updater_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed::command_for(argv);
}

bed::Run Updater(const bed::Device &dev, const Strings &args)
{
    Strings argv{bed::updater_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed::exec(dev, argv);
}

// Runs the updater from inside a body (after the body built its fixture);
// its exit status, or 200 + the signal.
int RunUpdater(const Strings &args)
{
    const Strings argv = UpdaterArgv(args);
    std::vector<char *> ptrs;
    for (const std::string &a : argv)
        ptrs.push_back(const_cast<char *>(a.c_str()));
    ptrs.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(ptrs[0], ptrs.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 199;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

struct HookCase {
    const char *name;
    Strings args;
};

TEST(RunModes, HooksEndWithTheirResult)
{
    REQUIRE_BED();
    const HookCase cases[] = {
        {"pre", {"-k", "pre"}},
        {"post", {"-k", "post"}},
        {"twice", {"-k", "post", "-k", "pre"}},
        // The task does not look at the update's own options.
        {"with a volume", {"-v", "/volume2", "-k", "pre"}},
    };
    for (const HookCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Run r = Updater(bed::Device(), c.args);
        ASSERT_TRUE(r.started) << r.why;
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        EXPECT_EQ(Strings{}, MessagesOf(r, "updater.cpp"));
        EXPECT_EQ(Strings{}, MessagesOf(r, "updater_hook.cpp"));
    }
}

TEST(RunModes, RecoveryCopyCheck)
{
    REQUIRE_BED();
    struct Case {
        const char *name;
        void (*spoil)();
        int status;
    };
    const Case cases[] = {
        {"verifies", [] {}, 0},
        {"one changed byte", [] { WriteFile("/tmpRoot/.yarv/patch/zImage", "kernel bytEs"); }, 255},
        {"no checksum.yarv", [] { unlink("/tmpRoot/.yarv/patch/checksum.yarv"); }, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        dev.file("/tmpRoot/.yarv/patch/zImage", "kernel bytes").file("/tmpRoot/.yarv/patch/VERSION", "buildnumber=\"7400\"\n");
        bed::Run r = bed::run(dev, [&c] {
            std::string lines;
            for (const cksum_test::Fields &f : FieldsOf("/tmpRoot/.yarv/patch", {"zImage", "VERSION"}))
                lines += f.Line() + "\n";
            WriteFile("/tmpRoot/.yarv/patch/checksum.yarv", lines);
            c.spoil();
            // The same answer on a network install: -a is no update.
            EXPECT_EQ(c.status, RunUpdater({"-a", "/tmpRoot"}));
            unlink("/initrd");
            EXPECT_EQ(c.status, RunUpdater({"-a", "/tmpRoot", "-k", "pre"}));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
        const std::string failed = "fail to verify recover patch at /tmpRoot/.yarv/patch";
        const Strings expected = c.status == 0 ? Strings{} : Strings{failed, failed};
        EXPECT_EQ(expected, MessagesOf(r, "updater.cpp"));
    }
}

TEST(RunModes, DiskCheckOutsideANetworkInstall)
{
    REQUIRE_BED();
    // -d wins over every other task, and refuses while /initrd is there.
    bed::Run r = Updater(bed::Device(), {"-d", "/volume1/upd@te", "-a", "/tmpRoot", "-k", "pre"});
    ASSERT_TRUE(r.started) << r.why;
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(255, r.exit_code);
    EXPECT_FALSE(r.exists(UPDT_PROGRESS_PATH));
    EXPECT_EQ(Strings{"Bad parameters: is network install: 0"}, MessagesOf(r, "updater.cpp"));
}

} // namespace
