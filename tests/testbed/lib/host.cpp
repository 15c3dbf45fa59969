// The case process's side of the bed: its private mount namespace, paths of
// the build, small file helpers and the child's environment.
#include "internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <utility>

extern char **environ;

#ifndef YOX_UPDATER_PATH
#define YOX_UPDATER_PATH ""
#endif
#ifndef YOX_BUILD_DIR
#define YOX_BUILD_DIR ""
#endif
#ifndef YOX_SOURCE_DIR
#define YOX_SOURCE_DIR ""
#endif

namespace bed {

std::string updater_path() { return YOX_UPDATER_PATH; }
std::string build_dir() { return YOX_BUILD_DIR; }
std::string source_dir() { return YOX_SOURCE_DIR; }

namespace detail {

std::string errno_text(const std::string &what)
{
  return what + ": " + strerror(errno);
}

std::vector<std::string> trees()
{
  std::vector<std::string> out;
  for (const std::string &t : {source_dir(), build_dir()}) {
    char real[PATH_MAX];
    if (!t.empty() && realpath(t.c_str(), real) != nullptr) {
      out.push_back(real);
    }
  }
  return out;
}

bool refused(const char *step)
{
  const char *r = getenv("YOX_BED_REFUSE");
  return r != nullptr && strcmp(r, step) == 0;
}

namespace {
int g_ns_state = 0;  // 0 not tried, 1 entered, -1 failed
std::string g_ns_failure;
int g_host_root = -1;  // "/" of the host, opened before leaving its namespace
int g_host_mounts = -1;  // the host's mount namespace

bool enter(std::string *why)
{
  if (geteuid() != 0) {
    *why = "the sandbox needs root (namespaces, mounts)";
    return false;
  }
  g_host_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_host_root < 0) {
    *why = errno_text("open /");
    return false;
  }
  // Its own IPC namespace too: a System V object that a case makes outside
  // the sandbox stays out of the host's.
  if (refused("unshare")) {
    *why = "unshare(CLONE_NEWNS | CLONE_NEWIPC): refused (YOX_BED_REFUSE)";
    return false;
  }
  g_host_mounts = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
    *why = errno_text("unshare(CLONE_NEWNS | CLONE_NEWIPC)");
    return false;
  }
  // From here on the host's mount table is out of reach: nothing mounted
  // below propagates back.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = errno_text("mount --make-rprivate /");
    return false;
  }
  // A checkout under /tmp would vanish behind the private one: its trees
  // are held open now and bound back at their own paths.
  std::vector<std::pair<std::string, Fd>> held;
  for (const auto &tree : trees()) {
    held.emplace_back(tree, Fd(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!held.back().second) {
      *why = errno_text("open " + tree);
      return false;
    }
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    *why = errno_text("mount tmpfs on the private /tmp");
    return false;
  }
  for (const auto &h : held) {
    struct stat now, was;
    if (stat(h.first.c_str(), &now) == 0 && fstat(h.second.fd, &was) == 0 && now.st_dev == was.st_dev &&
        now.st_ino == was.st_ino) {
      continue;  // still in sight, or inside a tree bound before it
    }
    std::string from = "/proc/self/fd/" + std::to_string(h.second.fd);
    if (!mkdir_p(h.first, 0755) || mount(from.c_str(), h.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      *why = errno_text("bind " + h.first + " back over the private /tmp");
      return false;
    }
  }
  return true;
}
}  // namespace

bool enter_private_namespace(std::string *why)
{
  if (g_ns_state == 0) {
    g_ns_state = enter(&g_ns_failure) ? 1 : -1;
  }
  if (g_ns_state < 0 && why) {
    *why = g_ns_failure;
  }
  return g_ns_state > 0;
}

namespace {
// Entered before main: the namespace then holds every thread the program
// starts, and nothing the program writes in /tmp reaches the host.
struct EnterEarly {
  EnterEarly()
  {
    if (geteuid() == 0) {
      enter_private_namespace(nullptr);
    }
  }
} g_enter_early;
}  // namespace

int host_mount_namespace() { return g_host_mounts; }

std::string new_base_dir()
{
  static std::atomic<unsigned> counter{0};
  // The pid too: a loop device's backing file is known on the host by this
  // path, and every case process has a /tmp of its own.
  std::string dir = "/tmp/bed." + std::to_string(getpid()) + "." + std::to_string(++counter);
  if (mkdir(dir.c_str(), 0755) != 0) {
    return "";
  }
  return dir;
}

bool write_file(const std::string &path, const std::string &content, mode_t mode, bool follow)
{
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), mode));
  if (!fd) {
    return false;
  }
  return write_all(fd.fd, content.data(), content.size()) && fchmod(fd.fd, mode) == 0;
}

