/*
 * Replaces flock and usleep in this test process with versions that look up the next definitions
 * through dlsym(RTLD_NEXT), count the call and forward it. The lockcalls functions read and reset
 * the counters that these wrappers share. The hook runs after the real sleep, and it gets the
 * 1-based count of the sleep that just ended.
 */
#include "support/lock_calls.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace {

int exclusive = 0;
int sleepCount = 0;
long long sleptUsec = 0;
std::function<void(int)> sleepHook;

template <typename Fn> Fn Real(const char *szName)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, szName));
}

} // namespace

namespace lockcalls {

void reset()
{
    exclusive = 0;
    sleepCount = 0;
    sleptUsec = 0;
    sleepHook = nullptr;
}

int exclusive_tries()
{
    return exclusive;
}

int sleeps()
{
    return sleepCount;
}

long long slept_usec()
{
    return sleptUsec;
}

void on_sleep(std::function<void(int)> hook)
{
    sleepHook = std::move(hook);
}

} // namespace lockcalls

extern "C" int flock(int fd, int operation)
{
    // Looked up once, on the first call, and kept in a static.
    static auto real = Real<int (*)(int, int)>("flock");
    // Any operation with LOCK_EX set counts, LOCK_NB included.
    if (operation & LOCK_EX)
        ++exclusive;
    return real(fd, operation);
}

extern "C" int usleep(useconds_t usec)
{
    static auto real = Real<int (*)(useconds_t)>("usleep");
    ++sleepCount;
    sleptUsec += usec;
    int rc = real(usec);
    if (sleepHook)
        sleepHook(sleepCount);
    return rc;
}
