// The hook walk in the bed: every action runs in a child, which leaves a
// mark in /tmp when it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "testbed.h"
#include "updt_hook.h"

namespace {

using Strings = std::vector<std::string>;
using updt_test::MessagesOf;
using updt_test::RanClean;

// Creates the file only if no file of that name exists (O_EXCL), and O_NOFOLLOW refuses a symlink
// at the path; every failure is ignored, so an existing mark is left as it was.
void Mark(const char *szName)
{
    int fd = open(szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd >= 0)
        close(fd);
}

// Standard output of an action is /dev/null: a chatty hook must not write
// into the updater's answer.
int ActionZero()
{
    struct stat out = {}, null = {};
    // Equal st_rdev means descriptor 1 is the same device node as /dev/null; a pipe or regular
    // file has no such device number, so the null-stdout mark appears only when stdout really is
    // /dev/null.
    if (fstat(1, &out) == 0 && stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev)
        Mark("/tmp/zero.null-stdout");
    Mark("/tmp/zero");
    return 0;
}
int ActionThree()
{
    Mark("/tmp/three");
    return 3;
}
int Action256()
{
    Mark("/tmp/256");
    return 256;
}
int ActionMinusOne()
{
    Mark("/tmp/minus-one");
    // A return of -1 becomes exit status 255, its low byte, in the parent.
    return -1;
}
int ActionKilled()
{
    Mark("/tmp/killed");
    // The child ends by the signal before it can return, so the run reports -1 rather than an exit
    // code.
    raise(SIGKILL);
    return 0;
}
int ActionAfter()
{
    Mark("/tmp/after");
    return 0;
}

// An empty build writes a VERSION with no buildnumber key, which the build cases expect to count
// as build 0.
bed::Device WithBuild(const std::string &build)
{
    bed::Device dev;
    if (build.empty())
        dev.file("/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"0\"\n");
    else
        dev.file("/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"0\"\nbuildnumber=\"" + build + "\"\n");
    return dev;
}

// mark is the file the action leaves, checked after the run to prove the action started at all.
struct ResultCase {
    const char *name;
    int (*action)(void);
    const char *mark;
    int result; // of the action's run, and of a hard pre-hook's walk
};

TEST(Hooks, ActionResultsAsTheirChildEnds)
{
    REQUIRE_BED();
    const ResultCase cases[] = {
        {"zero", ActionZero, "/tmp/zero", 0},
        {"three", ActionThree, "/tmp/three", 3},
        // Only the exit code's byte reaches the parent.
        {"256", Action256, "/tmp/256", 0},
        {"minus one", ActionMinusOne, "/tmp/minus-one", 255},
        // A crashed hook did part of its work at most.
        {"killed", ActionKilled, "/tmp/killed", -1},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Run r = bed::run(WithBuild("7000"), [&c] {
            // Each table ends at its null-action entry; version 0 puts every entry in play at
            // build 7000.
            const UPDT_HOOK hard[] = {{0, c.action, UPDT_HOOK_TYPE_HARD}, {0, ActionAfter, 2}, {0, nullptr, 0}};
            const UPDT_HOOK soft[] = {{0, c.action, 1}, {0, ActionAfter, 0}, {0, nullptr, 0}};
            EXPECT_EQ(c.result, UPDTHookRunAction(&hard[0]));
            // Removed so the table walks must leave the mark again for the check after the run.
            unlink(c.mark);
            // With 1, a failing hard-type entry ends the walk and its result comes back, so
            // ActionAfter never runs; soft entries only log.
            EXPECT_EQ(c.result, UPDTHookRunTable(1, hard));
            // A failing hard hook stops the walk; a soft one never does.
            EXPECT_EQ(c.result == 0, access("/tmp/after", F_OK) == 0);
            unlink("/tmp/after");
            EXPECT_EQ(0, UPDTHookRunTable(1, soft));
            EXPECT_EQ(0, access("/tmp/after", F_OK));
            unlink("/tmp/after");
            // With 0, even the failing hard entry neither stops the walk nor changes the result of
            // 0; it is logged once as a post-hook failure.
            EXPECT_EQ(0, UPDTHookRunTable(0, hard));
            EXPECT_EQ(0, access("/tmp/after", F_OK));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_TRUE(r.exists(c.mark));
        const Strings log = MessagesOf(r, "updater_hook.cpp");
        // Lines are counted by exact match; the direct run at the start adds no "failed to execute
        // action" line, only the three walks do.
        const bool failed = c.result != 0;
        const auto count = [&log](const std::string &text) {
            int n = 0;
            for (const std::string &line : log)
                n += line == text ? 1 : 0;
            return n;
        };
        // Once in each of the three walks.
        EXPECT_EQ(failed ? 3 : 0, count("failed to execute action: 0"));
        EXPECT_EQ(failed ? 1 : 0,
                  count("upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(c.result)));
        EXPECT_EQ(failed ? 1 : 0, count("post-hook of version 0 failed, err=" + std::to_string(c.result)));
    }
}

TEST(Hooks, ActionsRunWithNullStandardStreams)
{
    REQUIRE_BED();
    bed::Run r = bed::run(WithBuild("7000"), [] {
        // Run directly, not through a table, so the check is on UPDTHookRunAction's child alone.
        const UPDT_HOOK hook = {0, ActionZero, 2};
        return UPDTHookRunAction(&hook);
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.exists("/tmp/zero.null-stdout"));
}

struct BuildCase {
    const char *name;
    std::string build; // "" : VERSION without buildnumber
    // The hook runs when the build is at most this version, or always when it is 0; for example
    // version 7000 runs at 6999 and 7000 but not at 7001.
    uint32_t version;
    bool runs;
};

TEST(Hooks, HookVersionAgainstInstalledBuild)
{
    REQUIRE_BED();
    const BuildCase cases[] = {
        {"7000 at 7000", "7000", 7000, true},
        {"7000 at 7001", "7001", 7000, false},
        {"7000 at 6999", "6999", 7000, true},
        {"every build at 7001", "7001", 0, true},
        {"no buildnumber is build 0", "", 7000, true},
        {"non-numeric build is build 0", "abc", 1, true},
        // Read as the device's 32-bit strtol: beyond 32 bits it is 2^31 - 1.
        {"build beyond 32 bits", "9999999999", 2000000000, false},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Run r = bed::run(WithBuild(c.build), [&c] {
            const UPDT_HOOK table[] = {{c.version, ActionThree, UPDT_HOOK_TYPE_HARD}, {0, nullptr, 0}};
            EXPECT_EQ(c.runs ? 3 : 0, UPDTHookRunTable(1, table));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(c.runs, r.exists("/tmp/three"));
        Strings expected;
        if (c.runs) {
            // Version 0 hooks log no "execute hook action" line, only the failure.
            if (c.version != 0)
                expected.push_back("execute hook action for version: " + std::to_string(c.version));
            expected.push_back("failed to execute action: " + std::to_string(c.version));
            expected.push_back("upgrade flow is interruptted by hard type pre-hook, err=3");
        }
        // An absent key is not a read error: nothing about the build.
        EXPECT_EQ(expected, MessagesOf(r, "updater_hook.cpp"));
    }
}

TEST(Hooks, UnreadableVersionFileIsBuildZero)
{
    REQUIRE_BED();
    bed::Device dev;
    // VERSION becomes a folder, so reading it fails: that failure is logged first, the build
    // counts as 0 and the version 1 hook still runs, while the walk with 0 keeps the result at 0.
    dev.remove("/etc.defaults/VERSION").dir("/etc.defaults/VERSION");
    bed::Run r = bed::run(dev, [] {
        const UPDT_HOOK table[] = {{1, ActionThree, 1}, {0, nullptr, 0}};
        EXPECT_EQ(0, UPDTHookRunTable(0, table));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.exists("/tmp/three"));
    const Strings log = MessagesOf(r, "updater_hook.cpp");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Failed to get buildnum from /etc.defaults/VERSION", log[0]);
}

TEST(Hooks, ShippedTables)
{
    REQUIRE_BED();
    // The shipped pre-hooks hold one hard nop entry of version 0; the post-hook table is empty.
    EXPECT_EQ(0u, gPreHooks[0].version);
    EXPECT_EQ(&UPDTHookNop, gPreHooks[0].action);
    EXPECT_EQ(UPDT_HOOK_TYPE_HARD, gPreHooks[0].type);
    EXPECT_EQ(nullptr, gPreHooks[1].action);
    EXPECT_EQ(nullptr, gPostHooks[0].action);
    bed::Run r = bed::run(WithBuild("99999"), [] {
        EXPECT_EQ(0, UPDTHookRun(1));
        EXPECT_EQ(0, UPDTHookRun(0));
        // A null table gives -1 and "bad parameter", the only log line, so neither walk at build
        // 99999 logs anything.
        EXPECT_EQ(-1, UPDTHookExecute(nullptr, 0));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Strings{"bad parameter"}, MessagesOf(r, "updater_hook.cpp"));
}

} // namespace
