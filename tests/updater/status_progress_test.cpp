// The progress record and its locked in-place writer, in the bed's /tmp.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bed_util.h"
#include "support/lock_calls.h"
#include "testbed.h"
#include "updt_status.h"
#include "ylibc_file.h"

namespace {

using updt_test::RanClean;

struct ProgressCase {
    const char *name;
    const char *before; // the file's content before, nullptr: absent
    std::vector<std::pair<char, int>> records;
    std::string after;
};

TEST(Progress, RecordBytesOverWhatTheFileHeld)
{
    REQUIRE_BED();
    const ProgressCase cases[] = {
        {"created when missing", nullptr, {{'A', 10}}, "A:10:      "},
        {"over 100 is 100", nullptr, {{'P', 150}}, "P:100:      "},
        {"100 itself", nullptr, {{'P', 100}}, "P:100:      "},
        {"just below 100", nullptr, {{'P', 99}}, "P:99:      "},
        {"negated error number", nullptr, {{'A', -21}}, "A:-21:      "},
        {"large negative value", nullptr, {{'C', -999999999}}, "C:-999999999:      "},
        {"shorter over longer leaves blanks", nullptr, {{'P', 100}, {'C', 0}}, "C:0:        "},
        {"failed end after a stage", nullptr, {{'C', 70}, {'C', -26}}, "C:-26:      "},
        {"never truncated", "0123456789abcdefghijklmnop", {{'R', 0}}, "R:0:      abcdefghijklmnop"},
    };
    for (const ProgressCase &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        if (c.before != nullptr)
            dev.file(UPDT_PROGRESS_PATH, c.before);
        bed::Run r = bed::run(dev, [&c] {
            for (const auto &rec : c.records)
                EXPECT_EQ(UPDT_WRITE_OK, UPDTSetProgress(rec.first, rec.second));
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(c.after, r.read(UPDT_PROGRESS_PATH));
        EXPECT_TRUE(r.syslog.empty());
    }
}

// Another process that holds the lock on the file until told to let go.
class LockHolder {
public:
    explicit LockHolder(const char *szPath)
    {
        if (pipe(toHolder_) != 0 || pipe(fromHolder_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toHolder_[1]);
            close(fromHolder_[0]);
            int fd = open(szPath, O_RDWR);
            char ch = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
            (void)!write(fromHolder_[1], &ch, 1);
            (void)!read(toHolder_[0], &ch, 1); // let go
            flock(fd, LOCK_UN);
            (void)!write(fromHolder_[1], "U", 1);
            (void)!read(toHolder_[0], &ch, 1); // end
            _exit(0);
        }
        close(toHolder_[0]);
        close(fromHolder_[1]);
        toHolder_[0] = fromHolder_[1] = -1;
        char ch = 0;
        locked_ = pid_ > 0 && read(fromHolder_[0], &ch, 1) == 1 && ch == 'L';
    }
    ~LockHolder()
    {
        close(toHolder_[1]);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        close(toHolder_[0]);
        close(fromHolder_[0]);
        close(fromHolder_[1]);
    }
    bool locked() const { return locked_; }
    // Returns once the holder has released the lock.
    bool Release()
    {
        char ch = 0;
        return write(toHolder_[1], "R", 1) == 1 && read(fromHolder_[0], &ch, 1) == 1 && ch == 'U';
    }

private:
    int toHolder_[2] = {-1, -1};
    int fromHolder_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Anyone who can read the record can hold its lock: a write that may wait
// gives up on the held file after its retries and makes the name afresh;
// one that may not wait is refused as busy.
TEST(Progress, LockHeldByAnotherProcessTheWholeTime)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(UPDT_PROGRESS_PATH, "A:10:      ");
    bed::Run r = bed::run(dev, [] {
        LockHolder holder(UPDT_PROGRESS_PATH);
        EXPECT_TRUE(holder.locked());
        struct stat stHeld;
        EXPECT_EQ(0, stat(UPDT_PROGRESS_PATH, &stHeld));

        lockcalls::reset();
        EXPECT_EQ(UPDT_WRITE_LOCK_BUSY, UPDTWriteFileLocked(UPDT_PROGRESS_PATH, "P:0:      ", 0));
        EXPECT_EQ(1, lockcalls::exclusive_tries());
        EXPECT_EQ(0, lockcalls::sleeps());

        lockcalls::reset();
        EXPECT_EQ(UPDT_WRITE_OK, UPDTSetProgress('P', 0));
        EXPECT_EQ(22, lockcalls::exclusive_tries());
        EXPECT_EQ(20, lockcalls::sleeps());
        EXPECT_EQ(20 * 337, lockcalls::slept_usec());
        struct stat stNow;
        EXPECT_EQ(0, stat(UPDT_PROGRESS_PATH, &stNow));
        EXPECT_NE(stHeld.st_ino, stNow.st_ino) << "the record went into the held file";
        EXPECT_EQ(0u, stNow.st_uid);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ("P:0:      ", r.read(UPDT_PROGRESS_PATH));
}

TEST(Progress, LockFreedDuringTheRetriesIsTaken)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(UPDT_PROGRESS_PATH, "A:10:      ");
    bed::Run r = bed::run(dev, [] {
        LockHolder holder(UPDT_PROGRESS_PATH);
        EXPECT_TRUE(holder.locked());
        lockcalls::reset();
        lockcalls::on_sleep([&holder](int nth) {
            if (nth == 5) {
                EXPECT_TRUE(holder.Release());
            }
        });
        EXPECT_EQ(UPDT_WRITE_OK, UPDTSetProgress('P', 40));
        EXPECT_EQ(6, lockcalls::exclusive_tries());
        EXPECT_EQ(5, lockcalls::sleeps());
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ("P:40:      ", r.read(UPDT_PROGRESS_PATH));
}

TEST(WriteFileLocked, FailuresLeaveEverythingElseAlone)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file("/tmp/precious", "keep me")
        .symlink(UPDT_PROGRESS_PATH, "/tmp/precious")
        .symlink(UPDT_MESSAGE_PATH, "/tmp/planted")
        .file("/tmp/short", "0123456789abcdef");
    bed::Run r = bed::run(dev, [] {
        // A link planted in /tmp is never followed: it goes, and the file
        // is made afresh.
        EXPECT_EQ(UPDT_WRITE_OK, UPDTSetProgress('P', 10));
        EXPECT_EQ(UPDT_WRITE_OK, UPDTSetMessage(UPDT_MESSAGE_KEY, "x"));
        EXPECT_EQ(UPDT_WRITE_OPEN_FAILED, UPDTWriteFileLocked("/tmp/no/such/dir", "x", 1));
        // Not a regular file, where no other user may write: nothing is
        // written to it, nor is it replaced.
        EXPECT_EQ(UPDT_WRITE_OPEN_FAILED, UPDTWriteFileLocked("/dev/full", "P:10:      ", 1));
        struct stat st;
        EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
        // The write stops at a file-size limit of 4 bytes.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lim = {4, 4};
        BODY_ASSERT(setrlimit(RLIMIT_FSIZE, &lim) == 0);
        EXPECT_EQ(UPDT_WRITE_FAILED, UPDTWriteFileLocked("/tmp/short", "P:10:      ", 1));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ("keep me", r.read("/tmp/precious"));
    EXPECT_EQ("P:10:      ", r.read(UPDT_PROGRESS_PATH));
    EXPECT_EQ("extramsg=\"x\"", r.read(UPDT_MESSAGE_PATH));
    EXPECT_FALSE(r.exists("/tmp/planted"));
    EXPECT_EQ("P:10456789abcdef", r.read("/tmp/short"));
    EXPECT_TRUE(r.syslog.empty());
}

// A FIFO that another user put at the progress file's name never holds the
// writer: once its reader stops reading and the pipe is full, a write would
// wait for ever. It goes, unwritten, and the record is made afresh. The
// bed's time limit ends a writer that waits.
TEST(WriteFileLocked, PlantedFifoIsNeverWritten)
{
    REQUIRE_BED();
    for (const bool fFull : {false, true}) {
        SCOPED_TRACE(fFull ? "full" : "empty");
        bed::Device dev;
        dev.user("mallory", 1000, 1000).timeout(20);
        bed::Run r = bed::run(dev, [fFull] {
            BODY_ASSERT(bed::as_user(1000, 1000, [] { return mkfifo(UPDT_PROGRESS_PATH, 0644) == 0; }));
            // Held open at both ends, never read.
            const int fd = open(UPDT_PROGRESS_PATH, O_RDWR | O_NONBLOCK);
            BODY_ASSERT(fd >= 0);
            static const char block[4096] = {};
            while (fFull && write(fd, block, sizeof(block)) > 0) {
            }
            while (fFull && write(fd, block, 1) > 0) {
            }
            int cbBefore = -1, cbAfter = -1;
            EXPECT_EQ(0, ioctl(fd, FIONREAD, &cbBefore));
            EXPECT_EQ(UPDT_WRITE_OK, UPDTSetProgress('P', 100));
            EXPECT_EQ(UPDT_WRITE_OK, UPDTWriteFileLocked(UPDT_PROGRESS_PATH, "P:0:      ", 0));
            EXPECT_EQ(0, ioctl(fd, FIONREAD, &cbAfter));
            EXPECT_EQ(cbBefore, cbAfter) << "the writer put bytes into the FIFO";
            struct stat st;
            EXPECT_TRUE(lstat(UPDT_PROGRESS_PATH, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0);
            close(fd);
            return 0;
        });
        ASSERT_FALSE(r.timed_out) << "the writer waited on the FIFO";
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ("P:0:" + std::string(8, ' '), r.read(UPDT_PROGRESS_PATH));
    }
}

TEST(Message, LockedWriterPutsKeyAndQuotedTextWithoutNewline)
{
    REQUIRE_BED();
    const std::string longText(2000, 'x');
    bed::Device dev;
    bed::Run r = bed::run(dev, [&longText] {
        EXPECT_EQ(UPDT_WRITE_OK, UPDTSetMessage(UPDT_MESSAGE_KEY, longText.c_str()));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Cut at 1023 characters: the closing quote is lost with the tail.
    std::string expected = "extramsg=\"" + longText;
    expected.resize(1023);
    EXPECT_EQ(expected, r.read(UPDT_MESSAGE_PATH));

    const char *szText = "<span style=\"color:red\">a \"b\"</span><br>c";
    r = bed::run(bed::Device(), [szText] {
        EXPECT_EQ(UPDT_WRITE_OK, UPDTSetMessage(UPDT_MESSAGE_KEY, szText));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(std::string("extramsg=\"") + szText + "\"", r.read(UPDT_MESSAGE_PATH));
}

// How the update writes the message file: one line, the text between the
// quotes as it is, read back whole by the key=value reader.
TEST(Message, LineFormatThroughTheKeyValueWriter)
{
    REQUIRE_BED();
    const char *szText = "<span style=\"color:red\">pkg \"a\"</span><br>Please reboot.";
    const struct {
        const char *name;
        const char *before; // nullptr: no file
        std::string after;
    } cases[] = {
        {"created", nullptr, std::string("extramsg=\"") + szText + "\"\n"},
        {"replaced among other lines", "# ui\nextramsg=\"old\"\nother=1\n",
         std::string("# ui\nextramsg=\"") + szText + "\"\nother=1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        if (c.before != nullptr)
            dev.file(UPDT_MESSAGE_PATH, c.before);
        bed::Run r = bed::run(dev, [szText] {
            EXPECT_EQ(1, YLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_LINE_FORMAT));
            char szBack[256] = {};
            EXPECT_LT(0, YLIBCFileGetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, szBack, sizeof(szBack), 0));
            EXPECT_STREQ(szText, szBack);
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ(c.after, r.read(UPDT_MESSAGE_PATH));
    }
}

// What another user puts at the message file's name is neither followed
// nor waited on: it goes, and the message is written into a file made
// afresh. A link's target keeps its content to itself: a copy in /tmp would
// show it to users whom its own directory keeps out.
TEST(Message, NothingPlantedAtItsNameIsFollowed)
{
    REQUIRE_BED();
    const struct {
        const char *name;
        bool (*plant)();
    } cases[] = {
        {"link to a file", [] { return symlink("/secret/key", UPDT_MESSAGE_PATH) == 0; }},
        {"dangling link", [] { return symlink("/etc/cron.d/job", UPDT_MESSAGE_PATH) == 0; }},
        {"FIFO", [] { return mkfifo(UPDT_MESSAGE_PATH, 0644) == 0; }},
        {"file of theirs", [] { return static_cast<bool>(std::ofstream(UPDT_MESSAGE_PATH) << "theirs=\"1\"\n"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bed::Device dev;
        dev.user("mallory", 1000, 1000).dir("/secret", 0700).file("/secret/key", "extramsg=\"hidden\"\n").timeout(20);
        bed::Run r = bed::run(dev, [&c] {
            BODY_ASSERT(bed::as_user(1000, 1000, c.plant));
            EXPECT_EQ(1, YLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, "x", UPDT_MESSAGE_LINE_FORMAT));
            struct stat st;
            EXPECT_EQ(0, lstat(UPDT_MESSAGE_PATH, &st));
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
            return 0;
        });
        ASSERT_FALSE(r.timed_out) << "the writer waited on the FIFO";
        ASSERT_TRUE(RanClean(r));
        EXPECT_EQ("extramsg=\"x\"\n", r.read(UPDT_MESSAGE_PATH));
        EXPECT_EQ("extramsg=\"hidden\"\n", r.read("/secret/key"));
        EXPECT_FALSE(r.exists("/etc/cron.d/job"));
    }
}

} // namespace
