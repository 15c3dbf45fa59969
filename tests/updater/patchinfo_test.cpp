/*
 * Checks the static row tables that the updater reads. The static asserts fix the two partition
 * tables at 32 rows each and the boot-file template at 3 rows. The test then compares each
 * template row's part, file and required fields with the expected values. It clears those fields
 * in a copy of the row and requires every remaining byte to be zero.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "updt_patchinfo.h"

static_assert(sizeof(gBootPartTable) / sizeof(gBootPartTable[0]) == 32, "main row table");
static_assert(sizeof(gEmmcPartTable) / sizeof(gEmmcPartTable[0]) == 32, "eMMC row table");
static_assert(sizeof(gBootFileTemplate) / sizeof(gBootFileTemplate[0]) == 3, "boot-file template");

namespace {

// Compares the whole row, byte for byte, with a PATCHINFO set to zero by memset.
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
        // The row is copied, so clearing its fields below leaves gBootFileTemplate unchanged for
        // the later rows and for other tests.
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
