// The per-thread lock-file table: its rows, one table per thread, the
// closing of its streams on request, at thread end and in a forked child.
// Streams are pipes: a reader that sees end of file proves the stream closed.
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "support/malloc_fail.h"
#include "testbed.h"
#include "ylibc_error.h"
#include "ylibc_lock_table.h"

namespace {

// Expected lock id and path of one table row.
struct Row {
    unsigned id;
    const char *path;
};

// Fresh-table contents in row order: IsFreshTable compares pTable[i] with kRows[i], so reordering
// entries here changes what counts as fresh.
const Row kRows[LOCK_TABLE_ROWS] = {
    {0x800, "/run/yarvsdk/lock/lock_yarvinfo"},
    {0x10, "/run/yarvsdk/lock/lock_pw"},
    {0x20, "/run/yarvsdk/lock/lock_gr"},
    {0x80, "/run/yarvsdk/lock/lock_rc"},
    {0x100, "/run/yarvsdk/lock/lock_host"},
    {0x40, "/run/yarvsdk/lock/lock_smb"},
    {0x200, "/run/yarvsdk/lock/lock_exports"},
    {0x400, "/run/yarvsdk/lock/lock_nw"},
    {0x1000, "/run/yarvsdk/lock/lock_apple"},
    {0x2000, "/run/yarvsdk/lock/lock_snmp"},
    {0x4000, "/run/yarvsdk/lock/lock_win"},
    {0x8000, "/run/yarvsdk/lock/lock_tapebkp"},
    {0x10000, "/run/yarvsdk/lock/lock_connect"},
    {0x20000, "/run/yarvsdk/lock/lock_usbidmap"},
    {0x40000, "/run/yarvsdk/lock/lock_duseruid"},
    {0x80000, "/run/yarvsdk/lock/lock_dusergid"},
    {0x100000, "/run/yarvsdk/lock/lock_fstab"},
    {0x200000, "/run/yarvsdk/lock/lock_hotswap"},
    {0x400000, "/run/yarvsdk/lock/lock_space"},
    {0x800000, "/run/yarvsdk/lock/lock_ttys1"},
    {0x1000000, "/run/yarvsdk/lock/lock_srvmgr"},
    {0x2000000, "/run/yarvsdk/lock/lock_yarvmount"},
    {0x4000000, "/run/yarvsdk/lock/lock_lunbkptask"},
    {0x8000000, "/run/yarvsdk/lock/lock_lunbkp_env"},
    {0x10000000, "/run/yarvsdk/lock/lock_pkg"},
    {0x20000000, "/run/yarvsdk/lock/lock_ftp_currlog"},
    {0x40000000, "/run/yarvsdk/lock/lock_sshd_refernce"},
    {0x80000000, "/run/yarvsdk/lock/lock_sftp_currlog"},
};

// A stream on a pipe's write end; *pReadFd is the other end.
FILE *PipeStream(int *pReadFd)
{
    // Both ends get close-on-exec. If pipe2 fails, nothing is opened and null comes back. The read
    // end goes to the caller, who must close it. The write end belongs to the returned stream, and
    // fclose on that stream is what gives the reader end of file.
    int rgFd[2];
    if (pipe2(rgFd, O_CLOEXEC) != 0)
        return nullptr;
    *pReadFd = rgFd[0];
    return fdopen(rgFd[1], "w");
}

// Everything the pipe gives until end of file.
std::string ReadToEnd(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    // Reads until read returns 0, retrying on EINTR. The n > 0 test skips the append on an
    // interrupted pass. Any other error ends the loop with what was read so far.
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool FdOpen(int fd)
{
    // F_GETFD fails on a descriptor that is not open, so this tests the descriptor without
    // reading, writing or closing it.
    return fcntl(fd, F_GETFD) != -1;
}

::testing::AssertionResult IsFreshTable(const LOCK_TABLE_ENTRY *pTable)
{
    // Every one of the LOCK_TABLE_ROWS rows must carry its kRows id and path, a null stream, and
    // zero hold and state. The entry at index LOCK_TABLE_ROWS must be a terminator: a non-null
    // empty path and all else zero. The table therefore holds LOCK_TABLE_ROWS + 1 entries.
    if (pTable == nullptr)
        return ::testing::AssertionFailure() << "no table";
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        const LOCK_TABLE_ENTRY &e = pTable[i];
        if (e.lockId != kRows[i].id || e.szPath == nullptr || strcmp(e.szPath, kRows[i].path) != 0 ||
            e.fp != nullptr || e.hold != 0 || e.state != 0)
            return ::testing::AssertionFailure() << "row " << i << ": id 0x" << std::hex << e.lockId << " path "
                                                 << (e.szPath ? e.szPath : "(null)");
    }
    const LOCK_TABLE_ENTRY &end = pTable[LOCK_TABLE_ROWS];
    if (end.fp != nullptr || end.szPath == nullptr || end.szPath[0] != '\0' || end.lockId != 0 || end.hold != 0 ||
        end.state != 0)
        return ::testing::AssertionFailure() << "terminating row";
    return ::testing::AssertionSuccess();
}

TEST(LockTable, RowsOnePerThread)
{
    // The first Get in a thread builds the table. Later Gets return the same pointer, and that
    // pointer is the one stored under gLockTableKey.
    LOCK_TABLE_ENTRY *pMine = YLIBCFileLockTableGet();
    EXPECT_TRUE(IsFreshTable(pMine));
    EXPECT_EQ(pMine, YLIBCFileLockTableGet());
    EXPECT_EQ(pMine, pthread_getspecific(gLockTableKey));

    LOCK_TABLE_ENTRY *pOther = nullptr;
    // Another thread gets its own fresh table, at a different address from this thread's.
    std::thread([&] {
        pOther = YLIBCFileLockTableGet();
        EXPECT_TRUE(IsFreshTable(pOther));
        EXPECT_EQ(pOther, YLIBCFileLockTableGet());
    }).join();
    EXPECT_NE(nullptr, pOther);
    EXPECT_NE(pMine, pOther);

    // Release in a thread that has none builds one and finds nothing open.
    std::thread([] {
        // No table yet in this new thread, so Release must build one, return 0 and leave it fresh
        // under the key.
        EXPECT_EQ(nullptr, pthread_getspecific(gLockTableKey));
        EXPECT_EQ(0, YLIBCFileLockTableRelease());
        EXPECT_TRUE(IsFreshTable(static_cast<LOCK_TABLE_ENTRY *>(pthread_getspecific(gLockTableKey))));
    }).join();
}

// Rows 0 and 27 are the first and last rows listed in kRows.
TEST(LockTable, StreamsCloseWhenTheThreadEnds)
{
    int rgRead[2] = {-1, -1};
    std::thread([&] {
        LOCK_TABLE_ENTRY *pTable = YLIBCFileLockTableGet();
        ASSERT_NE(nullptr, pTable);
        pTable[0].fp = PipeStream(&rgRead[0]);
        pTable[27].fp = PipeStream(&rgRead[1]);
        ASSERT_TRUE(pTable[0].fp && pTable[27].fp);
        fputs("first", pTable[0].fp); // still buffered: the close writes it
    }).join();
    // ReadToEnd can only return after the join because the thread's end closed both write ends. A
    // stream left open would keep the read blocked.
    EXPECT_EQ("first", ReadToEnd(rgRead[0]));
    EXPECT_EQ("", ReadToEnd(rgRead[1]));
    close(rgRead[0]);
    close(rgRead[1]);
}

// Release must close every row's stream even after one fclose fails. It returns -1 for that
// failure, nulls every fp, zeroes every hold, keeps each state as it was, and keeps the same
// table.
TEST(LockTable, ReleaseGoesOnPastAFailedClose)
{
    LOCK_TABLE_ENTRY *pTable = YLIBCFileLockTableGet();
    ASSERT_NE(nullptr, pTable);
    int readBefore = -1, readAfter = -1;
    // Rows 2 and 25 sit on either side of the failing row 10, so their bytes arriving proves the
    // closing went on past it in both directions.
    pTable[2].fp = PipeStream(&readBefore);
    // Buffered bytes for /dev/full: the close's flush fails.
    pTable[10].fp = fopen("/dev/full", "we");
    pTable[25].fp = PipeStream(&readAfter);
    ASSERT_TRUE(pTable[2].fp && pTable[10].fp && pTable[25].fp);
    fputs("before", pTable[2].fp);
    fputs("lost", pTable[10].fp);
    fputs("after", pTable[25].fp);
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        // Distinct state values per row (1, 2, ...) let the check below see that Release leaves
        // state alone while it clears hold.
        pTable[i].hold = 1;
        pTable[i].state = i + 1;
    }

