#include <cstring>
#include <gtest/gtest.h>

#include "updt_patchinfo.h"

static_assert(sizeof(gBootPartTable) / sizeof(gBootPartTable[0]) == 32, "main row table");
static_assert(sizeof(gEmmcPartTable) / sizeof(gEmmcPartTable[0]) == 32, "eMMC row table");
static_assert(sizeof(gBootFileTemplate) / sizeof(gBootFileTemplate[0]) == 3, "boot-file template");

namespace {

bool RowIsZero(const PATCHINFO &row)
{
    PATCHINFO zero;
    memset(&zero, 0, sizeof(zero));
    return memcmp(&row, &zero, sizeof(row)) == 0;
}

} // namespace

TEST(BootFileTemplate, NamesTheThreeBootFiles)
{
    struct {
        const char *part, *file;
        int32_t required;
    } const expected[] = {
        {"zImage", "zImage", 1},
        {"rd.gz", "rd.bin", 1},
        {"vendor", "vendor", 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        PATCHINFO row = gBootFileTemplate[i];
        ASSERT_NE(nullptr, row.part);
        ASSERT_NE(nullptr, row.file);
        EXPECT_STREQ(expected[i].part, row.part);
        EXPECT_STREQ(expected[i].file, row.file);
        EXPECT_EQ(expected[i].required, row.required);
        // Everything else is the work of the marking and the flash planning.
        row.part = row.file = nullptr;
        row.required = 0;
        EXPECT_TRUE(RowIsZero(row));
    }
}

TEST(RowTables, ZeroUntilTheRunFillsThem)
{
    EXPECT_EQ(0, gBootPartCount);
    EXPECT_EQ(0, gEmmcPartCount);
    for (size_t i = 0; i < UPDT_PATCHINFO_TABLE_ROWS; ++i) {
        EXPECT_TRUE(RowIsZero(gBootPartTable[i])) << "main row " << i;
        EXPECT_TRUE(RowIsZero(gEmmcPartTable[i])) << "eMMC row " << i;
    }
}

TEST(RowTables, CopiedTemplateEndsAtANullPartAndNeedsNoUpdateYet)
{
    memcpy(gEmmcPartTable, gBootFileTemplate, sizeof(gBootFileTemplate));
    gEmmcPartCount = UPDT_BOOT_FILE_ROWS;

    int rows = 0;
    while (gEmmcPartTable[rows].part != nullptr)
        ++rows;
    EXPECT_EQ(gEmmcPartCount, rows);
    for (int i = 0; i < rows; ++i)
        EXPECT_EQ(0, gEmmcPartTable[i].fneedupdate) << "row " << i;
    for (size_t i = UPDT_BOOT_FILE_ROWS; i < UPDT_PATCHINFO_TABLE_ROWS; ++i)
        EXPECT_TRUE(RowIsZero(gEmmcPartTable[i])) << "row " << i;
}
