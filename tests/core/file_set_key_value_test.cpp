/*
 * Tests YLIBCFileSetKeyValue, which rewrites a key=value file so that one key holds the given
 * value, and expects 1 on success and -1 on failure. The table cases fix which lines are replaced,
 * kept, dropped or appended, and each checks that the directory holds only the target file
 * afterwards. Later cases check that mode, the set-group-id bit and owner survive, and that bad
 * arguments and other refused paths leave the file as it was. Directories, unreadable files,
 * dangling links and FIFOs are each refused with ERR_OPEN_FAILED. Write and allocation failures
 * must also leave the old content. Cases that change ids, signals or limits run in a child from
 * RunForked, so the test process keeps its own.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/malloc_fail.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

using coretest::HasError;
using coretest::TempDir;
using coretest::WriteFile;

// Marker meaning "create no file first"; the cases compare against it with strcmp and use no such
// text as content.
constexpr char kMissing[] = "\x01missing";

TEST(FileSetKeyValue, RewritesOneKey)
{
    // The first line whose key field matches becomes the key field as written, then '=' and the
    // value; later matching lines are dropped. Lines starting with '#' or ';' and blank lines are
    // never taken as the key. For "b=2\na" with key a, the last line "a" counts as the key and
    // becomes "a=x\n". A key not found is appended, after a newline if the file lacked one. A
    // given format shapes the written line, and new lines use it too.
    const struct {
        const char *szName;
        const char *szBefore; // kMissing: no file
        const char *szKey;
        const char *szFormat;
        const char *szAfter;
    } rgCase[] = {
        {"first line replaced, later duplicates dropped", "a=1\n#c\nb=2\na=3\n", "a", nullptr,
         "a=x\n#c\nb=2\n"},
        {"key field kept as written", "  a  =1\n", "a", nullptr, "  a  =x\n"},
        {"line without '='", "a\n", "a", nullptr, "a=x\n"},
        {"last line without '=' or newline", "b=2\na", "a", nullptr, "b=2\na=x\n"},
        {"comments and blank lines kept", "#a=1\n;a=2\n\n  \nb=2\n", "a", nullptr,
         "#a=1\n;a=2\n\n  \nb=2\na=x\n"},
        {"appended after a line without newline", "b=2", "c", nullptr, "b=2\nc=x\n"},
        {"appended after a newline", "b=2\n", "c", nullptr, "b=2\nc=x\n"},
        {"empty file", "", "c", nullptr, "c=x\n"},
        {"missing file is created", kMissing, "c", nullptr, "c=x\n"},
        {"message format", "extramsg=\"old\"\n", "extramsg", "%s=\"%s\"\n",
         "extramsg=\"x\"\n"},
        {"message format on a new file", kMissing, "extramsg", "%s=\"%s\"\n",
         "extramsg=\"x\"\n"},
        {"quoted key matches", "\"a\" = \"1\"\n", "a", nullptr, "\"a\" =x\n"},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        TempDir dir;
        const std::string path = dir.Join("update.message");
        if (strcmp(c.szBefore, kMissing) != 0)
            WriteFile(path, c.szBefore);
        EXPECT_EQ(YLIBCFileSetKeyValue(path.c_str(), c.szKey, "x", c.szFormat), 1);
        EXPECT_EQ(bed::slurp(path), c.szAfter);
        // Seeing only the target file shows that whatever the rewrite wrote on the side was
        // renamed or removed.
        EXPECT_EQ(dir.Listing(), "update.message") << "no temporary file left";
    }
}

TEST(FileSetKeyValue, ValueIsWrittenAsItIs)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    WriteFile(path, "a=1\n");
    // The value is written verbatim, not used as a format: "%s" and '=' inside it survive, and
    // reading it back gives the same text.
    ASSERT_EQ(YLIBCFileSetKeyValue(path.c_str(), "a", "%s and =b", nullptr), 1);
    EXPECT_EQ(bed::slurp(path), "a=%s and =b\n");
    char szBuf[32] = {};
    EXPECT_EQ(YLIBCFileGetKeyValue(path.c_str(), "a", szBuf, sizeof(szBuf), 0), 10);
    EXPECT_STREQ(szBuf, "%s and =b");
}

// Arbitrary owner ids and mode 02640 with set-group-id must all come through the rewrite
// unchanged.
TEST(FileSetKeyValue, KeepsModeWithSetGroupIdAndOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    TempDir dir;
    const std::string path = dir.Join("yarvinfo.conf");
    WriteFile(path, "a=1\n");
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);
    ASSERT_EQ(YLIBCFileSetKeyValue(path.c_str(), "a", "x", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(bed::slurp(path), "a=x\n");
}

TEST(FileSetKeyValue, RefusesBadArgumentsAndDirectories)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    WriteFile(path, "a=1\n");
    // underFile uses a regular file as a directory, and underMissing has a parent that does not
    // exist.
    const std::string underFile = path + "/conf";
    const std::string underMissing = dir.Join("missing/conf");
    const struct {
        const char *szName;
        const char *szPath;
        const char *szKey;
        const char *szValue;
        int code;
    } rgCase[] = {
        {"no path", nullptr, "a", "x", ERR_BAD_PARAMETER},
        {"no key", path.c_str(), nullptr, "x", ERR_BAD_PARAMETER},
        {"no value", path.c_str(), "a", nullptr, ERR_BAD_PARAMETER},
        {"directory", dir.path().c_str(), "a", "x", ERR_OPEN_FAILED},
        {"a file as directory", underFile.c_str(), "a", "x", ERR_OPEN_FAILED},
        {"missing directory", underMissing.c_str(), "a", "x", ERR_OPEN_FAILED},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileSetKeyValue(c.szPath, c.szKey, c.szValue, nullptr), -1);
        EXPECT_TRUE(HasError(c.code, "file_set_key_value.cpp"));
        // After every refusal the original file is byte for byte the same and nothing new is in
        // the directory.
        EXPECT_EQ(bed::slurp(path), "a=1\n");
        EXPECT_EQ(dir.Listing(), "conf");
    }
}

// A file that exists but cannot be read (write permission only) must not be
// taken for a missing one and replaced by a file holding just the new key.
TEST(FileSetKeyValue, NeverEmptiesAFileItCannotRead)
{
    TempDir dir;
    const std::string path = dir.Join("conf");
    WriteFile(path, "a=1\nb=2\n");
    ASSERT_EQ(chmod(path.c_str(), 0222), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // reachable for the ordinary user
    // Root gives up group before user, because after setuid it could no longer call setgid.
    const std::string result = coretest::RunForked([&] {
        // Root reads any file; an ordinary user does not.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return std::string("cannot leave root: ") + strerror(errno);
        const int rc = YLIBCFileSetKeyValue(path.c_str(), "a", "x", nullptr);
        return "rc=" + std::to_string(rc) +
               (HasError(ERR_OPEN_FAILED, "file_set_key_value.cpp") ? " open-failed" : " other");
    });
    // -1 with ERR_OPEN_FAILED instead of 1 shows the unreadable file was not taken for a missing
    // one.
    EXPECT_EQ(result, "rc=-1 open-failed");
    // Read permission is restored so the parent can slurp the file whatever its user.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(bed::slurp(path), "a=1\nb=2\n");
    EXPECT_EQ(dir.Listing(), "conf");
}

// A dangling link planted at the path of a file that the writer would
// create (/tmp/update.message) must not make it create the link's target.
TEST(FileSetKeyValue, NeverCreatesThroughADanglingLink)
{
    TempDir dir;
    const std::string path = dir.Join("update.message");
    const std::string target = dir.Join("cron.d-job");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    YLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCFileSetKeyValue(path.c_str(), "extramsg", "x", nullptr), -1);
    EXPECT_TRUE(HasError(ERR_OPEN_FAILED, "file_set_key_value.cpp"));
    struct stat st;
    // lstat fails when the target does not exist, so success here means the writer created it
    // through the link.
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target was created";
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.Listing(), "update.message");
}

// A FIFO planted at the path (/tmp/update.message) is refused at once, not
// waited on for a writer, and stays as it was.
TEST(FileSetKeyValue, RefusesAFifoWithoutWaiting)
{
    TempDir dir;
    const std::string path = dir.Join("update.message");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    const std::string result = coretest::RunForked([&] {
        // If opening the FIFO blocks, SIGALRM's default action ends the child after 10 seconds and
        // the result comes back empty.
        alarm(10);
        const int rc = YLIBCFileSetKeyValue(path.c_str(), "extramsg", "x", nullptr);
        return "rc=" + std::to_string(rc) +
               (HasError(ERR_OPEN_FAILED, "file_set_key_value.cpp") ? " open-failed" : " other");
    });
    EXPECT_EQ(result, "rc=-1 open-failed") << "empty: it waited on the FIFO";
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.Listing(), "update.message");
}

// A file-size limit makes the writes of the new content fail: the old file
// stays as it was and no temporary file is left; a file that was being
// created stays, with what could be written.
TEST(FileSetKeyValue, FailedWriteLeavesTheOldFile)
{
    // The 8192-byte value is large enough that writing fails mid-content, while the short value
    // fails only at the flush.
    const std::string longValue(8192, 'x');
    const struct {
        const char *szName;
        const char *szBefore; // kMissing: no file
        const char *szValue;
        const char *szAfter;
    } rgCase[] = {
        {"rewrite, fails at the flush", "a=1\nb=2\n", "0123456789", "a=1\nb=2\n"},
        {"rewrite, fails while written", "a=1\nb=2\n", longValue.c_str(), "a=1\nb=2\n"},
        {"creation", kMissing, "0123456789", "a=012345"},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        TempDir dir;
        const std::string path = dir.Join("conf");
        if (strcmp(c.szBefore, kMissing) != 0)
            WriteFile(path, c.szBefore);
        const std::string result = coretest::RunForked([&] {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // child.
            signal(SIGXFSZ, SIG_IGN);
            // 8-byte limit: the old "a=1\nb=2\n" is exactly 8 bytes, and a new file keeps
            // "a=012345", the first 8 bytes of "a=0123456789\n".
            struct rlimit limit = {8, 8};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return std::string("setrlimit failed");
            const int rc = YLIBCFileSetKeyValue(path.c_str(), "a", c.szValue, nullptr);
            return "rc=" + std::to_string(rc) +
                   (HasError(ERR_WRITE_FAILED, "file_set_key_value.cpp") ? " write-failed"
                                                                         : " other");
        });
        EXPECT_EQ(result, "rc=-1 write-failed");
        EXPECT_EQ(bed::slurp(path), c.szAfter);
        EXPECT_EQ(dir.Listing(), "conf");
    }
}

// Taking a failed allocation for "this line does not match" would append a
// second line of the key.
TEST(FileSetKeyValue, FailedAllocationFailsTheWrite)
{
    // skip 0 and 1 fail the first or the second allocation. Each time the call must give -1 with
    // ERR_OUT_OF_MEMORY and leave the file as it was. MallocFailurePending being false asserts
    // that the armed failure was reached.
    for (int skip = 0; skip < 2; ++skip) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(skip));
        TempDir dir;
        const std::string path = dir.Join("conf");
        WriteFile(path, "a=1\nb=2\n");
        coretest::FailMallocAfter(skip);
        const int rc = YLIBCFileSetKeyValue(path.c_str(), "b", "x", nullptr);
        ASSERT_FALSE(coretest::MallocFailurePending());
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(HasError(ERR_OUT_OF_MEMORY, "file_set_key_value.cpp"));
        EXPECT_EQ(bed::slurp(path), "a=1\nb=2\n");
        EXPECT_EQ(dir.Listing(), "conf");
    }
}

} // namespace