    EXPECT_EQ(-1, YLIBCFileLockTableRelease());
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nullptr, pTable[i].fp);
        EXPECT_EQ(0, pTable[i].hold);
        EXPECT_EQ(i + 1, pTable[i].state);
    }
    EXPECT_EQ("before", ReadToEnd(readBefore));
    EXPECT_EQ("after", ReadToEnd(readAfter));
    close(readBefore);
    close(readAfter);
    // Release empties the rows but does not free or replace the table.
    EXPECT_EQ(pTable, YLIBCFileLockTableGet());

    // Nothing open any more: a second release succeeds.
    EXPECT_EQ(0, YLIBCFileLockTableRelease());
}

// In the child the table keeps its address, its rows are fresh again and the inherited stream
// descriptors are closed. The parent's rows and streams are left untouched.
TEST(LockTable, ForkedChildGetsTheTableWithEverythingCleared)
{
    LOCK_TABLE_ENTRY *pTable = YLIBCFileLockTableGet();
    ASSERT_NE(nullptr, pTable);
    int rgRead[3];
    const int rgRow[3] = {0, 13, 27};
    int rgFd[3];
    for (int i = 0; i < 3; ++i) {
        pTable[rgRow[i]].fp = PipeStream(&rgRead[i]);
        ASSERT_NE(nullptr, pTable[rgRow[i]].fp);
        // Descriptor numbers are kept apart from the rows so the child can still check them after
        // its rows are cleared.
        rgFd[i] = fileno(pTable[rgRow[i]].fp);
    }
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        pTable[i].hold = 2;
        pTable[i].state = 3;
    }

    // RunForked calls fork() itself.
    std::string child = coretest::RunForked([&]() -> std::string {
        std::string bad;
        LOCK_TABLE_ENTRY *pChild = YLIBCFileLockTableGet();
        // Freshness is checked only when the child has the same table; a different table is
        // reported on its own.
        if (pChild != pTable)
            bad += "another table; ";
        else if (!IsFreshTable(pChild))
            bad += "rows not cleared; ";
        for (int fd : rgFd) {
            if (FdOpen(fd))
                bad += "descriptor " + std::to_string(fd) + " still open; ";
        }
        return bad;
    });
    EXPECT_EQ("", child);

    // The parent's rows and streams are as they were, and still work.
    for (int i = 0; i < LOCK_TABLE_ROWS; ++i) {
        EXPECT_EQ(2, pTable[i].hold);
        EXPECT_EQ(3, pTable[i].state);
    }
    // Each parent stream must still write, fclose and deliver its text. Nulling fp afterwards
    // keeps a later release or thread end from closing it a second time.
    for (int i = 0; i < 3; ++i) {
        FILE *fp = pTable[rgRow[i]].fp;
        ASSERT_NE(nullptr, fp);
        EXPECT_EQ(rgFd[i], fileno(fp));
        EXPECT_GT(fprintf(fp, "row %d", rgRow[i]), 0);
        EXPECT_EQ(0, fclose(fp));
        pTable[rgRow[i]].fp = nullptr;
        EXPECT_EQ("row " + std::to_string(rgRow[i]), ReadToEnd(rgRead[i]));
        close(rgRead[i]);
    }
}

