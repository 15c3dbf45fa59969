// Directory paths made with their parents, in the bed: each row of the
// table works in a directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "testbed.h"
#include "yarv_fs.h"
#include "ylibc_error.h"

namespace {

using disk_test::MessagesOf;
using disk_test::RanClean;

// KindOf can report three outcomes. lstat does not follow a symbolic link, so a link reports File,
// never Dir; that is why the inner_link_to_file row expects "a" to be File.
enum class Kind { None, Dir, File };

// Any lstat failure gives None, not only a missing path.
Kind KindOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Kind::None;
    return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::File;
}

void MakeFile(const std::string &path)
{
    // O_EXCL makes this fail if anything already stands at the path, so a row cannot list a file
    // twice or over one of its dirs. The ASSERT ends only this helper, and the caller's loop
    // carries on.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

struct MkdirCase {
    const char *name;
    // Each dir is made by one mkdir whose result is not checked, and that mkdir makes no parents.
    // A directory must therefore come after its parent in the list, as "a" before "a/b".
    std::vector<std::string> dirs, files;                   // made first, under the row's directory
    std::vector<std::pair<std::string, std::string>> links; // path -> target
    std::string path;  // "@" stands for the row's directory; relative paths run inside it
    bool replace;
    int result, err, code; // err and code when -1
    // The offset counts in the row's path before "@" is expanded. For inner_file, stop 3 in
    // "@/a/b/c" is the slash after "a". With base "/t/2" the test adds 3 and expects index 6 of
    // "/t/2/a/b/c", which is the same slash.
    size_t stop;           // offset in the path as passed; npos: at its end
    std::vector<std::pair<std::string, Kind>> after;
};

constexpr size_t kEnd = std::string::npos;

std::vector<MkdirCase> MkdirCases()
{
    // This single 300-character component is one that the name_too_long row expects mkdir to
    // refuse with ENAMETOOLONG.
    const std::string longName(300, 'n');
    // The expected stop is the separator after the component the call ended on. On plain success
    // it is the end of the path. When the path ends in a slash it is that trailing slash, as
    // relative_trailing_slash stops at 3 in "a/b/". On failure it is the slash after the first
    // component that failed, as 4 + 300 is in "@/a/<long>/c".
    return {
        {"all_new", {}, {}, {}, "@/a/b/c", false, 0, 0, 0, kEnd,
         {{"a", Kind::Dir}, {"a/b", Kind::Dir}, {"a/b/c", Kind::Dir}}},
        {"all_there", {"a", "a/b"}, {}, {}, "@/a/b", false, 0, 0, 0, kEnd, {{"a/b", Kind::Dir}}},
        {"inner_file", {}, {"a"}, {}, "@/a/b/c", false, -1, ENOTDIR, ERR_NOT_DIRECTORY, 3,
         {{"a", Kind::File}}},
        {"inner_file_replaced", {}, {"a"}, {}, "@/a/b/c", true, 0, 0, 0, kEnd,
         {{"a", Kind::Dir}, {"a/b/c", Kind::Dir}}},
        {"inner_link_to_file", {}, {"f"}, {{"a", "f"}}, "@/a/b", false, -1, ENOTDIR, ERR_NOT_DIRECTORY, 3,
         {{"f", Kind::File}, {"a", Kind::File}}},
        {"last_file", {"a", "a/b"}, {"a/b/c"}, {}, "@/a/b/c", false, -1, EEXIST, ERR_ALREADY_EXISTS, kEnd,
         {{"a/b/c", Kind::File}}},
        {"last_file_trailing_slash", {"a"}, {"a/c"}, {}, "@/a/c/", false, -1, EEXIST, ERR_ALREADY_EXISTS, 5,
         {{"a/c", Kind::File}}},
        {"last_file_replaced", {"a", "a/b"}, {"a/b/c"}, {}, "@/a/b/c", true, 0, 0, 0, kEnd,
         {{"a/b/c", Kind::Dir}}},
        {"relative_trailing_slash", {}, {}, {}, "a/b/", false, 0, 0, 0, 3, {{"a", Kind::Dir}, {"a/b", Kind::Dir}}},
        {"double_slash_inside", {}, {}, {}, "@/a//b", false, 0, 0, 0, kEnd, {{"a/b", Kind::Dir}}},
        {"link_to_directory", {"real"}, {}, {{"lnk", "real"}}, "@/lnk/b", false, 0, 0, 0, kEnd,
         {{"real/b", Kind::Dir}}},
        {"root", {}, {}, {}, "/", false, 0, 0, 0, 1, {}},
        {"root_twice", {}, {}, {}, "//", false, 0, 0, 0, 1, {}},
        {"read_only_mount", {}, {}, {}, "/ro/a/b", false, -1, EROFS, ERR_MKDIR_FAILED, 5, {}},
        {"name_too_long", {}, {}, {}, "@/a/" + longName + "/c", false, -1, ENAMETOOLONG, ERR_MKDIR_FAILED,
         4 + longName.size(), {{"a", Kind::Dir}}},
    };
}

TEST(FSMkdirP, ResultErrnoCodeStopAndWhatIsMade)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.volume("/ro", 64, true);
    bed::Run r = bed::run(dev, [] {
        int row = 0;
        for (const MkdirCase &c : MkdirCases()) {
            const std::string base = "/t/" + std::to_string(row++);
            // The routine under test makes the row's directory itself, without a stop pointer. If
            // that fails, returning 1 abandons the remaining rows.
            if (YARVFSMkdirP(base.c_str(), nullptr, 0, -1, -1, -1) != 0)
                return 1;
            for (const std::string &d : c.dirs)
                mkdir((base + "/" + d).c_str(), 0755);
            for (const std::string &f : c.files)
                MakeFile(base + "/" + f);
            for (const auto &l : c.links)
                EXPECT_EQ(symlink(l.second.c_str(), (base + "/" + l.first).c_str()), 0);
            std::string path = c.path;
            size_t at = path.find('@');
            if (at != std::string::npos)
                path.replace(at, 1, base);
            // The one character "@" became base, so offsets after it move by the size of base less
            // one, e.g. 3 for "/t/2". Rows without "@", such as "/" and "/ro/a/b", keep their stop
            // as written.
            const size_t shift = at != std::string::npos ? base.size() - 1 : 0;
            // Working inside the row's directory is what puts the relative row "a/b/" under base.
            // The chdir("/") at the end of the row undoes it.
            EXPECT_EQ(chdir(base.c_str()), 0);

            // A successful row must leave this sentinel in the library's error state, which shows
            // the routine did not touch it.
            disk_test::SetSentinelError();
            const char *pStop = nullptr;
            // errno is cleared just before the call and read straight after it, before any EXPECT
            // runs. A failing row therefore sees the routine's own errno.
            errno = 0;
            int result = YARVFSMkdirP(path.c_str(), &pStop, c.replace ? 1 : 0, -1, -1, -1);
            int err = errno;
            EXPECT_EQ(result, c.result) << c.name;
            if (c.result == -1) {
                EXPECT_EQ(err, c.err) << c.name << ": " << strerror(err);
                EXPECT_EQ(YLIBCErrorGet(), c.code) << c.name;
                EXPECT_STREQ(YLIBCErrorGetFile(), "fs_mkdir_p.cpp") << c.name;
            } else {
                EXPECT_TRUE(disk_test::SentinelErrorKept()) << c.name;
            }
            const size_t stop = c.stop == kEnd ? path.size() : c.stop + shift;
            // The two are compared as pointers: pStop must point into this path buffer itself, and
            // the message prints the offset it did reach.
            EXPECT_EQ(pStop, path.c_str() + stop) << c.name << ": stopped at " << (pStop - path.c_str());
            for (const auto &a : c.after)
                EXPECT_EQ(KindOf(base + "/" + a.first), a.second) << c.name << ": " << a.first;
            EXPECT_EQ(chdir("/"), 0);
        }
        // Nothing was made where the mount refused it.
        EXPECT_EQ(KindOf("/ro/a"), Kind::None);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_TRUE(r.syslog.empty());
}

TEST(FSMkdirP, BadArgumentsAreLoggedAndRecorded)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        const char *pStop = "untouched";
        EXPECT_EQ(YARVFSMkdirP(nullptr, &pStop, 0, -1, -1, -1), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        EXPECT_STREQ(YLIBCErrorGetFile(), "fs_mkdir_p.cpp");
        // Clearing the error state between the calls makes the second ERR_BAD_PARAMETER check
        // depend on the empty-path call alone.
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YARVFSMkdirP("", &pStop, 0, -1, -1, -1), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        EXPECT_STREQ(pStop, "untouched");
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Both refusals log one line each. The lines are compared exactly as written, spelling and
    // trailing newline included.
    EXPECT_EQ(MessagesOf(r, "fs_mkdir_p.cpp"),
              (std::vector<std::string>{"Invaild Argument (((void *)0) != szPath)=[0]\n",
                                        "Invaild Argument (0 != *szPath)=[0]\n"}));
}

// The result holds the permission bits, including setuid, setgid and sticky, and stat follows
// links. A failed stat gives 0.
mode_t ModeOf(const char *szPath)
{
    struct stat st;
    return stat(szPath, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// With umask 027, an explicit 0775 is applied as given to every directory made. Passing -1 leaves
// the umask in force, which clears 027 and yields the 0750 expected for /d and /d/a.
TEST(FSMkdirP, ExplicitModeIgnoresTheUmaskAndPutsItBack)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.volume("/ro", 64, true);
    bed::Run r = bed::run(dev, [] {
        umask(027);
        EXPECT_EQ(YARVFSMkdirP("/m/a/b", nullptr, 0, -1, -1, 0775), 0);
        EXPECT_EQ(ModeOf("/m"), 0775u);
        EXPECT_EQ(ModeOf("/m/a/b"), 0775u);
        // umask returns the previous mask, so this checks that the call put 027 back while setting
        // it again for the next step.
        EXPECT_EQ(umask(027), 027u);
        EXPECT_EQ(YARVFSMkdirP("/d/a", nullptr, 0, -1, -1, -1), 0);
        EXPECT_EQ(ModeOf("/d"), 0750u);
        EXPECT_EQ(ModeOf("/d/a"), 0750u);
        EXPECT_EQ(umask(027), 027u);
        // A failure puts the umask back as well.
        MakeFile("/f");
        EXPECT_EQ(YARVFSMkdirP("/f/x", nullptr, 0, -1, -1, 0700), -1);
        EXPECT_EQ(umask(027), 027u);
        EXPECT_EQ(YARVFSMkdirP("/ro/x", nullptr, 0, -1, -1, 0700), -1);
        EXPECT_EQ(umask(027), 027u);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

// A failed stat yields -2 for both ids, which none of the checks below expects. stat follows
// links.
Owner OwnerOf(const char *szPath)
{
    struct stat st;
    if (stat(szPath, &st) != 0)
        return {static_cast<uid_t>(-2), static_cast<gid_t>(-2)};
    return {st.st_uid, st.st_gid};
}

// Only directories the call creates get the given owner. /o already exists and is owned by 4321,
// and it keeps that owner after /o/a/b is made under it.
TEST(FSMkdirP, OwnerGoesToNewDirectoriesOnly)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        EXPECT_EQ(mkdir("/o", 0755), 0);
        EXPECT_EQ(chown("/o", 4321, 4321), 0);
        // uid given, gid -1: the effective group (root's 0) in its place.
        EXPECT_EQ(YARVFSMkdirP("/o/a/b", nullptr, 0, 1234, -1, -1), 0);
        EXPECT_EQ(OwnerOf("/o").uid, 4321u);
        EXPECT_EQ(OwnerOf("/o").gid, 4321u);
        EXPECT_EQ(OwnerOf("/o/a").uid, 1234u);
        EXPECT_EQ(OwnerOf("/o/a").gid, 0u);
        EXPECT_EQ(OwnerOf("/o/a/b").uid, 1234u);
        // gid given, uid -1.
        EXPECT_EQ(YARVFSMkdirP("/o/a/c", nullptr, 0, -1, 5678, -1), 0);
        EXPECT_EQ(OwnerOf("/o/a").uid, 1234u);
        // With uid -1 the new /o/a/c takes uid 0, while the existing /o/a keeps 1234.
        EXPECT_EQ(OwnerOf("/o/a/c").uid, 0u);
        EXPECT_EQ(OwnerOf("/o/a/c").gid, 5678u);
        // Both -1: the default owner.
        EXPECT_EQ(chown("/o", 0, 0), 0);
        EXPECT_EQ(YARVFSMkdirP("/o/d", nullptr, 0, -1, -1, -1), 0);
        EXPECT_EQ(OwnerOf("/o/d").uid, 0u);
        EXPECT_EQ(OwnerOf("/o/d").gid, 0u);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

} // namespace
