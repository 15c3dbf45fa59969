/*
 * Runs fn in a forked child after it drops to gid and uid with no supplementary groups; true only
 * when the child exits with status 0.
 */
#include "testbed.h"

#include <errno.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bed {

bool as_user(uid_t uid, gid_t gid, const std::function<bool()> &fn)
{
  // Flushed first so buffered output is not written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0 && fn();
    fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bed