TEST(LockTable, ForkFromAThreadWithoutATableLeavesTheChildWithout)
{
    // Another thread has a table; the forking one never built one.
    int readFd = -1;
    std::thread keeper;
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // The handshake runs on step. At 1 the keeper's table and stream exist, and only then does the
    // main thread fork. At 2 the fork is over and the keeper may write and exit.
    int step = 0;
    keeper = std::thread([&] {
        LOCK_TABLE_ENTRY *pTable = YLIBCFileLockTableGet();
        pTable[5].fp = PipeStream(&readFd);
        pthread_mutex_lock(&mtx);
        step = 1;
        pthread_cond_broadcast(&cond);
        // The loop rechecks step after each wake-up, since a condition wait can return before the
        // broadcast.
        while (step != 2)
            pthread_cond_wait(&cond, &mtx);
        pthread_mutex_unlock(&mtx);
        fputs("kept", pTable[5].fp);
    });
    pthread_mutex_lock(&mtx);
    while (step != 1)
        pthread_cond_wait(&cond, &mtx);
    pthread_mutex_unlock(&mtx);

    std::string child = coretest::RunForked([]() -> std::string {
        return pthread_getspecific(gLockTableKey) == nullptr ? "" : "the child has a table";
    });
    EXPECT_EQ("", child);

    pthread_mutex_lock(&mtx);
    step = 2;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mtx);
    keeper.join();
    EXPECT_EQ("kept", ReadToEnd(readFd)); // closed at the keeper's end, not before
    close(readFd);
}

