// Credential switching, each case in its own sandboxed child (a full switch
// cannot be undone) with the users and files of one small device.
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed.h"
#include "ylibc_credentials.h"

namespace {

using Strings = std::vector<std::string>;

// alice: two further groups; bob: none; carol owns the programs; "long" has
// a password entry of more than 16 KiB, and "after" is listed behind it.
bed::Device CredentialDevice()
{
    // Each user is given a uid, a primary gid and further groups; the fifth argument pads the long
    // user's entry past 16 KiB.
    bed::Device dev;
    dev.user("alice", 2001, 2001, {3001, 3002})
        .user("bob", 2002, 2002)
        .user("carol", 2003, 2003, {3003})
        .user("long", 2004, 2004, {}, std::string(17000, 'L'))
        .user("after", 2005, 2005, {3001});
    dev.file("/opt/cred/own_group", "#!/bin/sh\n", 0755)
        .file("/opt/cred/group1", "#!/bin/sh\n", 0755)
        .file("/opt/cred/orphan", "#!/bin/sh\n", 0755)
        .file("/opt/cred/long_owned", "#!/bin/sh\n", 0755)
        .symlink("/opt/cred/link", "group1");
    // lchown changes the link itself rather than group1, so the link and its target have different
    // owners: bob owns the link and carol owns the target.
    dev.before_run([](const std::string &root) {
        const std::string d = root + "/opt/cred/";
        // A group of the owner's that is not its primary one, group 1, an
        // owner without an entry; the link itself belongs to bob.
        EXPECT_EQ(0, lchown((d + "own_group").c_str(), 2003, 3003));
        EXPECT_EQ(0, lchown((d + "group1").c_str(), 2003, 1));
        // 4242 has no entry among the device's users, which is what the getpwuid failure in the
        // orphan case expects.
        EXPECT_EQ(0, lchown((d + "orphan").c_str(), 4242, 4242));
        EXPECT_EQ(0, lchown((d + "long_owned").c_str(), 2004, 2004));
        EXPECT_EQ(0, lchown((d + "link").c_str(), 2002, 2002));
    });
    return dev;
}

// "ret uid=r,e,s gid=r,e,s groups=a,b" after each call of the case.
std::string Ids()
{
    // Reads the real, effective and saved ids of the calling child, in that order, for each line
    // compared below.
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    // With more than 64 groups, getgroups fails; n is then negative and the list reads empty. The
    // groups are sorted so that the line does not depend on the order getgroups reports.
    gid_t rgGroups[64];
    int n = getgroups(64, rgGroups);
    std::vector<gid_t> groups(rgGroups, rgGroups + (n > 0 ? n : 0));
    std::sort(groups.begin(), groups.end());
    std::string s = "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
                    " gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + " groups=";
    for (size_t i = 0; i < groups.size(); ++i)
        s += (i ? "," : "") + std::to_string(groups[i]);
    return s;
}

// Builds a passwd entry by hand, without a look-up, so that the forms taking an entry can be given
// any ids; its strings are literals and are never freed.
struct passwd Entry(const char *szName, uid_t uid, gid_t gid)
{
    struct passwd pw = {};
    pw.pw_name = const_cast<char *>(szName);
    pw.pw_passwd = const_cast<char *>("x");
    pw.pw_uid = uid;
    pw.pw_gid = gid;
    pw.pw_gecos = const_cast<char *>("");
    pw.pw_dir = const_cast<char *>("/");
    pw.pw_shell = const_cast<char *>("/bin/sh");
    return pw;
}

// The call returns the routine's result, which starts that step's output line.
struct Step {
    const char *what;
    std::function<int()> call;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    Strings expected; // per step: "result ids"
    Strings logged;   // every syslog text, in order
};

// The ids of an unchanged root child: all zero, with no supplementary groups.
const char *const kRoot = "uid=0,0,0 gid=0,0,0 groups=";

TEST(Credentials, Switches)
{
    REQUIRE_BED();
    // SetEffectiveIds(0, 0) as root returns 1 and leaves the ids as they were.
    const std::string rootIds = std::string("1 ") + kRoot;
    // Each expected line is a step's result followed by the ids after it. A full switch to alice
    // sets all three uids and gids to 2001, with groups 2001, 3001 and 3002; an effective-only
    // switch keeps the real and saved ids at 0.
    const Case cases[] = {
        {"full switch by name",
         {{"alice", [] { return SwitchCredentialsByName("alice", 0); }}},
         {"1 uid=2001,2001,2001 gid=2001,2001,2001 groups=2001,3001,3002"},
         {}},
        {"effective only, then a full switch by a Reset form",
         {{"alice eff", [] { return SwitchCredentialsByName("alice", 1); }},
          {"reset bob", [] { return ResetCredentialsByName("bob", 0); }}},
         {"1 uid=0,2001,0 gid=0,2001,0 groups=2001,3001,3002", "1 uid=2002,2002,2002 gid=2002,2002,2002 groups=2002"},
         {}},
        {"Reset forms by entry and by executable",
         {{"eff bob", [] { return SwitchCredentialsByName("bob", 1); }},
          {"reset entry alice eff", [] { return ResetCredentials(Entry("alice", 2001, 2001), 1); }},
          {"reset executable", [] { return ResetCredentialsByExecutable("/opt/cred/own_group", 1); }}},
         {"1 uid=0,2002,0 gid=0,2002,0 groups=2002", "1 uid=0,2001,0 gid=0,2001,0 groups=2001,3001,3002",
          "1 uid=2003,2003,2003 gid=2003,2003,2003 groups=2003,3003"},
         {}},
        {"by entry",
         {{"entry", [] { return SwitchCredentials(Entry("after", 2005, 2005), 0); }}},
         {"1 uid=2005,2005,2005 gid=2005,2005,2005 groups=2005,3001"},
         {}},
        {"by entry, effective only, ids already effective",
         {{"same", [] { return SetEffectiveIds(0, 0); }},
          {"entry", [] { return SwitchCredentials(Entry("bob", 2002, 2002), 1); }},
          {"same again", [] { return SetEffectiveIds(2002, 2002); }}},
         {rootIds, "1 uid=0,2002,0 gid=0,2002,0 groups=2002", "1 uid=0,2002,0 gid=0,2002,0 groups=2002"},
         {}},
        {"executable of another of the owner's groups: the owner's primary group, fully",
         {{"own_group", [] { return SwitchCredentialsByExecutable("/opt/cred/own_group", 0); }}},
         {"1 uid=2003,2003,2003 gid=2003,2003,2003 groups=2003,3003"},
         {}},
        {"executable of group 1: effective ids only",
         {{"group1", [] { return SwitchCredentialsByExecutable("/opt/cred/group1", 1); }}},
         {"1 uid=0,2003,0 gid=0,2003,0 groups=2003,3003"},
         {}},
        {"link followed: its target's owner and group",
         {{"link", [] { return SwitchCredentialsByExecutable("/opt/cred/link", 1); }}},
         {"1 uid=0,2003,0 gid=0,2003,0 groups=2003,3003"},
         {}},
        {"link not followed: its own owner and group",
         {{"link", [] { return SwitchCredentialsByExecutable("/opt/cred/link", 0); }}},
         {"1 uid=2002,2002,2002 gid=2002,2002,2002 groups=2002"},
         {}},
        {"after a full switch: Reset forms refused, initgroups fails",
         {{"alice", [] { return SwitchCredentialsByName("alice", 0); }},
          {"reset", [] { return ResetCredentials(Entry("bob", 2002, 2002), 0); }},
          {"reset name", [] { return ResetCredentialsByName("bob", 0); }},
          {"reset executable", [] { return ResetCredentialsByExecutable("/opt/cred/own_group", 0); }},
          {"switch", [] { return SwitchCredentialsByName("bob", 1); }}},
         {"1 uid=2001,2001,2001 gid=2001,2001,2001 groups=2001,3001,3002",
          "0 uid=2001,2001,2001 gid=2001,2001,2001 groups=2001,3001,3002",
          "0 uid=2001,2001,2001 gid=2001,2001,2001 groups=2001,3001,3002",
          "0 uid=2001,2001,2001 gid=2001,2001,2001 groups=2001,3001,3002",
          "0 uid=2001,2001,2001 gid=2001,2001,2001 groups=2001,3001,3002"},
         {"ERROR: You shall not pass by ResetCredentials!", "ERROR: You shall not pass by ResetCredentialsByName!",
          "ERROR: You shall not pass by ResetCredentialsByExecutable!",
          "ERROR: initgroups(bob, 2002) [Operation not permitted]"}},
        {"look-up and argument failures",
         {{"no name", [] { return SwitchCredentialsByName("nobody-here", 0); }},
          {"null path", [] { return SwitchCredentialsByExecutable(nullptr, 1); }},
          {"missing", [] { return SwitchCredentialsByExecutable("/opt/cred/missing", 1); }},
          {"orphan", [] { return SwitchCredentialsByExecutable("/opt/cred/orphan", 1); }},
          {"string form", [] { return SwitchCredentialsByNameStr(std::string("nobody-here"), 1); }}},
         {"0 uid=0,0,0 gid=0,0,0 groups=", "0 uid=0,0,0 gid=0,0,0 groups=", "0 uid=0,0,0 gid=0,0,0 groups=",
          "0 uid=0,0,0 gid=0,0,0 groups=", "0 uid=0,0,0 gid=0,0,0 groups="},
         {"ERROR: getpwnam(nobody-here) [Name not found]", "ERROR: path shall NOT be NULL",
          "ERROR: stat(/opt/cred/missing) [No such file or directory]", "ERROR: getpwuid(4242) [UID not found]",
          "ERROR: getpwnam(nobody-here) [Name not found]"}},
        // The system's look-up size (1024 on Debian) is only a first guess.
        {"an entry longer than 16 KiB, by name",
         {{"long", [] { return SwitchCredentialsByName("long", 0); }}},
         {"1 uid=2004,2004,2004 gid=2004,2004,2004 groups=2004"},
         {}},
        {"a name listed after the long entry",
         {{"after", [] { return SwitchCredentialsByNameStr(std::string("after"), 0); }}},
         {"1 uid=2005,2005,2005 gid=2005,2005,2005 groups=2005,3001"},
         {}},
        {"an executable whose owner has the long entry",
         {{"long_owned", [] { return SwitchCredentialsByExecutableStr(std::string("/opt/cred/long_owned"), 0); }}},
         {"1 uid=2004,2004,2004 gid=2004,2004,2004 groups=2004"},
         {}},
        {"string forms of the Reset routines",
         {{"eff", [] { return ResetCredentialsByNameStr(std::string("alice"), 1); }},
          {"exe", [] { return ResetCredentialsByExecutableStr(std::string("/opt/cred/group1"), 0); }}},
         {"1 uid=0,2001,0 gid=0,2001,0 groups=2001,3001,3002", "1 uid=0,2003,0 gid=0,2003,0 groups=2003,3003"},
         {}},
    };
    // The device is built once, and each case runs on it in a fresh child, so a full switch in one
    // case cannot reach the next.
    const bed::Device dev = CredentialDevice();
    for (const Case &c : cases) {
        // Names the case in any failure reported below.
        SCOPED_TRACE(c.name);
        bed::Run r = bed::run(dev, [&c] {
            std::string out;
            for (const Step &s : c.steps) {
                // The ids are read after every step, so a refused call shows the ids left by the
                // step before. After the full switch to alice, each refused Reset and the failed
                // initgroups leave 2001 in place.
                const int ret = s.call();
                out += std::to_string(ret) + " " + Ids() + "\n";
            }
            (void)!write(1, out.data(), out.size());
            // Exit code 0 is what the parent expects; any other exit shows up in exit_code, with
            // r.err printed.
            return 0;
        });
        // ASSERT stops the whole test, not just this case, when a child could not be started.
        ASSERT_TRUE(r.started) << r.why;
        EXPECT_EQ(0, r.exit_code) << r.err;
        std::string expected;
        // Each expected line gains its newline, the last one included, to match the child's output
        // exactly.
        for (const std::string &line : c.expected)
            expected += line + "\n";
        EXPECT_EQ(expected, r.out);
        Strings texts;
        // Every syslog line of the child must use the auth facility at error priority, and the
        // texts must match the case's list in order. An empty list means the case logs nothing.
        for (const bed::LogLine &line : r.syslog) {
            texts.push_back(line.text);
            EXPECT_EQ(LOG_AUTH, line.facility) << line.text;
            EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        }
        EXPECT_EQ(c.logged, texts);
    }
}

} // namespace
