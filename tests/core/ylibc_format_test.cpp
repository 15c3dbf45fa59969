// The expected texts are the device's: the same table passes in the native
// build and in the armhf build under emulation.
#include "ylibc_format.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <type_traits>

namespace {

// The format attribute has the compiler check each call's arguments against its conversions, which
// is what the macros' result types must satisfy. Output longer than 127 characters is cut.
__attribute__((format(printf, 1, 2))) std::string Format(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Pins the type each macro yields to the type its conversion expects, so a mismatch fails the
// build on every target.
static_assert(std::is_same<decltype(YLIBC_FMT_LONG(int64_t{1})), long>::value, "%ld takes long");
static_assert(std::is_same<decltype(YLIBC_FMT_ULONG(int64_t{1})), unsigned long>::value, "%lu takes unsigned long");
static_assert(std::is_same<decltype(YLIBC_FMT_LLONG(off_t{1})), long long>::value, "%lld takes long long");
static_assert(std::is_same<decltype(YLIBC_FMT_ULLONG(uint64_t{1})), unsigned long long>::value, "%llu takes unsigned long long");

TEST(YlibcFormat, LongFormatsPrintTheDevicesText)
{
    const int64_t above4g = 0x100000005LL;         // a 64-bit file size past 4 GiB
    const uint32_t high = 0x80000000u;              // a flash address, top bit set
    const off_t size = 3LL * 1024 * 1024 * 1024;    // an archive of 3 GiB
    // The expected texts show the LONG and ULONG macros keep only the low 32 bits, signed or
    // unsigned. 0x100000005 prints 5, 0x80000000 prints -2147483648, and size + 12 = 3221225484
    // prints 3221225484 - 4294967296 = -1073741812. The LLONG and ULLONG forms keep all 64 bits.
    const struct {
        std::string got;
        const char *want;
    } cases[] = {
        {Format("%ld", YLIBC_FMT_LONG(above4g)), "5"},
        {Format("%ld", YLIBC_FMT_LONG(high)), "-2147483648"},
        {Format("%ld", YLIBC_FMT_LONG(-1)), "-1"},
        {Format("%lu", YLIBC_FMT_ULONG(-1)), "4294967295"},
        {Format("%lu", YLIBC_FMT_ULONG(above4g)), "5"},
        {Format("%lx", YLIBC_FMT_ULONG(0x123456789abcdef0ULL)), "9abcdef0"},
        {Format("[0x%08lX]", YLIBC_FMT_ULONG(0x1f00u)), "[0x00001F00]"},
        {Format("%s %ld %ld\n", "1 2 f", YLIBC_FMT_LONG(size + 12), YLIBC_FMT_LONG(515)),
         "1 2 f -1073741812 515\n"},
        {Format("%lld", YLIBC_FMT_LLONG(size)), "3221225472"},
        {Format("%lld", YLIBC_FMT_LLONG(-above4g)), "-4294967301"},
        {Format("%llu", YLIBC_FMT_ULLONG(UINT64_MAX)), "18446744073709551615"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}

}  // namespace
