// Pieces of the bed shared between its sources.
#pragma once

#include "testbed.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace bed {
namespace detail {

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept { reset(o.fd); o.fd = -1; return *this; }
  ~Fd() { reset(); }
  void reset(int f = -1) { if (fd >= 0) ::close(fd); fd = f; }
  int release() { int f = fd; fd = -1; return f; }
  explicit operator bool() const { return fd >= 0; }
};

std::string errno_text(const std::string &what);  // "what: strerror(errno)"

// YOX_BED_REFUSE names a step ("unshare", "loop") that the bed then takes
// as refused: a machine without namespaces or loop devices, for the bed's
// own tests of how its cases fail there.
bool refused(const char *step);

// The case process's private mount namespace with its private /tmp; false
// (and why) when it cannot be had.
bool enter_private_namespace(std::string *why);
int host_mount_namespace();  // -1 when unknown
std::string new_base_dir();  // an empty directory for one Run
// The source and build trees as the host resolves them, the source first:
// every namespace of the bed shows them at these paths.
std::vector<std::string> trees();

// follow: the last component may be a symbolic link (only inside a chroot).
bool write_file(const std::string &path, const std::string &content, mode_t mode, bool follow = false);
bool write_all(int fd, const char *data, size_t size);  // false (errno set) when a write fails or writes nothing
bool read_file(const std::string &path, std::string *out);  // regular files only
// Opens a path of a root as a process chrooted there would (symbolic links
// resolved inside the root).
int open_in_root(const std::string &root, const std::string &path, int flags);
bool read_fd(int fd, std::string *out);  // a regular file's whole content
bool mkdir_p(const std::string &path, mode_t mode);
void remove_tree(const std::string &path);  // never crosses into another mount

// Loop devices: attach an image, release everything attached for a Run.
struct Loop { int number = -1; dev_t rdev = 0; Fd fd; std::string image; };
bool loop_attach(const std::string &image, Loop *loop, std::string *why);
void loop_release(Loop *loop);
int reaper_fd();  // -1 before the first loop device

// Mount a block device's file system at dir (ro first when asked).
bool mount_device(const std::string &dev, const std::string &fstype, const std::string &dir,
                  bool readonly, std::string *why);

// Stand-ins: the scripts, written inside the root by the populating child,
// and the records they leave.
extern const char *const kStandinDir;  // inside the root
struct Script { std::string path, content; };
std::vector<Script> standin_scripts(const Device &dev);
bool is_standin(const std::string &name);
std::vector<Call> read_calls(const std::string &root);

// The environment of the sandboxed child.
std::vector<std::string> child_environment(const Device &dev);

}  // namespace detail

// What one Run holds on the host side; released in the destructor.
struct Resources {
  std::string base, root;
  std::vector<detail::Loop> loops;
  std::vector<std::pair<std::string, size_t>> devices;  // devpath -> index in loops
  std::vector<std::string> fstypes;                     // per loop
  bool root_mounted = false;
  // Set when a block device needs a file system this kernel lacks: the
  // run is skipped with this reason, not failed.
  std::string skip;
  Resources() = default;
  Resources(const Resources &) = delete;
  Resources &operator=(const Resources &) = delete;
  ~Resources();
};

namespace detail {
// Builds the root of dev under res (mounts, files, devices, stand-ins).
bool build_root(const Device &dev, Resources *res, std::string *why);
// The case's own touches (before_run), then read-only volumes turn so.
bool finish_root(const Device &dev, Resources *res, std::string *why);
}  // namespace detail

}  // namespace bed
