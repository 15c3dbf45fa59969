// yox_event_cut [-l log] [-m file] [-p prefix]... [-t path]... [-c key -n nth]
//               -- program [argument...]
//
// Runs the program inside a device of the bed with every process that it
// starts traced (a seccomp filter hands the calls that change files to
// ptrace; every other call runs untouched), and lists the changes made
// under the prefixes: writes, creations, truncations, renames, removals,
// directories made and removed, links, mounts and unmounts; and every
// sync, fsync and fdatasync. A write to a -t path is listed with its text
// (the progress records). Calls that change nothing (removing a missing
// file, opening an existing one without truncating it) are left out.
//
// The power cut: with -c, as the nth event of that key ("kind path", or
// "text path text") starts, every process of the run is killed before the
// call takes effect; storage keeps what the calls before it wrote. A run
// whose first process dies of SIGKILL (the simulated flash's own cut) takes
// the others with it the same way.
//
// Each event is one line: number, size of the -m file at that moment (the
// simulator's request log, to order both), pid, program, kind, path,
// second path (rename, link, mount source; the text of a -t write), bytes.
// The last line is "end <status>" or "cut <number>". The exit status is
// the program's, or 137 after a cut.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The calls that are handed to the tracer.
const std::vector<long> &traced_calls()
{
  static const std::vector<long> calls = {
      SYS_write,       SYS_pwrite64,   SYS_writev,     SYS_pwritev,  SYS_pwritev2,  SYS_copy_file_range,
      SYS_splice,      SYS_fallocate,  SYS_ftruncate,  SYS_truncate, SYS_openat,    SYS_renameat,
      SYS_renameat2,   SYS_unlinkat,   SYS_mkdirat,    SYS_linkat,   SYS_symlinkat, SYS_mount,
      SYS_umount2,     SYS_sync,       SYS_syncfs,     SYS_fsync,    SYS_fdatasync, SYS_sendfile,
#ifdef SYS_open
      SYS_open,        SYS_creat,      SYS_rename,     SYS_unlink,   SYS_rmdir,     SYS_mkdir,
      SYS_link,        SYS_symlink,
#endif
#ifdef SYS_openat2
      SYS_openat2,
#endif
#ifdef SYS_ftruncate64
      SYS_ftruncate64, SYS_truncate64, SYS_sendfile64,
#endif
  };
  return calls;
}

