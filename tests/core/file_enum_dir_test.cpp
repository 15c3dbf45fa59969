// Directory listing into a string list, over a directory holding every kind
// of entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/list_check.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"

namespace {

using coretest::HasError;
using coretest::Items;
using coretest::ListIsSound;
using coretest::ListPtr;
using coretest::MakeList;
using coretest::TempDir;
using Names = std::set<std::string>;

// A name with escaped non-ASCII bytes, used to check caseless prefix matching beyond ASCII.
const char kGruesse[] = "gr\xc3\xbc\xc3\x9f" "e.txt";

// Regular files, a directory, a link to each, a dangling link, a FIFO, a
// socket, and names starting with the comment characters.
class EnumDirFixture : public ::testing::Test {
protected:
    // Creates every kind of entry. The link targets are relative, so they resolve inside the
    // scratch directory.
    void SetUp() override
    {
        for (const char *sz : {"a", "b.log", "log.txt", "x.log", "#c.log", ";d.log", kGruesse})
            coretest::WriteFile(dir_.Join(sz), "x");
        ASSERT_EQ(mkdir(dir_.Join("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir_.Join("logs").c_str(), 0755), 0);
        ASSERT_EQ(symlink("a", dir_.Join("lf").c_str()), 0);
        ASSERT_EQ(symlink("d", dir_.Join("ld").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", dir_.Join("dangling.log").c_str()), 0);
        ASSERT_EQ(mkfifo(dir_.Join("fifo.log").c_str(), 0644), 0);
        const std::string sock = dir_.Join("sock.log");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path has a fixed size, so a longer scratch path could not be bound.
        ASSERT_LT(sock.size(), sizeof(addr.sun_path)) << sock;
        memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
        // Closing the socket leaves its file on disk, and that file is all the listing needs.
        close(fd);
    }

    // Hands the list to YLIBCFileEnumDir, which may replace the pointer, then takes back whatever
    // pointer comes out. It checks that the list is consistent and that no name appears twice, and
    // returns a set so that the order of names is ignored.
    Names List(const char *szPattern, int flags, int *pResult)
    {
        ListPtr list = MakeList({});
        // The smart pointer gives up the list for the call, so it never holds a pointer that the
        // call may have replaced.
        YLIBC_STRLIST *pList = list.release();
        *pResult = YLIBCFileEnumDir(dir_.path().c_str(), szPattern, &pList, flags);
        list.reset(pList);
        EXPECT_TRUE(ListIsSound(list.get()));
        const auto items = Items(list.get());
        const Names names(items.begin(), items.end());
        EXPECT_EQ(names.size(), items.size()) << "a name listed twice";
        return names;
    }

    TempDir dir_;
};

TEST_F(EnumDirFixture, FlagsAndPatterns)
{
    // "lf" counts as a file because it links to one. dangling.log, fifo.log and sock.log are in
    // neither set, so they are never listed.
    const Names files = {"a", "b.log", "log.txt", "x.log", "#c.log", ";d.log", kGruesse, "lf"};
    const Names dirs = {"d", "logs", "ld"};
    Names all = files;
    all.insert(dirs.begin(), dirs.end());
    const int CI = MATCH_CASE_INSENSITIVE;
    // A null pattern lists everything, but an empty pattern drops names starting with '#' or ';'.
    // With no pattern flag, the pattern may match anywhere in the name. MATCH_PREFIX wins over
    // MATCH_SUFFIX, and flags 0 means both kinds of entry.
    const struct {
        const char *szName;
        const char *szPattern;
        int flags;
        Names expected;
    } rgCase[] = {
        {"both kinds by default", nullptr, 0, all},
        {"both kinds asked for", nullptr, ENUM_FILES | ENUM_DIRS, all},
        {"files and links to files", nullptr, ENUM_FILES, files},
        {"directories and links to them", nullptr, ENUM_DIRS, dirs},
        {"other bits ignored", nullptr, ENUM_DIRS | 0x1 | 0x8, dirs},
        {"empty pattern drops comment names", "", 0,
         {"a", "b.log", "log.txt", "x.log", kGruesse, "lf", "d", "logs", "ld"}},
        {"anywhere", "log", 0, {"b.log", "log.txt", "x.log", "logs"}},
        {"anywhere, files", "log", ENUM_FILES, {"b.log", "log.txt", "x.log"}},
        {"suffix", "log", MATCH_SUFFIX | ENUM_FILES, {"b.log", "x.log"}},
        {"prefix", "log", MATCH_PREFIX, {"log.txt", "logs"}},
        {"prefix wins", "log", MATCH_PREFIX | MATCH_SUFFIX | ENUM_FILES, {"log.txt"}},
        {"caseless", "LOG", CI | MATCH_SUFFIX, {"b.log", "x.log"}},
        {"case counts", "LOG", MATCH_SUFFIX, {}},
        {"caseless, longer upper case", "GR\xc3\x9cSSE", CI | MATCH_PREFIX, {kGruesse}},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        // Starts at a value no case expects, so a call that fails to set the result shows up.
        int result = -2;
        EXPECT_EQ(List(c.szPattern, c.flags, &result), c.expected);
        // The result is the number of names in the list, which here equals the number listed
        // because the list starts empty.
        EXPECT_EQ(result, static_cast<int>(c.expected.size()));
    }
}

TEST_F(EnumDirFixture, AppendsInDirectoryOrderAndCountsWhatWasThere)
{
    // The expected order is the two existing items followed by regular files in readdir order.
    // fstatat with flag 0 follows links, so "lf" counts and the dangling link fails to stat.
    std::vector<std::string> order = {"kept", "too"};
    if (DIR *pDir = opendir(dir_.path().c_str())) {
        while (dirent *pEnt = readdir(pDir)) {
            struct stat st;
            if (fstatat(dirfd(pDir), pEnt->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                order.emplace_back(pEnt->d_name);
        }
        closedir(pDir);
    }
    ListPtr list = MakeList({"kept", "too"});
    YLIBC_STRLIST *pList = list.release();
    const int result = YLIBCFileEnumDir(dir_.path().c_str(), nullptr, &pList, ENUM_FILES);
    list.reset(pList);
    // 10 = the 2 existing items + 7 regular files + "lf". The result counts the whole list, not
    // just the names that were added.
    EXPECT_EQ(result, 10);
    EXPECT_EQ(Items(list.get()), order);
}

TEST(FileEnumDir, ManyEntriesThroughAGrowingList)
{
    TempDir dir;
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i) {
        char szName[32];
        snprintf(szName, sizeof(szName), "entry-%03d.conf", i);
        coretest::WriteFile(dir.Join(szName), "");
        expected.emplace_back(szName);
    }
    ListPtr list = MakeList({});
    YLIBC_STRLIST *pList = list.release();
    // 150 names push the list's nSize past 512, so this case goes through the list's growth, and
    // ListIsSound then checks the grown list.
    EXPECT_EQ(YLIBCFileEnumDir(dir.path().c_str(), nullptr, &pList, ENUM_FILES), 150);
    list.reset(pList);
    EXPECT_GT(list->nSize, 512);
    EXPECT_TRUE(ListIsSound(list.get()));
    auto items = Items(list.get());
    // readdir order is not fixed, so the names are sorted before comparing.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, expected);
}

TEST(FileEnumDir, EntriesBeyondTheLongestPath)
{
    // The directory's path is near the longest one that can be opened, so
    // that directory, slash and name exceed it.
    TempDir dir;
    const std::string level(200, 'p');
    std::string path = dir.path();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<int> fds;
    // Each level is created and opened relative to the previous descriptor, so no single call
    // takes a path longer than PATH_MAX. The loop stops before one more level of 200 characters
    // plus a slash would reach PATH_MAX - 1.
    while (path.size() + 1 + level.size() < PATH_MAX - 1) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0) << strerror(errno);
        fds.push_back(fd);
        fd = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        path += "/" + level;
    }
    const std::string name(250, 'n');
    const int fdFile = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fdFile, 0);
    close(fdFile);
    // Checks the premise: directory, slash and the 250-byte name together are longer than
    // PATH_MAX, yet the call must still list the file.
    ASSERT_GT(path.size() + 1 + name.size(), static_cast<size_t>(PATH_MAX));

    ListPtr list = MakeList({});
    YLIBC_STRLIST *pList = list.release();
    const int result = YLIBCFileEnumDir(path.c_str(), nullptr, &pList, ENUM_FILES);
    list.reset(pList);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{name});

    // Too deep for the scratch directory's own clean-up.
    EXPECT_EQ(unlinkat(fd, name.c_str(), 0), 0);
    close(fd);
}

// Every failure must return -1 and leave both the list pointer and the list's contents as they
// were.
TEST(FileEnumDir, FailuresLeaveTheList)
{
    TempDir dir;
    coretest::WriteFile(dir.Join("file"), "x");
    ListPtr list = MakeList({"kept"});
    // The list is not released here, because a failing call must neither replace nor free it.
    YLIBC_STRLIST *pList = list.get();
    YLIBC_STRLIST *pNull = nullptr;
    const std::string missing = dir.Join("missing");
    const std::string file = dir.Join("file");
    const struct {
        const char *szName;
        const char *szDir;
        YLIBC_STRLIST **ppList;
        int flags;
        int code;
    } rgCase[] = {
        {"missing directory", missing.c_str(), &pList, 0, ERR_OPEN_FAILED},
        {"regular file", file.c_str(), &pList, 0, ERR_OPEN_FAILED},
        {"no directory", nullptr, &pList, 0, ERR_BAD_PARAMETER},
        {"no list address", dir.path().c_str(), nullptr, 0, ERR_BAD_PARAMETER},
        {"no list", dir.path().c_str(), &pNull, 0, ERR_BAD_PARAMETER},
        {"negative flags", dir.path().c_str(), &pList, -1, ERR_BAD_PARAMETER},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileEnumDir(c.szDir, "", c.ppList, c.flags), -1);
        EXPECT_TRUE(HasError(c.code, "file_enum_dir.cpp"));
        // The pointer is unchanged, so the list was neither reallocated nor freed.
        EXPECT_EQ(pList, list.get());
        EXPECT_EQ(Items(list.get()), std::vector<std::string>{"kept"});
    }
}

} // namespace
