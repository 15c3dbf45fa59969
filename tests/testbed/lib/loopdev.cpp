// Loop devices are the one thing of the bed that the host shares. Each Run
// adds loop devices of its own numbers (never touching the host's), and
// removes them when it ends; a reaper process removes what a dying case
// process could not.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>

#include <set>
#include <vector>

namespace bed {
namespace detail {

namespace {

constexpr int kFirstNumber = 4096;  // far above what the host allocates
constexpr int kNumbers = 60000;

void pause_ms(long ms)
{
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Detach and remove loop device n, waiting a little for the last user.
bool remove_number(int n)
{
  std::string node = "/dev/loop" + std::to_string(n);
  Fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!ctl) {
    return false;
  }
  for (int tries = 0; tries < 400; ++tries) {
    Fd dev(open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (dev) {
      ioctl(dev.fd, LOOP_CLR_FD, 0);
    }
    dev.reset();
    if (ioctl(ctl.fd, LOOP_CTL_REMOVE, n) >= 0 || errno == ENODEV || errno == ENOENT) {
      return true;
    }
    pause_ms(5);
  }
  return false;
}

int g_reaper_pipe = -1;

// Detaches every mount of the loop devices numbered in live from the
// caller's namespace (mount points unescaped as /proc shows them).
void detach_mounts(const std::set<int> &live)
{
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (!f) {
    return;
  }
  std::set<dev_t> devices;
  for (int n : live) {
    struct stat st;
    if (stat(("/dev/loop" + std::to_string(n)).c_str(), &st) == 0) {
      devices.insert(st.st_rdev);
    }
  }
  std::vector<std::string> points;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    unsigned major = 0, minor = 0;
    char point[4096];
    if (sscanf(line, "%*d %*d %u:%u %*s %4095s", &major, &minor, point) != 3 ||
        devices.count(makedev(major, minor)) == 0) {
      continue;
    }
    std::string path;
    for (const char *c = point; *c; ++c) {
      if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' && c[3] <= '7') {
        path += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
        c += 3;
      } else {
        path += *c;
      }
    }
    points.push_back(path);
  }
  fclose(f);
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    umount2(it->c_str(), MNT_DETACH);
  }
}

// Forked once: it learns the numbers in use through a pipe and removes the
// ones still listed when the pipe closes (the case process is gone).
void start_reaper()
{
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    return;
  }
  // Forked twice: the reaper is no child of the case process, whose own
  // waits (wait(), waitpid(-1)) must never see it.
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return;
  }
  if (pid == 0 && fork() != 0) {
    _exit(0);
  }
  if (pid == 0) {
    // Out of the case process's mount namespace: a member would keep it,
    // and the devices mounted in it busy, after the case process died.
    // Where that fails (an emulator without setns), what the case left
    // mounted is detached at the end instead.
    int host = host_mount_namespace();
    bool left = host >= 0 && setns(host, CLONE_NEWNS) == 0;
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != p[0]) {
        close(fd);
      }
    }
    signal(SIGINT, SIG_IGN);  // a ^C to the test run must not skip the clean-up
    setsid();
    std::set<int> live;
    std::string buf;
    char chunk[256];
    for (;;) {
      ssize_t n = read(p[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.size() > 1) {
          int num = atoi(line.c_str() + 1);
          if (line[0] == '+') {
            live.insert(num);
          } else {
            live.erase(num);
          }
        }
      }
    }
    if (!left) {
      detach_mounts(live);
    }
    for (int num : live) {
      remove_number(num);
    }
    _exit(0);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(p[0]);
  g_reaper_pipe = p[1];
}

void tell_reaper(char sign, int n)
{
  if (g_reaper_pipe < 0) {
    return;
  }
  std::string line = sign + std::to_string(n) + "\n";
  (void)!::write(g_reaper_pipe, line.data(), line.size());
}

}  // namespace

int reaper_fd() { return g_reaper_pipe; }

