// The rule for names in directories that other users may write, on the
// bed's device with its sticky /tmp and an ordinary user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/holders.h"
#include "internal/shared_name.h"
#include "testbed.h"

namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

// Owners set from outside, after the files are made.
bed::Device &Own(bed::Device &dev, const std::string &path, uid_t uid)
{
    return dev.before_run(
        [path, uid](const std::string &root) { ASSERT_EQ(0, chown((root + path).c_str(), uid, uid)); });
}

TEST(SharedName, DirectoryTakenOnlyWhenNoOtherUserCanChangeIt)
{
    REQUIRE_BED();
    const struct {
        const char *path;
        const char *why; // nullptr: taken
    } cases[] = {
        {"/srv/patch", nullptr},
        {"/tmp/root", nullptr}, // a sticky parent of root's
        {"/tmp/theirs", "owned by another user"},
        {"/tmp/open", "writable by other users"},
        {"/srv/open/inner", "its parent can be changed by other users"},
        {"/srv/theirs/inner", "its parent can be changed by other users"},
        {"/etc/passwd", "not a directory"},
        {"/srv/missing", "not a directory"},
    };
    bed::Device dev;
    dev.dir("/srv", 0755)
        .dir("/srv/patch", 0755)
        .dir("/tmp/root", 0755)
        .dir("/tmp/theirs", 0755)
        .dir("/tmp/open", 0777)
        .dir("/srv/open", 0777)
        .dir("/srv/open/inner", 0755)
        .dir("/srv/theirs", 0755)
        .dir("/srv/theirs/inner", 0755);
    Own(dev, "/tmp/theirs", kUser);
    Own(dev, "/srv/theirs", kUser);
    bed::Run r = bed::run(dev, [&cases] {
        // mode 0777 is cut by the umask when made
        BODY_ASSERT(chmod("/tmp/open", 0777) == 0 && chmod("/srv/open", 0777) == 0);
        for (const auto &c : cases) {
            const char *szWhy = ycore::SharedDirRefusal(c.path);
            EXPECT_STREQ(c.why, szWhy) << c.path;
        }
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
}

// What a user planted at a name the run makes afresh goes, never through a
// link, and a directory only as far as the user could remove it.
TEST(SharedName, FreshFileClearsWhatTheUserCouldClear)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.user("mallory", kUser, kUser)
        .file("/etc/precious", "keep me", 0600)
        .symlink("/tmp/link", "/etc/precious")
        .dir("/tmp/tree/sub")
        .file("/tmp/tree/sub/file", "theirs")
        .symlink("/tmp/tree/escape", "/etc")
        .dir("/tmp/mixed/other")
        .file("/tmp/mixed/other/file", "other's");
    for (const char *path : {"/tmp/tree", "/tmp/tree/sub", "/tmp/tree/sub/file", "/tmp/mixed"})
        Own(dev, path, kUser);
    Own(dev, "/tmp/mixed/other", kOther);
    bed::Run r = bed::run(dev, [] {
        for (const char *path : {"/tmp/link", "/tmp/tree"}) {
            const ycore::FdHolder fd(ycore::CreateFresh(path, 0644));
            EXPECT_LE(0, fd.get()) << path;
            struct stat st;
            EXPECT_TRUE(lstat(path, &st) == 0 && ycore::SharedFileTrusted(st)) << path;
        }
        // Another user's directory inside, or a tree too deep to clear:
        // neither can keep the name; the tree is moved aside as it was.
        EXPECT_TRUE(bed::as_user(kUser, kUser, [] {
            std::string deep = "/tmp/deep";
            for (int i = 0; i < 24; ++i, deep += "/d") {
                if (mkdir(deep.c_str(), 0755) != 0)
                    return false;
            }
            return true;
        }));
        for (const char *path : {"/tmp/mixed", "/tmp/deep"}) {
            const ycore::FdHolder fd(ycore::CreateFresh(path, 0644));
            EXPECT_LE(0, fd.get()) << path;
            struct stat st;
            EXPECT_TRUE(lstat(path, &st) == 0 && ycore::SharedFileTrusted(st)) << path;
        }
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ("keep me", r.read("/etc/precious"));
    EXPECT_TRUE(r.exists("/etc/passwd"));
    EXPECT_EQ("", r.read("/tmp/mixed"));
    EXPECT_EQ("", r.read("/tmp/deep"));
    // The other user's file lives on, under a hidden name.
    int cAside = 0;
    bool fOthersKept = false;
    for (const auto &entry : std::filesystem::directory_iterator(r.root + "/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".planted.", 0) != 0)
            continue;
        ++cAside;
        fOthersKept |= r.read("/tmp/" + name + "/other/file") == "other's";
    }
    EXPECT_EQ(2, cAside);
    EXPECT_TRUE(fOthersKept);
}

// A record file of root's with one name is written in place; a second name
// of another file, or a file of another user's, is not.
TEST(SharedName, RecordKeptInPlaceOnlyWhenTrusted)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/tmp/own", "R:0:  ").file("/tmp/target", "secret").file("/tmp/theirs", "R:-99");
    Own(dev, "/tmp/theirs", kUser);
    dev.before_run([](const std::string &root) {
        ASSERT_EQ(0, link((root + "/tmp/target").c_str(), (root + "/tmp/second").c_str()));
    });
    bed::Run r = bed::run(dev, [] {
        for (const char *path : {"/tmp/own", "/tmp/second", "/tmp/theirs"}) {
            struct stat before, after;
            BODY_ASSERT(lstat(path, &before) == 0);
            const ycore::FdHolder fd(ycore::OpenSharedRecord(path, 0666));
            EXPECT_LE(0, fd.get()) << path;
            EXPECT_TRUE(lstat(path, &after) == 0 && ycore::SharedFileTrusted(after)) << path;
            EXPECT_EQ(std::string(path) == "/tmp/own", before.st_ino == after.st_ino) << path;
        }
        return 0;
    });
    ASSERT_TRUE(r.ran_clean());
    EXPECT_EQ("R:0:  ", r.read("/tmp/own"));
    EXPECT_EQ("secret", r.read("/tmp/target"));
    EXPECT_EQ("", r.read("/tmp/theirs"));
}

} // namespace
