// Numbers read from version files, volume paths and checksum lines: the
// 64-bit build must read them as the device's 32-bit strtol does.
#include <cstdint>

#include <gtest/gtest.h>

#include "internal/int32_text.h"

namespace {

TEST(TextToInt32, ReadsAsThe32BitStrtol)
{
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"7400", 7400},
        {" \t\n-12x", -12},
        {"+5", 5},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967301", INT32_MAX}, // would wrap to 5 if cut to 32 bits
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"0x10", 0},
        {"-", 0},
        {"", 0},
        {"abc", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, ycore::TextToInt32(c.text)) << '"' << c.text << '"';
}

} // namespace
