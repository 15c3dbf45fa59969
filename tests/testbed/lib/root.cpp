// Building a root: an overlay of the host's / with its writes in the case
// process's private /tmp, fresh tmpfs mounts where the device has its own
// state, and the device's files written from inside a chroot so that no
// symbolic link of the host's tree can lead a write out to the host.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>

namespace bed {

// Order matters: the root is detached first, with MNT_DETACH so a busy mount does not stop it, so
// remove_tree afterwards walks plain directories under base instead of the overlay and its mounts;
// loops are released before their images under base/img are removed.
Resources::~Resources()
{
  if (root_mounted) {
    umount2(root.c_str(), MNT_DETACH);  // the whole tree below it too
  }
  for (auto &l : loops) {
    detail::loop_release(&l);
  }
  if (!base.empty()) {
    detail::remove_tree(base);
  }
}

namespace detail {

namespace {

// Written to /etc.defaults/VERSION, with kDefaultInfo as /etc.defaults/yarvinfo.conf, by populate.
constexpr const char *kDefaultVersion =
    "majorversion=\"6\"\n"
    "minorversion=\"2\"\n"
    "buildphase=\"0\"\n"
    "productversion=\"6.2\"\n"
    "buildnumber=\"7300\"\n";
constexpr const char *kDefaultInfo = "unique=\"yox_arm_ds1\"\n";
// 100 MiB, the size of the /volume1 tmpfs that build_root adds when the case names no /volume1;
// 102400 KB is a whole number of 4 KB pages.
constexpr unsigned kDefaultVolumeKb = 100 * 1024;
// Host device nodes bind-mounted into the root's fresh /dev.
constexpr const char *kHostNodes[] = {"null", "zero", "full", "urandom", "random", "tty"};

std::string parent_of(const std::string &path)
{
  // Examples: "/a/b" gives "/a", "/a" gives "/" and a name without a slash gives "/".
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool mount_tmpfs(const std::string &dir, const std::string &opts, std::string *why)
{
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    *why = errno_text("mount tmpfs (" + opts + ") on " + dir);
    return false;
  }
  return true;
}

// Forks a helper that runs fn (which ends it with _exit) and collects what
// it writes on the descriptor it is given; true when it exits with 0.
bool run_helper(const std::function<void(int)> &fn, std::string *out, std::string *why)
{
  int p[2];
  // O_CLOEXEC keeps the pipe out of any program the child execs except where the child dup2s the
  // write end, so the parent's read ends once the child and what it started have closed their
  // copies.
  if (pipe2(p, O_CLOEXEC) != 0) {
    *why = errno_text("pipe");
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = errno_text("fork");
    close(p[0]);
    close(p[1]);
    return false;
  }
  if (pid == 0) {
    close(p[0]);
    fn(p[1]);
    _exit(0);
  }
  // The parent must close its own write end, or read would never see end of file.
  close(p[1]);
  char buf[1024];
  ssize_t n;
  // All output is read before waitpid, so a child that writes more than the pipe holds is not left
  // blocked while the parent waits for it.
  while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    }
  }
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or exiting non-zero gives false; only pipe and fork failures set
  // why here, so the caller fills it otherwise.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a host tool from the case process (mkfs on an image file).
bool run_tool(const std::vector<std::string> &argv, std::string *why)
{
  std::string out;
  bool ok = run_helper(
      [&argv](int fd) {
        // Standard input comes from /dev/null so a tool cannot wait for input; stdout and stderr
        // both go to the pipe and end up in the error message.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args;
        for (const auto &a : argv) {
          args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Exit code 127 ends the child when execvp fails, e.g. when the tool is not on PATH.
        _exit(127);
      },
      &out, why);
  // why is still empty only when the helper ran, so the message becomes the tool's name and
  // everything it printed.
  if (!ok && why->empty()) {
    *why = argv[0] + " failed: " + out;
  }
  return ok;
}

// The bytes of a device or image that an earlier run left, into a new
// image. A block device's cache is written out and dropped first, so that
// its reader sees what the file system wrote.
bool copy_image(const std::string &from, const std::string &image, std::string *why)
{
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // The one "open" message covers a failed open, fstat, fsync or BLKFLSBUF; a regular file skips
  // the flush.
  if (!in || fstat(in.fd, &st) != 0 ||
      (S_ISBLK(st.st_mode) && (fsync(in.fd) != 0 || ioctl(in.fd, BLKFLSBUF, 0) != 0))) {
    *why = errno_text("open " + from);
    return false;
  }
  // O_EXCL refuses an existing file, so an image path already used in base/img fails instead of
  // being overwritten.
  Fd out(open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) {
    *why = errno_text("create " + image);
    return false;
  }
  // Copies in 1 MiB reads until read returns 0 at the end of the source, retrying reads cut short
  // by a signal.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *why = errno_text("read " + from);
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!write_all(out.fd, buf.data(), static_cast<size_t>(n))) {
      *why = errno_text("write " + image);
      return false;
    }
  }
}

bool make_block_device(const Device::Block &b, Resources *res, std::string *why)
{
  // "ext2-nofiletype": ext2 whose directory entries carry no file type.
  static const std::vector<std::string> kExt = {"ext2", "ext3", "ext4", "ext2-nofiletype"};
  bool ext = std::find(kExt.begin(), kExt.end(), b.fstype) != kExt.end();
  // An empty fstype passes this check; such an image gets no mkfs.
  if (b.fstype != "" && !ext && b.fstype != "vfat") {
    *why = "block device " + b.devpath + ": unknown file system \"" + b.fstype + "\" (or not declared)";
    return false;
  }
  // ext2-nofiletype is formatted and mounted as ext2; only the mkfs option differs.
  std::string mount_type = b.fstype == "ext2-nofiletype" ? "ext2" : b.fstype;
  // The one file system a kernel may lack; the case cannot run without it,
  // however it came to choose it.
  std::string no_fs;
  if (b.fstype == "vfat" && !filesystem_available("vfat", &no_fs)) {
    res->skip = "no vfat: " + no_fs + " for " + b.devpath;
    *why = res->skip;
    return false;
  }
  // The image is named after the node's last path component, so "/dev/sdb1" becomes
  // base/img/sdb1.img; direct attaches from itself, so writes reach that file.
  std::string name = b.devpath.substr(b.devpath.rfind('/') + 1);
  std::string image = b.direct ? b.from : res->base + "/img/" + name + ".img";
  if (!b.from.empty()) {
    if (!b.direct && !copy_image(b.from, image, why)) {
      return false;
    }
  } else {
    // A fresh image is a sparse file of size_kb KB; the cast comes before the multiply so the
    // product is computed in off_t.
    Fd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ftruncate(fd.fd, static_cast<off_t>(b.size_kb) * 1024) != 0) {
      *why = errno_text("create " + image);
      return false;
    }
  }
  // Only a fresh image is formatted; one given by from keeps its file system and contents.
  if (ext && b.from.empty()) {
    // 1 KB blocks and no reserved blocks (-m 0); -F lets mkfs work on a regular file and -q keeps
    // it quiet.
    std::vector<std::string> mkfs = {"mkfs." + mount_type, "-q", "-F", "-b", "1024", "-m", "0"};
    if (b.fstype == "ext2-nofiletype") {
      mkfs.insert(mkfs.end(), {"-O", "^filetype"});
    }
    mkfs.push_back(image);
    if (!run_tool(mkfs, why)) {
      return false;
    }
  }
  if (b.fstype == "vfat" && b.from.empty() && !run_tool({"mkfs.vfat", image}, why)) {
    return false;
  }
  Loop loop;
  if (!loop_attach(image, &loop, why)) {
    return false;
  }
  std::string host_node = "/dev/loop" + std::to_string(loop.number);
  dev_t rdev = loop.rdev;
  // The loop goes into res before anything else can fail, so ~Resources releases it; devices pairs
  // the node's path with that loop's index, and fstypes grows in step with loops.
  res->loops.push_back(std::move(loop));
  res->devices.emplace_back(b.devpath, res->loops.size() - 1);
  res->fstypes.push_back(mount_type);
  std::string node = res->root + b.devpath;
  // The node in the root is a block device with the loop's device number, so the root's path
  // reaches the same image.
  if (!mkdir_p(res->root + parent_of(b.devpath), 0755) || mknod(node.c_str(), S_IFBLK | 0660, rdev) != 0) {
    *why = errno_text("mknod " + b.devpath);
    return false;
  }
  if (b.files.empty()) {
    return true;
  }
  std::string mnt = res->base + "/mnt";
  // mnt lies in base, outside the root; mkdir's result is ignored since an earlier block device
  // may have made it.
  mkdir(mnt.c_str(), 0755);
  // The case's files go in through the host's loop node, from outside the chroot.
  if (!mount_device(host_node, mount_type, mnt, false, why)) {
    return false;
  }
  bool ok = true;
  for (const auto &f : b.files) {
    std::string path = mnt + f.path;
    if (!mkdir_p(parent_of(path), 0755) || !write_file(path, f.content, f.mode)) {
      *why = errno_text("write " + f.path + " on " + b.devpath);
      ok = false;
      break;
    }
  }
  // Unmounted after success and after a failed write alike, so the device is free for the case.
  umount2(mnt.c_str(), 0);
  return ok;
}