bool loop_attach(const std::string &image, Loop *loop, std::string *why)
{
  if (g_reaper_pipe < 0) {
    start_reaper();
  }
  if (refused("loop")) {
    *why = "open /dev/loop-control: refused (YOX_BED_REFUSE)";
    return false;
  }
  Fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!ctl) {
    *why = errno_text("open /dev/loop-control");
    return false;
  }
  Fd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) {
    *why = errno_text("open " + image);
    return false;
  }
  int start = kFirstNumber + static_cast<int>((getpid() * 7u) % static_cast<unsigned>(kNumbers));
  for (int i = 0; i < 256; ++i) {
    int n = kFirstNumber + (start - kFirstNumber + i) % kNumbers;
    int got = ioctl(ctl.fd, LOOP_CTL_ADD, n);
    if (got < 0) {
      if (errno == EEXIST) {
        continue;
      }
      *why = errno_text("LOOP_CTL_ADD");
      return false;
    }
    tell_reaper('+', n);
    std::string node = "/dev/loop" + std::to_string(n);
    Fd dev(open(node.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    if (!dev || fstat(dev.fd, &st) != 0) {
      *why = errno_text("open " + node);
      remove_number(n);
      tell_reaper('-', n);
      return false;
    }
    struct loop_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.fd = static_cast<__u32>(backing.fd);
    // Autoclear: the device lets go of its image once the last user closes
    // it, even when nobody gets to call LOOP_CLR_FD.
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), sizeof cfg.info.lo_file_name, "%s",
             image.c_str());
    if (ioctl(dev.fd, LOOP_CONFIGURE, &cfg) != 0) {
      *why = errno_text("LOOP_CONFIGURE " + node);
      dev.reset();
      remove_number(n);
      tell_reaper('-', n);
      return false;
    }
    loop->number = n;
    loop->rdev = st.st_rdev;
    loop->fd = std::move(dev);
    loop->image = image;
    return true;
  }
  *why = "no free loop device number";
  return false;
}

void loop_release(Loop *loop)
{
  if (loop->number < 0) {
    return;
  }
  if (loop->fd) {
    ioctl(loop->fd.fd, LOOP_CLR_FD, 0);
  }
  loop->fd.reset();
  if (remove_number(loop->number)) {
    tell_reaper('-', loop->number);
  }
  loop->number = -1;
}

bool mount_device(const std::string &dev, const std::string &fstype, const std::string &dir,
                  bool readonly, std::string *why)
{
  unsigned long flags = MS_SILENT | (readonly ? MS_RDONLY : 0);
  if (mount(dev.c_str(), dir.c_str(), fstype.c_str(), flags, nullptr) == 0) {
    return true;
  }
  // Still mounted read-write by a child that is just going away.
  if (readonly && errno == EBUSY && mount(dev.c_str(), dir.c_str(), fstype.c_str(), MS_SILENT, nullptr) == 0) {
    return true;
  }
  *why = errno_text("mount " + dev + " (" + fstype + ") on " + dir);
  return false;
}

}  // namespace detail

bool loop_available(std::string *why)
{
  static int state = 0;
  static std::string failure;
  if (state == 0) {
    state = -1;
    std::string base;
    if (!sandbox_available(&failure)) {
      // failure says why
    } else if ((base = detail::new_base_dir()).empty()) {
      failure = detail::errno_text("mkdir in the private /tmp");
    } else {
      std::string image = base + "/probe.img";
      detail::Loop loop;
      if (!detail::write_file(image, std::string(65536, '\0'), 0600)) {
        failure = detail::errno_text("write " + image);
      } else if (detail::loop_attach(image, &loop, &failure)) {
        detail::loop_release(&loop);
        state = 1;
      }
      detail::remove_tree(base);
    }
  }
  if (state < 0 && why) {
    *why = failure;
  }
  return state > 0;
}

}  // namespace bed
