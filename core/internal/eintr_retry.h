// The shared procedure of the EINTR wrappers (read, write, fgets).
#ifndef YCORE_INTERNAL_EINTR_RETRY_H
#define YCORE_INTERNAL_EINTR_RETRY_H

#include <cerrno>

namespace ycore {

// Callers of the wrappers test errno from their own earlier calls; the
// wrappers must leave it as they found it on every return.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

constexpr int kEintrAttempts = 3;

// Calls `call` until it does not report `failed`, at most three times, and
// only retries while errno is EINTR.
template <typename Call, typename Result>
Result RetryOnEintr(Call call, Result failed)
{
    Result result = failed;
    for (int attempt = 0; attempt < kEintrAttempts; ++attempt) {
        errno = 0;
        result = call();
        if (result != failed || errno != EINTR)
            break;
    }
    return result;
}

} // namespace ycore

#endif
