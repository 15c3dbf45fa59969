/*
 * Tests YLIBCFileIsRegular and YLIBCFileTouch. IsRegular is expected to follow links and report 1
 * only for a regular file. Touch is expected to create a missing file empty and to leave an
 * existing file's content and modification time alone. Touch fails with -1 where no regular file
 * can be made, and only a null path records an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

using coretest::TempDir;

TEST(FileIsRegular, FollowsLinks)
{
    TempDir dir;
    const std::string file = dir.Join("file");
    coretest::WriteFile(file, "x");
    ASSERT_EQ(symlink(file.c_str(), dir.Join("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.Join("nowhere").c_str(), dir.Join("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
    // A link to a file counts as regular. A dangling link, a missing path, a directory and a FIFO
    // do not.
    const struct {
        std::string path;
        int result;
    } rgCase[] = {
        {file, 1},
        {dir.Join("link"), 1},
        {dir.Join("dangling"), 0},
        {dir.Join("missing"), 0},
        {dir.path(), 0},
        {dir.Join("fifo"), 0},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(YLIBCFileIsRegular(c.path.c_str()), c.result);
    }
    // A null path gives 0 without writing the error record.
    YLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCFileIsRegular(nullptr), 0);
    EXPECT_EQ(YLIBCErrorGet(), 0);
}

TEST(FileTouch, CreatesOnlyWhatIsMissing)
{
    TempDir dir;
    const std::string file = dir.Join("existing");
    coretest::WriteFile(file, "content");
    // A fixed past modification time lets the check below show that Touch leaves an existing
    // file's times unchanged.
    struct timespec rgTimes[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), rgTimes, 0), 0);

    EXPECT_EQ(YLIBCFileTouch(file.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(bed::slurp(file), "content");
    EXPECT_EQ(st.st_mtime, 1000000000);

    const std::string created = dir.Join(".dualhead");
    EXPECT_EQ(YLIBCFileTouch(created.c_str()), 0);
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

TEST(FileTouch, FailsWhereNoFileCanBe)
{
    TempDir dir;
    const std::string underMissing = dir.Join("missing/file");
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
    const std::string fifo = dir.Join("fifo");
    // A directory, a path under a missing directory and a FIFO each make Touch fail. The later
    // listing shows none of them created anything.
    for (const char *szPath : {dir.path().c_str(), underMissing.c_str(), fifo.c_str()}) {
        SCOPED_TRACE(szPath);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileTouch(szPath), -1);
        EXPECT_EQ(YLIBCErrorGet(), 0) << "only a bad argument is recorded";
    }
    EXPECT_EQ(dir.Listing(), "fifo");
    EXPECT_EQ(YLIBCFileTouch(nullptr), -1);
    EXPECT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "file_touch.cpp"));
}

} // namespace
