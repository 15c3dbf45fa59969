/*
 * Tests the library's process-wide last-error record (code, file name and line), read both through
 * its getters and through the globals gLibErrCode, gszLibErrFile and gLibErrLine. The cases check
 * that the record is empty before anything has failed, that YLIBCErrorSet stores exactly what it
 * is given, and that later successful calls leave an earlier failure in place.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"

namespace {

struct StateSnapshot {
    int code;
    const char *szFile;
    int line;
};

// Taken before main, so it shows a process in which nothing has failed yet
// however the cases are run.
const StateSnapshot kAtStart = {YLIBCErrorGet(), YLIBCErrorGetFile(), YLIBCErrorGetLine()};

TEST(ErrorState, EmptyBeforeAnyFailure)
{
    EXPECT_EQ(kAtStart.code, 0);
    // With no failure yet, the file is a null pointer, not an empty string.
    EXPECT_EQ(kAtStart.szFile, nullptr);
    EXPECT_EQ(kAtStart.line, 0);
}

TEST(ErrorState, RecordsTheFileNameItIsGiven)
{
    static const char szFile[] = "some_routine.cpp";
    YLIBCErrorSet(ERR_KEY_NOT_FOUND, szFile, 42);
    // This pins ERR_KEY_NOT_FOUND to 0x2000, so any change to that constant shows up here.
    EXPECT_EQ(YLIBCErrorGet(), 0x2000);
    // The pointer itself is compared, so the test expects the caller's pointer back; szFile is
    // static so that it outlives the call.
    EXPECT_EQ(YLIBCErrorGetFile(), szFile);
    EXPECT_EQ(YLIBCErrorGetLine(), 42);
    // The globals must match the getters.
    EXPECT_EQ(gLibErrCode, 0x2000);
    EXPECT_EQ(gszLibErrFile, szFile);
    EXPECT_EQ(gLibErrLine, 42);
}

TEST(ErrorState, SuccessKeepsTheLastFailure)
{
    int rgFd[2];
    ASSERT_EQ(pipe(rgFd), 0);
    // A null buffer with a nonzero length is rejected as a bad parameter.
    ASSERT_EQ(YLIBCProcWrite(rgFd[1], nullptr, 1), -1);
    ASSERT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "proc_write.cpp"));
    const int line = YLIBCErrorGetLine();
    EXPECT_GT(line, 0);

    coretest::TempDir dir;
    // Both of these calls succeed, and neither may clear or replace the earlier record.
    EXPECT_EQ(YLIBCProcWrite(rgFd[1], "x", 1), 1);
    EXPECT_EQ(YLIBCErrorLogSet(dir.Join("log").c_str(), "line"), 0);

    EXPECT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "proc_write.cpp"));
    // The line is unchanged as well, so the record still holds the proc_write.cpp failure.
    EXPECT_EQ(YLIBCErrorGetLine(), line);
    close(rgFd[0]);
    close(rgFd[1]);
}

} // namespace
