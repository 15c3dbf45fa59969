// A child that is never a zombie cannot be waited for: while SIGCHLD is
// ignored or carries SA_NOCLDWAIT (an ignored SIGCHLD survives exec from
// whoever started us) the kernel reaps it at once and its status is lost.
// The process routines change the action from before the fork to after the
// wait, and put it back.
#ifndef YCORE_INTERNAL_CHILD_STATUS_H
#define YCORE_INTERNAL_CHILD_STATUS_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace ycore {

struct SigchldFound {
    struct sigaction sa;
    bool fIgnored;
    bool fNoWait;
};

// From now on an ending child waits to be waited for.
inline SigchldFound KeepChildStatus()
{
    SigchldFound found = {};
    sigaction(SIGCHLD, nullptr, &found.sa);
    found.fIgnored = !(found.sa.sa_flags & SA_SIGINFO) && found.sa.sa_handler == SIG_IGN;
    found.fNoWait = !found.fIgnored && (found.sa.sa_flags & SA_NOCLDWAIT);
    if (found.fIgnored || found.fNoWait) {
        struct sigaction sa = found.sa;
        if (found.fIgnored)
            sa.sa_handler = SIG_DFL;
        sa.sa_flags &= ~SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
    }
    return found;
}

// Undoes KeepChildStatus: an ignored action comes back as found, a handler
// set meanwhile keeps itself and gets SA_NOCLDWAIT again.
inline void RestoreSigchld(const SigchldFound &found)
{
    if (found.fIgnored) {
        sigaction(SIGCHLD, &found.sa, nullptr);
    } else if (found.fNoWait) {
        struct sigaction sa;
        sigaction(SIGCHLD, nullptr, &sa);
        sa.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
    }
}

// Waits for the child through interrupted waits. False, with errno, when
// it cannot be waited for (ECHILD: it is no child of ours any more).
inline bool WaitForChild(pid_t pid, int *pStatus)
{
    pid_t got;
    while ((got = waitpid(pid, pStatus, 0)) < 0 && errno == EINTR) {
    }
    return got >= 0;
}

} // namespace ycore

#endif