// Passes if the call returns without a crash.
TEST(LockTable, FreeOfNullDoesNothing)
{
    YLIBCFileLockTableFree(nullptr);
}

// Runs in a separate process on the test bed so the failed allocation and its syslog line stay out
// of this one. MallocFailurePending being false shows that building the table did reach malloc.
// The null key and the later fresh Get show that a failed build stores nothing and is retried.
TEST(LockTable, OutOfMemoryWhileBuilding)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        coretest::FailMallocAfter(0);
        EXPECT_EQ(nullptr, YLIBCFileLockTableGet());
        EXPECT_FALSE(coretest::MallocFailurePending());
        EXPECT_TRUE(coretest::HasError(ERR_OUT_OF_MEMORY, "file_lock_table.cpp"));
        EXPECT_EQ(nullptr, pthread_getspecific(gLockTableKey));
        EXPECT_TRUE(IsFreshTable(YLIBCFileLockTableGet())); // the next call tries again
        return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    // Exactly one line is logged, at LOG_ERR, naming the source file and the strerror text of
    // ENOMEM.
    ASSERT_EQ(1u, r.syslog.size());
    EXPECT_EQ(LOG_ERR, r.syslog[0].priority);
    EXPECT_NE(std::string::npos,
              r.syslog[0].text.find("file_lock_table.cpp:"))
        << r.syslog[0].text;
    EXPECT_NE(std::string::npos, r.syslog[0].text.find(" Failed to create lock table (Cannot allocate memory)"));
}

} // namespace

namespace {

// The probes are C programs linked against the archive without
// whole-archive (tests/core/programs).
std::string Probe(const char *szName)
{
    // Probe programs live in the directory named by YOX_CORE_PROGRAM_DIR.
    return std::string(YOX_CORE_PROGRAM_DIR) + "/" + szName;
}

// The probe calls only Get. A table stream must still be closed in a forked child and stay open in
// the parent, and nothing may be logged. So the fork handling comes with what Get itself links in.
TEST(LockTable, ProgramCallingOnlyGetHasTheForkHandler)
{
    REQUIRE_BED();
    bed::Run r = bed::exec(bed::Device(), {Probe("core_lock_table_probe")});
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("stream in a child: closed\nstream here: open\n", r.out);
    EXPECT_TRUE(r.syslog.empty());
}

// The probe takes every thread key before the library can make its own. Get must then return null
// and Release -1. Streams the probe opened outside the table stay open in parent and child. One
// LOG_ERR line, starting with the source file name, reports the failed key creation with the text
// of EAGAIN.
TEST(LockTable, StartUpWithoutAKey)
{
    REQUIRE_BED();
    bed::Run r = bed::exec(bed::Device(), {Probe("core_lock_table_probe_nokey")});
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(0, r.exit_code) << r.err;
    // Key 0 holds another library's data when the probe got it (the
    // sanitizers' runtime takes it first in that build).
    std::string out = r.out;
    size_t at = out.find("key 0 ours: ");
    ASSERT_NE(std::string::npos, at) << out;
    // Drops the whole "key 0 ours" line, newline included, because its value depends on the build.
    out.erase(at, out.find('\n', at) + 1 - at);
    EXPECT_EQ("keys taken: yes\n"
              "get: null 0x2A00\n"
              "release: -1\n"
              "foreign stream in a child: open\n"
              "foreign stream here: open\n",
              out);
    ASSERT_EQ(1u, r.syslog.size());
    EXPECT_EQ(LOG_ERR, r.syslog[0].priority);
    EXPECT_EQ(0u, r.syslog[0].text.find("file_lock_table.cpp:")) << r.syslog[0].text;
    EXPECT_NE(std::string::npos, r.syslog[0].text.find(" Failed to create key (Resource temporarily unavailable)"))
        << r.syslog[0].text;
}

} // namespace
