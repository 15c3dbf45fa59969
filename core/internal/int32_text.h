// A decimal number in a text, as the device's 32-bit strtol reads it.
#ifndef YCORE_INTERNAL_INT32_TEXT_H
#define YCORE_INTERNAL_INT32_TEXT_H

#include <cstdint>
#include <cstdlib>

namespace ycore {

// The leading decimal number (after white space, with its sign), 0 when
// there is none; beyond 32 bits it stays at the limit, so that an absurd
// number reads the same on the 64-bit build as on the device.
inline int32_t TextToInt32(const char *sz)
{
    const long long value = strtoll(sz, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace ycore

#endif
