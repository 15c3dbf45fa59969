// A watch on the lock tries and sleeps of this test process. The program's
// own flock and usleep stand in front of the system library's and only
// count, forward and, on request, act between two tries.
#pragma once

#include <functional>

namespace lockcalls {

// Counters back to zero, no hook.
void reset();
// flock calls asking for LOCK_EX since reset(), and the usleep calls and
// the microseconds they asked for.
int exclusive_tries();
int sleeps();
long long slept_usec();
// Runs after the nth sleep (1-based) since reset().
void on_sleep(std::function<void(int nth)> hook);

} // namespace lockcalls