bool write_all(int fd, const char *data, size_t size)
{
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_file(const std::string &path, std::string *out)
{
  // Non-blocking: the install flag is a FIFO, and reading it must not hang.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return read_fd(fd.fd, out);
}

bool read_fd(int fd, std::string *out)
{
  out->clear();
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

bool mkdir_p(const std::string &path, mode_t mode)
{
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const std::string &path)
{
  struct stat top;
  if (lstat(path.c_str(), &top) != 0) {
    return;
  }
  if (S_ISDIR(top.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
          continue;
        }
        std::string child = path + "/" + name;
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != top.st_dev) {
          continue;  // a mount still in place: never reach into it
        }
        remove_tree(child);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::vector<std::string> child_environment(const Device &dev)
{
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&vars](const std::string &k, const std::string &v) {
    for (auto &kv : vars) {
      if (kv.first == k) {
        kv.second = v;
        return;
      }
    }
    vars.emplace_back(k, v);
  };
  for (char **e = environ; e && *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) {
      set(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  set("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  bool preload = false;
  for (const auto &kv : dev.envs) {
    set(kv.first, kv.second);
    preload = preload || (kv.first == "LD_PRELOAD" && !kv.second.empty());
  }
  if (preload) {
    // An ASan program refuses a preloaded library that comes before its
    // runtime; the check is all that stands in the way.
    std::string asan;
    for (const auto &kv : vars) {
      if (kv.first == "ASAN_OPTIONS") {
        asan = kv.second;
      }
    }
    set("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0");
  }
  std::vector<std::string> out;
  for (const auto &kv : vars) {
    out.push_back(kv.first + "=" + kv.second);
  }
  return out;
}

}  // namespace detail

bool sandbox_available(std::string *why)
{
  std::string reason;
  if (!detail::enter_private_namespace(&reason)) {
    if (why) {
      *why = reason;
    }
    return false;
  }
  static int probed = 0;  // an overlay of / is what every root stands on
  static std::string probe_failure;
  if (probed == 0) {
    probed = -1;
    std::string base = detail::new_base_dir();
    std::string upper = base + "/upper", work = base + "/work", top = base + "/root";
    std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (base.empty() || mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0 ||
        mkdir(top.c_str(), 0755) != 0) {
      probe_failure = detail::errno_text("mkdir in the private /tmp");
    } else if (mount("overlay", top.c_str(), "overlay", 0, opts.c_str()) != 0) {
      probe_failure = detail::errno_text("mount an overlay of /");
    } else {
      umount2(top.c_str(), MNT_DETACH);
      probed = 1;
    }
    detail::remove_tree(base);
  }
  if (probed < 0) {
    if (why) {
      *why = probe_failure;
    }
    return false;
  }
  return true;
}

bool may_skip_without_bed()
{
  return geteuid() != 0;
}

bool filesystem_available(const std::string &type, std::string *why)
{
  std::string list;
  if (detail::read_file("/proc/filesystems", &list) && list.find("\t" + type + "\n") != std::string::npos) {
    return true;
  }
  if (why) {
    *why = "the kernel has no " + type + " file system";
  }
  return false;
}

std::string slurp(const std::string &path)
{
  std::string bytes;
  return detail::read_file(path, &bytes) ? bytes : std::string();
}

bool host_exists(const std::string &path)
{
  struct stat st;
  if (detail::g_host_root < 0) {
    return lstat(path.c_str(), &st) == 0;
  }
  std::string rel = path;
  while (!rel.empty() && rel[0] == '/') {
    rel.erase(0, 1);
  }
  if (rel.empty()) {
    rel = ".";
  }
  return fstatat(detail::g_host_root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace bed

namespace bed {
namespace detail {

namespace {

// The same open from a chrooted child, for kernels (or emulators) without
// openat2: the descriptor comes back over a socket.
int open_in_chroot(const std::string &root, const std::string &path, int flags)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int fd = -1;
    if (chroot(root.c_str()) == 0 && chdir("/") == 0) {
      fd = open(path.c_str(), flags | O_CLOEXEC);
    }
    char byte = fd >= 0 ? 1 : 0;
    struct iovec iov = {&byte, 1};
    union { char buf[CMSG_SPACE(sizeof(int))]; struct cmsghdr align; } u;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = u.buf;
      msg.msg_controllen = sizeof u.buf;
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    (void)!sendmsg(sv[1], &msg, 0);
    _exit(0);
  }
  close(sv[1]);
  int fd = -1;
  if (pid > 0) {
    char byte = 0;
    struct iovec iov = {&byte, 1};
    union { char buf[CMSG_SPACE(sizeof(int))]; struct cmsghdr align; } u;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = u.buf;
    msg.msg_controllen = sizeof u.buf;
    if (recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) == 1 && byte == 1) {
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      if (c && c->cmsg_type == SCM_RIGHTS) {
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(sv[0]);
  return fd;
}

}  // namespace

int open_in_root(const std::string &root, const std::string &path, int flags)
{
  Fd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return -1;
  }
  struct open_how how = {};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  std::string rel = path.empty() ? "." : path;
  int fd = static_cast<int>(syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    return open_in_chroot(root, path, flags);
  }
  return fd;
}

}  // namespace detail
}  // namespace bed
