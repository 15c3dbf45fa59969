// A mount table of the case's own: a file bound over /proc/<pid>/mounts of
// the calling process. /proc/mounts leads there through /proc/self, so only
// that process reads it; every other process, and statfs, see the real
// mounts.
#include "internal.h"

#include <sys/mount.h>
#include <unistd.h>

namespace bed {

bool own_mount_table(const std::string &text, std::string *why)
{
  // The number /proc gives this process, also inside a PID namespace of
  // its own.
  char self[32] = {};
  if (readlink("/proc/self", self, sizeof(self) - 1) <= 0) {
    *why = detail::errno_text("readlink /proc/self");
    return false;
  }
  std::string pid = self;
  std::string file = std::string(detail::kStandinDir) + "/mounts." + pid;
  std::string target = "/proc/" + pid + "/mounts";
  if (!detail::write_file(file, text, 0644)) {
    *why = detail::errno_text("write " + file);
    return false;
  }
  if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = detail::errno_text("bind " + file + " over " + target);
    return false;
  }
  return true;
}

}  // namespace bed
