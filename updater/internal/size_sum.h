// Sums of the sizes that the patch's VERSION gives (KB). The file says
// whatever it says: a sum that cannot be represented is more room than
// any partition or volume has, so the caller takes it as "does not fit".
#ifndef UPDT_INTERNAL_SIZE_SUM_H
#define UPDT_INTERNAL_SIZE_SUM_H

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace updt {

// What the system partition and the volume must hold beyond the extracted
// sizes, less one: both rules need at least 10240 KB more.
constexpr int64_t kExtractMarginKB = 10239;

// The terms added in order into *pSum; false, with *pSum untouched, when a
// partial sum cannot be represented in T.
template <typename T> bool CheckedSum(std::initializer_list<T> terms, T *pSum)
{
    static_assert(std::is_integral<T>::value, "sums of sizes only");
    T sum = 0;
    for (const T term : terms)
        if (__builtin_add_overflow(sum, term, &sum))
            return false;
    *pSum = sum;
    return true;
}

} // namespace updt

#endif