bool install_filter()
{
  const std::vector<long> &calls = traced_calls();
  const auto n = static_cast<unsigned char>(calls.size());
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, static_cast<unsigned char>(n + 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  for (unsigned char i = 0; i < n; ++i) {
    prog.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]), static_cast<unsigned char>(n - i), 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

std::string link_of(const std::string &link)
{
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string fd_path(pid_t pid, long fd)
{
  return link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// Bytes of the tracee's memory, up to a NUL (text) or n.
std::string peek(pid_t pid, unsigned long addr, size_t n, bool text)
{
  std::string out;
  while (out.size() < n) {
    char buf[256];
    size_t want = std::min(sizeof buf, n - out.size());
    want = std::min<size_t>(want, 4096 - (addr % 4096));
    iovec local = {buf, want}, remote = {reinterpret_cast<void *>(addr), want};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) {
      break;
    }
    std::string part(buf, static_cast<size_t>(got));
    size_t nul = text ? part.find('\0') : std::string::npos;
    if (nul != std::string::npos) {
      out += part.substr(0, nul);
      break;
    }
    out += part;
    addr += static_cast<unsigned long>(got);
  }
  return out;
}

// "." and ".." taken out, lexically.
std::string normal(const std::string &path)
{
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto &p : parts) {
    out += "/" + p;
  }
  return out.empty() ? "/" : out;
}

// A path argument as an absolute path of the shared root.
std::string path_at(pid_t pid, long dirfd, unsigned long addr)
{
  std::string p = peek(pid, addr, 4096, true);
  if (!p.empty() && p[0] == '/') {
    return normal(p);
  }
  std::string base =
      static_cast<int>(dirfd) == AT_FDCWD ? link_of("/proc/" + std::to_string(pid) + "/cwd") : fd_path(pid, dirfd);
  return normal(base + "/" + p);
}

bool exists(const std::string &path, struct stat *st = nullptr)
{
  struct stat s;
  if (lstat(path.c_str(), &s) != 0) {
    return false;
  }
  if (st) {
    *st = s;
  }
  return true;
}

struct Event {
  std::string kind, path, path2;
  unsigned long long bytes = 0;
};

// What the call is about to change, or false when it changes nothing.
bool classify(pid_t pid, long nr, const uint64_t *a, Event *e)
{
  auto fd = [](uint64_t v) { return static_cast<long>(static_cast<int>(v)); };
  auto opened = [&](long dirfd, unsigned long addr, uint64_t flags) {
    if ((flags & O_ACCMODE) == O_RDONLY || !(flags & (O_CREAT | O_TRUNC))) {
      return false;
    }
    e->path = path_at(pid, dirfd, addr);
    struct stat st;
    if (!exists(e->path, &st)) {
      e->kind = "create";
      return (flags & O_CREAT) != 0;
    }
    e->kind = "truncate";
    return (flags & O_TRUNC) && S_ISREG(st.st_mode) && st.st_size > 0;
  };
  auto removed = [&](long dirfd, unsigned long addr, bool dir) {
    e->kind = dir ? "rmdir" : "unlink";
    e->path = path_at(pid, dirfd, addr);
    return exists(e->path);
  };
  auto made = [&](const char *kind, long dirfd, unsigned long addr) {
    e->kind = kind;
    e->path = path_at(pid, dirfd, addr);
    return !exists(e->path);
  };
  switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fallocate:
      e->kind = "write";
      e->path = fd_path(pid, fd(a[0]));
      e->bytes = nr == SYS_write || nr == SYS_pwrite64 ? a[2] : 0;
      if (nr == SYS_write) {
        e->path2 = peek(pid, static_cast<unsigned long>(a[1]), std::min<uint64_t>(a[2], 64), false);
      }
      return true;
    case SYS_sendfile:
#ifdef SYS_sendfile64
    case SYS_sendfile64:
#endif
      e->kind = "write";
      e->path = fd_path(pid, fd(a[0]));
      e->bytes = a[3];
      return true;
    case SYS_copy_file_range:
    case SYS_splice:
      e->kind = "write";
      e->path = fd_path(pid, fd(a[2]));
      e->bytes = a[4];
      return true;
    case SYS_ftruncate:
#ifdef SYS_ftruncate64
    case SYS_ftruncate64:
#endif
      e->kind = "truncate";
      e->path = fd_path(pid, fd(a[0]));
      return true;
    case SYS_truncate:
#ifdef SYS_truncate64
    case SYS_truncate64:
#endif
      e->kind = "truncate";
      e->path = path_at(pid, AT_FDCWD, static_cast<unsigned long>(a[0]));
      return true;
    case SYS_openat:
      return opened(fd(a[0]), static_cast<unsigned long>(a[1]), a[2]);
#ifdef SYS_openat2
    case SYS_openat2: {
      std::string how = peek(pid, static_cast<unsigned long>(a[2]), sizeof(unsigned long long), false);
      uint64_t flags = 0;
      memcpy(&flags, how.data(), std::min(how.size(), sizeof flags));
      return opened(fd(a[0]), static_cast<unsigned long>(a[1]), flags);
    }
#endif
    case SYS_renameat:
    case SYS_renameat2:
      e->kind = "rename";
      e->path = path_at(pid, fd(a[0]), static_cast<unsigned long>(a[1]));
      e->path2 = path_at(pid, fd(a[2]), static_cast<unsigned long>(a[3]));
      return true;
    case SYS_unlinkat:
      return removed(fd(a[0]), static_cast<unsigned long>(a[1]), (a[2] & AT_REMOVEDIR) != 0);
    case SYS_mkdirat:
      return made("mkdir", fd(a[0]), static_cast<unsigned long>(a[1]));
    case SYS_linkat:
      return made("link", fd(a[2]), static_cast<unsigned long>(a[3]));
    case SYS_symlinkat:
      return made("link", fd(a[1]), static_cast<unsigned long>(a[2]));
#ifdef SYS_open
    case SYS_open:
      return opened(AT_FDCWD, static_cast<unsigned long>(a[0]), a[1]);
    case SYS_creat:
      return opened(AT_FDCWD, static_cast<unsigned long>(a[0]), O_CREAT | O_WRONLY | O_TRUNC);
    case SYS_rename:
      e->kind = "rename";
      e->path = path_at(pid, AT_FDCWD, static_cast<unsigned long>(a[0]));
      e->path2 = path_at(pid, AT_FDCWD, static_cast<unsigned long>(a[1]));
      return true;
    case SYS_unlink:
      return removed(AT_FDCWD, static_cast<unsigned long>(a[0]), false);
    case SYS_rmdir:
      return removed(AT_FDCWD, static_cast<unsigned long>(a[0]), true);
    case SYS_mkdir:
      return made("mkdir", AT_FDCWD, static_cast<unsigned long>(a[0]));
    case SYS_link:
      return made("link", AT_FDCWD, static_cast<unsigned long>(a[1]));
    case SYS_symlink:
      return made("link", AT_FDCWD, static_cast<unsigned long>(a[1]));
#endif
    case SYS_mount:
      e->kind = "mount";
      e->path = path_at(pid, AT_FDCWD, static_cast<unsigned long>(a[1]));
      e->path2 = peek(pid, static_cast<unsigned long>(a[0]), 4096, true);
      return true;
    case SYS_umount2:
      e->kind = "umount";
      e->path = path_at(pid, AT_FDCWD, static_cast<unsigned long>(a[0]));
      return true;
    case SYS_sync:
      e->kind = "sync";
      e->path = "/";
      return true;
    case SYS_syncfs:
      e->kind = "sync";
      e->path = fd_path(pid, fd(a[0]));
      return true;
    case SYS_fsync:
    case SYS_fdatasync:
      e->kind = "fsync";
      e->path = fd_path(pid, fd(a[0]));
      return true;
    default:
      return false;
  }
}