// Inside the chroot: the case's users appended to /etc/passwd and
// /etc/group (the overlay's copies).
bool add_users(const Device &dev, std::string *why)
{
  // Without users neither file is read or written.
  if (dev.users.empty()) {
    return true;
  }
  std::string passwd, group;
  if (!read_file("/etc/passwd", &passwd) || !read_file("/etc/group", &group)) {
    *why = errno_text("read /etc/passwd, /etc/group");
    return false;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits group into lines without their newlines; a last line lacking a newline is still taken.
  while (start < group.size()) {
    size_t end = group.find('\n', start);
    lines.push_back(group.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? group.size() : end + 1;
  }
  // Finds the line whose third field, the gid, matches: "wheel:x:10:" has colons at 5, 7 and 10,
  // so the field is "10"; lines with fewer than three colons never match.
  auto find_group = [&lines](gid_t gid) -> std::string * {
    for (auto &l : lines) {
      size_t a = l.find(':'), b = a == std::string::npos ? a : l.find(':', a + 1);
      size_t c = b == std::string::npos ? b : l.find(':', b + 1);
      if (c != std::string::npos && l.substr(b + 1, c - b - 1) == std::to_string(gid)) {
        return &l;
      }
    }
    return nullptr;
  };
  for (const auto &u : dev.users) {
    // A passwd without a final newline gets one so the new entry starts on its own line.
    if (!passwd.empty() && passwd.back() != '\n') {
      passwd += '\n';
    }
    // Each user gets password field x, home / and shell /bin/sh.
    passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + ":" + u.gecos + ":/:/bin/sh\n";
    if (find_group(u.gid) == nullptr) {
      // A missing primary group is made under the user's own name with no members.
      lines.push_back(u.name + ":x:" + std::to_string(u.gid) + ":");
    }
    for (gid_t g : u.groups) {
      if (find_group(g) == nullptr) {
        // A missing supplementary group is named "g" plus its gid, e.g. "g100".
        lines.push_back("g" + std::to_string(g) + ":x:" + std::to_string(g) + ":");
      }
      // The line is looked up after any push_back, so the pointer cannot be one that the vector's
      // growth has moved; the user joins with a comma unless the member list is still empty.
      std::string *l = find_group(g);
      *l += (l->back() == ':' ? "" : ",") + u.name;
    }
  }
  // group is rebuilt from lines, with a newline after each.
  group.clear();
  for (const auto &l : lines) {
    group += l + "\n";
  }
  if (!write_file("/etc/passwd", passwd, 0644) || !write_file("/etc/group", group, 0644)) {
    *why = errno_text("write /etc/passwd, /etc/group");
    return false;
  }
  return true;
}

// Inside the chroot: the device's files.
bool populate(const Device &dev, std::string *why)
{
  auto fail = [why](const std::string &what) {
    *why = errno_text(what);
    return false;
  };
  // These run after chroot, so each path lies in the root; /var and /run are the fresh tmpfs
  // mounts, which start empty.
  const char *dirs[] = {"/var/log", "/var/tmp", "/run/lock", "/etc.defaults", "/initrd", "/tmpRoot",
                        "/usr/yarv/etc/rc.d", kStandinDir};
  for (const char *d : dirs) {
    if (!mkdir_p(d, 0755)) {
      return fail(std::string("mkdir ") + d);
    }
  }
  // The chmod after mkdir_p gives /var/tmp its sticky world-writable mode whatever mode mkdir_p
  // used.
  chmod("/var/tmp", 01777);
  // /var is an empty tmpfs, so neither link exists yet; symlink fails on an existing path.
  if (::symlink("../run", "/var/run") != 0 || ::symlink("../run/lock", "/var/lock") != 0) {
    return fail("symlink in /var");
  }
  if (!write_file("/etc.defaults/VERSION", kDefaultVersion, 0644) ||
      !write_file("/etc.defaults/yarvinfo.conf", kDefaultInfo, 0644)) {
    return fail("write /etc.defaults");
  }
  // The real tools go aside before their stand-ins take their places; a
  // root without merged-/usr keeps some of them in /bin only.
  for (const char *tool : {"cksum", "mount", "umount"}) {
    std::string real;
    std::string from = std::string("/usr/bin/") + tool;
    // Tries /usr/bin first; when that read fails, from moves to /bin and the next condition reads
    // it there; a tool found in neither fails the build.
    if (!read_file(from, &real)) {
      from = std::string("/bin/") + tool;
    }
    std::string keep = std::string(kStandinDir) + "/" + tool + ".real";
    if ((real.empty() && !read_file(from, &real)) || !write_file(keep, real, 0755)) {
      return fail("copy " + from);
    }
  }
  for (const auto &s : standin_scripts(dev)) {
    // Scripts inside kStandinDir are data with mode 0644; any other path is a program that takes a
    // tool's place, with mode 0755.
    bool program = s.path.compare(0, strlen(kStandinDir), kStandinDir) != 0;
    if (!mkdir_p(parent_of(s.path), 0755)) {
      return fail("mkdir for " + s.path);
    }
    // unlink removes what already lies at the path, such as a symbolic link in the overlay, so
    // write_file makes a new file rather than writing through what was there.
    unlink(s.path.c_str());
    if (!write_file(s.path, s.content, program ? 0755 : 0644)) {
      return fail("write " + s.path);
    }
  }
  // Steps apply in the case's order, so a later step on the same path wins, e.g. a Remove after a
  // File deletes it.
  for (const auto &st : dev.steps) {
    const std::string &p = st.path;
    switch (st.op) {
    case Device::Op::File:
      if (!mkdir_p(parent_of(p), 0755) || !write_file(p, st.content, st.mode, true)) {
        return fail("write " + p);
      }
      break;
    case Device::Op::Dir:
      // The mode is set after mkdir_p so a directory that already existed gets it too.
      if (!mkdir_p(p, 0755) || chmod(p.c_str(), st.mode) != 0) {
        return fail("mkdir " + p);
      }
      break;
    case Device::Op::Symlink:
      if (!mkdir_p(parent_of(p), 0755)) {
        return fail("mkdir for " + p);
      }
      // A path that already holds a file or link is unlinked first, since symlink does not replace
      // one.
      unlink(p.c_str());
      if (::symlink(st.content.c_str(), p.c_str()) != 0) {
        return fail("symlink " + p);
      }
      break;
    case Device::Op::Remove:
      remove_tree(p);
      break;
    }
  }
  // Users come last, so a File step that replaced /etc/passwd or /etc/group is extended, not
  // overwritten.
  return add_users(dev, why);
}

bool populate_in_chroot(const Device &dev, const std::string &root, std::string *why)
{
  std::string msg;
  bool ok = run_helper(
      [&](int fd) {
        std::string failure;
        // After chroot, absolute symbolic links resolve inside the root, so populate's writes
        // cannot follow one into the host's tree.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
          failure = errno_text("chroot " + root);
        } else if (!populate(dev, &failure)) {
          failure = "root: " + failure;
        }
        // The failure text goes back through the pipe and exit code 1 marks it; on success fn
        // returns and run_helper's _exit(0) ends the child.
        if (!failure.empty()) {
          (void)!::write(fd, failure.data(), failure.size());
          _exit(1);
        }
      },
      &msg, why);
  // Without any text from the child, a fixed message stands in so why is never empty on failure.
  if (!ok && why->empty()) {
    *why = msg.empty() ? "populating the root failed" : msg;
  }
  return ok;
}

bool removed(const Device &dev, const std::string &path)
{
  for (const auto &st : dev.steps) {
    if (st.op == Device::Op::Remove && st.path == path) {
      return true;
    }
  }
  return false;
}

bool under(const std::string &path, const std::string &dir)
{
  // Matches dir as a whole leading part: "/home/a" and "/home" are under "/home", while "/homes"
  // is not.
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The source and build trees at their own paths inside the root: the
// overlay shows only the host's root file system, and the root's private
// directories hide whatever lies below them on the host.
bool bind_trees(const std::string &root, const std::vector<std::string> &private_dirs, std::string *why)
{
  struct stat host_root, st;
  if (stat("/", &host_root) != 0) {
    *why = errno_text("stat /");
    return false;
  }
  for (const auto &tree : trees()) {
    // A tree is bound when it lies on another file system than the host's /, which the overlay
    // does not show, or under a private dir, whose mount in the root hides it; a tree that stat
    // cannot find also counts, and then fails at the bind.
    bool hidden = stat(tree.c_str(), &st) != 0 || st.st_dev != host_root.st_dev;
    for (const auto &d : private_dirs) {
      hidden = hidden || under(tree, d);
    }
    if (!hidden) {
      continue;
    }
    std::string target = root + tree;
    // Read-only: unlike the overlay, a bind would let writes reach the host.
    if (!mkdir_p(target, 0755) || mount(tree.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      *why = errno_text("bind " + tree + " into the root");
      return false;
    }
  }
  return true;
}

}  // namespace

bool build_root(const Device &dev, Resources *res, std::string *why)
{
  if (!sandbox_available(why)) {
    return false;
  }
  for (const auto &f : dev.failures) {
    if (!is_standin(f.name)) {
      *why = "no stand-in is called \"" + f.name + "\"";
      return false;
    }
  }
  res->base = new_base_dir();
  if (res->base.empty()) {
    *why = errno_text("mkdir in the private /tmp");
    return false;
  }
  const std::string &base = res->base;
  res->root = base + "/root";
  const std::string &root = res->root;
  for (const char *d : {"/upper", "/work", "/root", "/img"}) {
    if (mkdir((base + d).c_str(), 0755) != 0) {
      *why = errno_text("mkdir " + base + d);
      return false;
    }
  }
  // The overlay reads from the host's / and puts every write into base/upper, with base/work as
  // overlayfs's scratch area.
  std::string opts = "lowerdir=/,upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0) {
    *why = errno_text("mount an overlay of / on " + root);
    return false;
  }
  // Set at once, so that whatever fails later, ~Resources detaches the root and everything mounted
  // below it.
  res->root_mounted = true;
  // Fresh tmpfs mounts hide the host's /tmp, /run, /var and /dev; /tmp is sticky and
  // world-writable.
  if (!mount_tmpfs(root + "/tmp", "mode=1777", why) || !mount_tmpfs(root + "/run", "mode=0755", why) ||
      !mount_tmpfs(root + "/var", "mode=0755", why) || !mount_tmpfs(root + "/dev", "mode=0755", why)) {
    return false;
  }
  for (const char *n : kHostNodes) {
    std::string host = std::string("/dev/") + n, mine = root + "/dev/" + n;
    // A bind mount needs an existing target, so an empty file is made at each node's place first.
    if (!write_file(mine, "", 0666) || mount(host.c_str(), mine.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = errno_text("bind " + host);
      return false;
    }
  }
  const std::pair<const char *, const char *> dev_links[] = {
      {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
      {"stderr", "/proc/self/fd/2"}};
  for (const auto &l : dev_links) {
    if (::symlink(l.second, (root + "/dev/" + l.first).c_str()) != 0) {
      *why = errno_text(std::string("symlink /dev/") + l.first);
      return false;
    }
  }
  // The chmod after mkdir gives /dev/shm its sticky world-writable mode whatever the umask
  // removed.
  mkdir((root + "/dev/shm").c_str(), 01777);
  chmod((root + "/dev/shm").c_str(), 01777);

  std::string kernel = root + "/proc/sys/kernel";
  // A fresh proc is mounted without setuid, device or exec rights; /proc/sys/kernel is then
  // covered by a tmpfs so the device's switches there are plain files the case controls.
  if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    *why = errno_text("mount proc");
    return false;
  }
  if (!mount_tmpfs(kernel, "mode=0755", why)) {
    return false;
  }
  // yarv_dyn_module holds the case's value, and yarv_install_flag is a FIFO, so opening it blocks
  // until the other end is opened too.
  if (!write_file(kernel + "/yarv_dyn_module", dev.dyn_module_value, 0644) ||
      mkfifo((kernel + "/yarv_install_flag").c_str(), 0644) != 0) {
    *why = errno_text("the switches in /proc/sys/kernel");
    return false;
  }

  std::vector<Device::Volume> volumes = dev.volumes;
  bool has_volume1 = false;
  for (const auto &v : volumes) {
    has_volume1 = has_volume1 || v.mountpoint == "/volume1";
  }
  for (const auto &v : dev.volumes_at) {
    has_volume1 = has_volume1 || v.mountpoint == "/volume1";
  }
  // Unless some volume is mounted at /volume1 or a Remove step names it, a 102400 KB /volume1 goes
  // first.
  if (!has_volume1 && !removed(dev, "/volume1")) {
    volumes.insert(volumes.begin(), {"/volume1", kDefaultVolumeKb, false});
  }
  for (const auto &v : volumes) {
    // tmpfs counts whole pages and takes 0 for no limit: such a size would
    // not be the one the case asked for.
    long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    // With 4 KB pages, 102400 KB passes, while 1002 KB fails since 1002 % 4 = 2; zero is refused
    // because tmpfs reads it as no limit.
    if (v.size_kb == 0 || page_kb <= 0 || v.size_kb % static_cast<unsigned>(page_kb) != 0) {
      *why = "volume " + v.mountpoint + ": " + std::to_string(v.size_kb) + " KB is not a whole number of " +
             std::to_string(page_kb) + " KB pages";
      return false;
    }
    std::string dir = root + v.mountpoint;
    // A mkdir_p failure leaves why empty while mount_tmpfs sets it, so the errno text is added
    // only in the first case.
    if (!mkdir_p(dir, 0755) || !mount_tmpfs(dir, "size=" + std::to_string(v.size_kb) + "k,mode=0755", why)) {
      if (why->empty()) {
        *why = errno_text("mkdir " + v.mountpoint);
      }
      return false;
    }
  }
  for (size_t n = 0; n < dev.volumes_at.size(); ++n) {
    const Device::VolumeAt &v = dev.volumes_at[n];
    // Without copy the loop attaches v.from itself, so the case's writes go to that file; with
    // copy the n-th entry gets base/img/volume<n>.img.
    std::string image = v.from;
    if (v.copy) {
      image = res->base + "/img/volume" + std::to_string(n) + ".img";
      if (!copy_image(v.from, image, why)) {
        return false;
      }
    }
    Loop loop;
    if (!loop_attach(image, &loop, why)) {
      return false;
    }
    const std::string node = "/dev/loop" + std::to_string(loop.number);
    // Recorded before the mount so the destructor releases it even if mounting fails; fstypes
    // grows in step with loops.
    res->loops.push_back(std::move(loop));
    res->fstypes.push_back(v.fstype);
    if (!mkdir_p(root + v.mountpoint, 0755) || !mount_device(node, v.fstype, root + v.mountpoint, false, why)) {
      if (why->empty()) {
        *why = errno_text("mkdir " + v.mountpoint);
      }
      return false;
    }
  }
  // Anything mounted in the root hides the host's files below it, so a tree under one of these
  // must be bound to be seen.
  std::vector<std::string> private_dirs = {"/tmp", "/run", "/var", "/dev", "/proc"};
  for (const auto &v : volumes) {
    private_dirs.push_back(v.mountpoint);
  }
  for (const auto &v : dev.volumes_at) {
    private_dirs.push_back(v.mountpoint);
  }
  // Binds come after the volumes are mounted, so a tree under a volume is bound on top of it
  // instead of being hidden by it.
  if (!bind_trees(root, private_dirs, why)) {
    return false;
  }
  // Block device nodes go into the root's fresh /dev, mounted above.
  for (const auto &b : dev.blocks) {
    if (!make_block_device(b, res, why)) {
      return false;
    }
  }
  // Populating comes last so its writes land in the mounts made above.
  if (!populate_in_chroot(dev, root, why)) {
    return false;
  }
  return true;
}

bool finish_root(const Device &dev, Resources *res, std::string *why)
{
  // dev.before callbacks get the root's host-side path, after build_root and before the read-only
  // remounts.
  for (const auto &fn : dev.before) {
    fn(res->root);
  }
  // Read-only volumes turn so only now: the case may fill them first.
  for (const auto &v : dev.volumes) {
    // Only volumes from dev.volumes turn read-only; the added /volume1 and the volumes_at mounts
    // keep their mode.
    if (v.readonly &&
        mount(nullptr, (res->root + v.mountpoint).c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      *why = errno_text("remount " + v.mountpoint + " read-only");
      return false;
    }
  }
  return true;
}

}  // namespace detail
}  // namespace bed
