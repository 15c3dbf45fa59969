#include <cstring>
#include <gtest/gtest.h>

#include "updt_state.h"

// The option copies cut at 31, 7 and 1023 characters: they rely on these.
static_assert(sizeof(gszVolumePath) == 32, "volume path buffer");
static_assert(sizeof(gszLanguage) == 8, "language buffer");
static_assert(sizeof(gszUpdaterPath) == 1024, "updater path buffer");
static_assert(sizeof(gszUpdaterDir) == 256, "patch directory buffer");
static_assert(sizeof(gszDevMtdPartition) > sizeof("/dev/mtd5") - 1, "FIS device buffer");
static_assert(sizeof(UPDT_RUN_FLAGS::szRecoveryRoot) == 32, "recovery root buffer");

namespace {

bool AllZero(const char *p, size_t cb)
{
    for (size_t i = 0; i < cb; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

TEST(RunState, StartsWithTheDefaultsAndNothingElse)
{
    EXPECT_EQ(0, gSupportEmmcBoot);
    EXPECT_EQ(0, gIsNetworkInstall);
    EXPECT_EQ(0, gIsGroupUpdate);
    EXPECT_STREQ("/volume1", gszVolumePath);
    EXPECT_STREQ("enu", gszLanguage);
    // The tails stay zero, so a shorter value copied over keeps its NUL.
    EXPECT_TRUE(AllZero(gszVolumePath + strlen("/volume1"), sizeof(gszVolumePath) - strlen("/volume1")));
    EXPECT_TRUE(AllZero(gszLanguage + strlen("enu"), sizeof(gszLanguage) - strlen("enu")));
    EXPECT_TRUE(AllZero(gszUpdaterPath, sizeof(gszUpdaterPath)));
    EXPECT_TRUE(AllZero(gszUpdaterDir, sizeof(gszUpdaterDir)));
    EXPECT_TRUE(AllZero(gszDevMtdPartition, sizeof(gszDevMtdPartition)));
}