bool under(const std::string &path, const std::vector<std::string> &prefixes)
{
  for (const auto &p : prefixes) {
    if (path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::string clean(std::string s)
{
  for (char &c : s) {
    if (c == '\t' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == ':')) {
    s.pop_back();
  }
  return s;
}

struct Options {
  std::string log = "/run/event_cut.log", counted;
  std::vector<std::string> prefixes, texts;
  std::string cut_key;
  unsigned long long cut_nth = 0;
  std::vector<char *> argv;
};

bool parse(int argc, char **argv, Options *o)
{
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) {
      return false;
    }
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "-l") {
      o->log = val;
    } else if (opt == "-m") {
      o->counted = val;
    } else if (opt == "-p") {
      o->prefixes.push_back(val);
    } else if (opt == "-t") {
      o->texts.push_back(val);
    } else if (opt == "-c") {
      o->cut_key = val;
    } else if (opt == "-n") {
      o->cut_nth = strtoull(val.c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  for (++i; i < argc; ++i) {
    o->argv.push_back(argv[i]);
  }
  o->argv.push_back(nullptr);
  return o->argv.size() > 1;
}

}  // namespace

int main(int argc, char **argv)
{
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: yox_event_cut [-l log] [-m file] [-p prefix]... [-t path]... [-c key -n nth] -- "
            "program [argument...]\n");
    return 2;
  }
  FILE *log = fopen(o.log.c_str(), "we");
  if (!log) {
    perror(o.log.c_str());
    return 2;
  }
  setvbuf(log, nullptr, _IOLBF, 0);

  pid_t first = fork();
  if (first < 0) {
    perror("fork");
    return 2;
  }
  if (first == 0) {
    // Its own group: the simulated flash's cut kills the group, not us.
    setpgid(0, 0);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0 || !install_filter()) {
      perror("yox_event_cut: trace");
      _exit(127);
    }
    // LeakSanitizer stops itself under ptrace and fails the program at its
    // exit: a sanitized run leaves its leak check to the untraced cases.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execvp(o.argv[0], o.argv.data());
    perror(o.argv[0]);
    _exit(127);
  }
  int status = 0;
  if (waitpid(first, &status, 0) != first || !WIFSTOPPED(status)) {
    fprintf(stderr, "yox_event_cut: the program did not stop for the tracer\n");
    return 2;
  }
  const long opts = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                    PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, first, nullptr, reinterpret_cast<void *>(opts)) != 0) {
    perror("yox_event_cut: PTRACE_SETOPTIONS");
    kill(first, SIGKILL);
    return 2;
  }
  ptrace(PTRACE_CONT, first, nullptr, nullptr);

  std::set<pid_t> live = {first}, started = {first};
  std::map<std::string, unsigned long long> counts;
  unsigned long long seq = 0;
  bool cut = false;
  bool down = false;  // the power went: by -c, or with the first process
  int result = 0;
  auto power_off = [&] {
    down = true;
    for (pid_t p : live) {
      kill(p, SIGKILL);
    }
  };
  while (!live.empty()) {
    pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live.erase(pid);
      if (pid == first) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
          power_off();
        }
      }
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    live.insert(pid);
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (down) {
      kill(pid, SIGKILL);  // also one that started as the power went
      continue;
    }
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) {
        live.insert(static_cast<pid_t>(child));
      }
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      continue;
    }
    if (event == PTRACE_EVENT_SECCOMP) {
      __ptrace_syscall_info info;
      memset(&info, 0, sizeof info);
      Event e;
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_SECCOMP &&
          classify(pid, static_cast<long>(info.seccomp.nr), info.seccomp.args, &e)) {
        const bool text = e.kind == "write" && under(e.path, o.texts);
        const bool syncs = e.kind == "sync" && e.path == "/";
        if (text || syncs || under(e.path, o.prefixes) ||
            (!e.path2.empty() && e.kind != "write" && e.kind != "mount" && under(e.path2, o.prefixes))) {
          if (text) {
            e.kind = "text";
          } else if (e.kind == "write") {
            e.path2.clear();
          }
          std::string key = e.kind + " " + e.path + (text ? " " + clean(e.path2) : "");
          const unsigned long long nth = ++counts[key];
          struct stat st;
          const long long at = !o.counted.empty() && stat(o.counted.c_str(), &st) == 0 ? st.st_size : 0;
          const std::string comm = clean(link_of("/proc/" + std::to_string(pid) + "/exe"));
          ++seq;
          if (!o.cut_key.empty() && key == o.cut_key && nth == o.cut_nth) {
            cut = true;
            power_off();
            fprintf(log, "cut %llu\t%s\t#%llu\n", seq, key.c_str(), nth);
            continue;
          }
          fprintf(log, "%llu\t%lld\t%d\t%s\t%s\t%s\t%s\t%llu\n", seq, at, pid, comm.substr(comm.rfind('/') + 1).c_str(),
                  e.kind.c_str(), clean(e.path).c_str(), clean(e.path2).c_str(), e.bytes);
        }
      }
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      continue;
    }
    if (event != 0) {  // exec and the like
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      continue;
    }
    // A new process's first stop, or a signal for the program.
    const bool fresh = sig == SIGSTOP && started.insert(pid).second;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(fresh ? 0 : sig)));
  }
  if (!cut) {
    fprintf(log, "end %d\n", result);
  }
  fclose(log);
  return cut ? 137 : result;
}
