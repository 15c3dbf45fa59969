/*
 * Wraps malloc, calloc and realloc through the linker's __wrap_/__real_ symbol pairs. All three
 * share one countdown, gSkip, so the armed failure hits whichever of them comes at that point.
 */
#include "support/malloc_fail.h"

#include <cerrno>
#include <cstddef>

extern "C" void *__real_malloc(size_t cb);
extern "C" void *__real_calloc(size_t count, size_t cb);
extern "C" void *__real_realloc(void *p, size_t cb);

namespace {
// -1 means disarmed. With FailMallocAfter(1), the first call turns 1 into 0 and succeeds; the
// second sees 0, leaves -1 and fails.
int gSkip = -1;
}

extern "C" void *__wrap_malloc(size_t cb)
{
    // The post-decrement compares the old value, so the failing call also disarms the countdown.
    if (gSkip >= 0 && gSkip-- == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(cb);
}

extern "C" void *__wrap_calloc(size_t count, size_t cb)
{
    if (gSkip >= 0 && gSkip-- == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, cb);
}

// A failed realloc leaves the old block to the caller, as the real one does.
extern "C" void *__wrap_realloc(void *p, size_t cb)
{
    if (gSkip >= 0 && gSkip-- == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, cb);
}

namespace coretest {

void FailMallocAfter(int skip)
{
    gSkip = skip;
}

bool MallocFailurePending()
{
    const bool fPending = gSkip >= 0;
    gSkip = -1;
    return fPending;
}

} // namespace coretest
