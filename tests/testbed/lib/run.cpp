// Running code in the sandbox: the child's own namespaces and chroot, and
// the parent's capture of everything the device lets out (output, syslog,
// the install flag) while the child runs.
#include "internal.h"

#include <cctype>
#include <gtest/gtest.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>

#include <exception>
#include <iostream>
#include <sstream>

#ifndef YOX_TARGET_EMULATOR
// Without an emulator the string is empty, so emulator_words yields no words and command_for
// leaves every command as given.
#define YOX_TARGET_EMULATOR ""
#endif

namespace bed {

namespace {

using detail::Fd;

// The ELF machine this code is built for: programs of that machine need
// the build's emulator, when it has one.
#if defined(__arm__)
constexpr int kOwnMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr int kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr int kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kOwnMachine = EM_386;
#else
// On any other architecture no e_machine value, which is read as 0 to 65535, equals -1, so
// needs_emulator is always false.
constexpr int kOwnMachine = -1;
#endif

// Splits the emulator setting on whitespace, so a setting such as "emu -L /sys" yields {"emu",
// "-L", "/sys"}.
std::vector<std::string> emulator_words()
{
  std::vector<std::string> words;
  std::istringstream in(YOX_TARGET_EMULATOR);
  std::string w;
  while (in >> w) {
    words.push_back(w);
  }
  return words;
}

bool needs_emulator(const std::string &program)
{
  // A bare name is resolved through PATH by execvp in child_main.
  if (program.find('/') == std::string::npos) {
    return false;  // found through PATH: a host tool
  }
  // Only the first 20 bytes are needed: e_ident takes 16, e_type 2, and e_machine sits at offsets
  // 18 and 19. A file that cannot be opened, is shorter than that, or lacks the ELF magic runs
  // without the emulator.
  Fd fd(open(program.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char h[20];
  if (!fd || read(fd.fd, h, sizeof h) != static_cast<ssize_t>(sizeof h) || memcmp(h, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // e_machine is 16 bits in the file's own byte order. Bytes 0x3E 0x00 give 0x003E for a
  // little-endian file and 0x3E00 for a big-endian one.
  int machine = h[EI_DATA] == ELFDATA2MSB ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
  return machine == kOwnMachine;
}

}  // namespace

// An empty argv returns an empty command; otherwise the emulator words, when needed, come before
// argv[0].
std::vector<std::string> command_for(const std::vector<std::string> &argv)
{
  std::vector<std::string> words;
  if (!argv.empty() && needs_emulator(argv[0])) {
    words = emulator_words();
  }
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// Unset, non-numeric (atof gives 0) or values below 1 all give 1; "2.5" gives 2.5.
double time_scale()
{
  const char *scale = getenv("YOX_BED_TIME_SCALE");
  const double factor = scale ? atof(scale) : 1.0;
  return factor > 1.0 ? factor : 1.0;
}

namespace {

// A case's time limit, stretched on a slower machine: it bounds a hung
// case, not its speed.
double time_limit(const Device &dev) { return dev.timeout_s * time_scale(); }

// One kind letter and its text go out in a single write. The parent appends the whole pipe to one
// string, so a start report followed by an exec error reads "SE<text>".
void report(int fd, char kind, const std::string &text)
{
  std::string msg = kind + text;
  (void)!::write(fd, msg.data(), msg.size());
}

// The case goes on as the first process (pid 1) of a new PID namespace;
// this process only hands its end on to the parent.
void enter_pid_namespace(int rep)
{
  // A new PID namespace applies only to children created afterwards, hence the fork below.
  if (unshare(CLONE_NEWPID) != 0) {
    report(rep, 'F', detail::errno_text("unshare(CLONE_NEWPID)"));
    _exit(255);
  }
  pid_t first = fork();
  if (first < 0) {
    report(rep, 'F', detail::errno_text("fork into the PID namespace"));
    _exit(255);
  }
  if (first == 0) {
    // The first process dies with this intermediate one. It then returns into child_main to report
    // its start and run the case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
  // From here on only the namespace's first process writes reports.
  close(rep);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // Re-raising the same signal with its default action lets the parent's waitpid see the case as
  // killed by it, not as an exit code.
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
}

// The forked child: its namespaces, its root, then the body or the program.
[[noreturn]] void child_main(pid_t parent, const std::string &root, int devnull, int out, int err, int rep,
                             const std::vector<int> &bed_fds, const std::vector<std::string> &env, bool own_pids,
                             const std::function<int()> *body, const std::vector<std::string> *argv)
{
  // Becoming a group leader lets the parent kill the case and everything it started with
  // kill(-pid). The parent makes the same call, so the group exists whichever process runs first.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checking after the prctl covers a parent that died before the death signal was armed.
  if (getppid() != parent) {
    _exit(255);
  }
  // Standard input reads /dev/null; output and error go to the parent's pipes.
  dup2(devnull, 0);
  dup2(out, 1);
  dup2(err, 2);
  // The code under test sees none of the bed's descriptors, and a syslog
  // connection that the case process opened would lead to the host's log.
  for (int fd : bed_fds) {
    close(fd);
  }
  close(devnull);
  close(out);
  close(err);
  closelog();
  // Mounts made from now on, and the chroot, stay in the child's own namespace.
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
    report(rep, 'F', detail::errno_text("unshare(CLONE_NEWNS | CLONE_NEWIPC)"));
    _exit(255);
  }
  // Without recursive private propagation, mounts the code under test makes could propagate back
  // to the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report(rep, 'F', detail::errno_text("mount --make-rprivate /"));
    _exit(255);
  }
  if (chroot(root.c_str()) != 0) {
    report(rep, 'F', detail::errno_text("chroot " + root));
    _exit(255);
  }
  // chroot does not move the working directory, which would otherwise still point outside the
  // root.
  if (chdir("/") != 0) {
    report(rep, 'F', detail::errno_text("chdir /"));
    _exit(255);
  }
  static std::vector<std::string> keep;  // putenv keeps the pointers
  // The static copy outlives putenv's use of the strings until exec or _exit. Each entry must be
  // "KEY=VALUE".
  keep = env;
  clearenv();
  for (auto &kv : keep) {
    putenv(&kv[0]);
  }
  if (own_pids) {
    enter_pid_namespace(rep);
  }
  // 'S' marks the end of set-up. The parent restarts the deadline on it and treats the run as
  // started only when it is present.
  report(rep, 'S', "");
  if (body) {
    // 255 remains when the body threw.
    int rc = 255;
    // An exception must not take the child back into the test program.
    try {
      rc = (*body)();
    } catch (const std::exception &e) {
      ADD_FAILURE() << "the body threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the body threw";
    }
    // _exit runs no destructors and flushes no stdio buffers, so without these flushes buffered
    // output would never reach the pipes.
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    // gtest's failure state lives in this forked process only; 'X' carries it to the parent.
    if (::testing::Test::HasFailure()) {
      report(rep, 'X', "");
    }
    // An exit status holds 8 bits: a body returning 256 exits 0.
    _exit(rc & 0xff);
  }
  std::vector<std::string> words = command_for(*argv);
  std::vector<char *> args;
  for (auto &w : words) {
    args.push_back(&w[0]);
  }
  args.push_back(nullptr);
  // An empty argv leaves only the terminating null, so nothing is executed and the exec error is
  // reported.
  if (!args.empty() && args[0]) {
    execvp(args[0], args.data());
  }
  report(rep, 'E', detail::errno_text("exec " + (argv->empty() ? std::string("(nothing)") : (*argv)[0])));
  // 127 is the exit code after a failed exec.
  _exit(127);
}

// A datagram without a "<pri>" header keeps the defaults: the whole text at LOG_INFO and LOG_USER.
// "<11>Jan  1 00:00:00 upd: boom" gives priority 3, facility 8, tag "upd" and text "boom".
LogLine parse_syslog(const std::string &dgram)
{
  LogLine l{LOG_INFO, dgram, "", LOG_USER};
  if (dgram.size() < 3 || dgram[0] != '<') {
    return l;
  }
  size_t gt = dgram.find('>');
  if (gt == std::string::npos) {
    return l;
  }
  // atoi stops at the '>', so "<11>" gives 11.
  int pri = atoi(dgram.c_str() + 1);
  l.priority = LOG_PRI(pri);
  l.facility = pri & LOG_FACMASK;
  // "<pri>Mmm dd hh:mm:ss tag: text"
  size_t tag = gt + 1 + 16;
  // The tag starts after the fixed 16-character timestamp. Without a following ": " the text is
  // everything after the timestamp, or empty when the datagram is shorter.
  size_t colon = dgram.size() > tag ? dgram.find(": ", tag) : std::string::npos;
  if (colon == std::string::npos) {
    l.text = dgram.substr(std::min(dgram.size(), tag));
    return l;
  }
  l.tag = dgram.substr(tag, colon - tag);
  l.text = dgram.substr(colon + 2);
  return l;
}

// Everything the parent watches while the child runs.
struct Serial {
  std::string path;
  Fd master, slave;  // the slave kept open: the master never sees a hang-up
};

struct Watch {
  // pidfd is invalid when pidfd_open failed. flag_r and flag_w are invalid when the root had no
  // install-flag FIFO.
  Fd out, err, rep, log, flag_r, flag_w, pidfd;
  std::vector<Serial> serials;
  std::string report;
};

// A pseudo-terminal stands in for a serial port: its slave is bound on
// the port's path, the parent reads what the line carries.
bool make_serial(const std::string &root, const std::string &path, Serial *s, std::string *why)
{
  s->path = path;
  s->master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  // The slave cannot be opened before grantpt and unlockpt succeed.
  if (!s->master || grantpt(s->master.fd) != 0 || unlockpt(s->master.fd) != 0 ||
      ptsname_r(s->master.fd, name, sizeof name) != 0) {
    *why = detail::errno_text("a pseudo-terminal for " + path);
    return false;
  }
  s->slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  struct termios t;
  if (!s->slave || tcgetattr(s->slave.fd, &t) != 0) {
    *why = detail::errno_text("open " + std::string(name));
    return false;
  }
  cfmakeraw(&t);  // bytes pass unchanged unless the code under test sets the line up
  tcsetattr(s->slave.fd, TCSANOW, &t);
  // Non-blocking, so drain stops when the line is empty.
  fcntl(s->master.fd, F_SETFL, O_NONBLOCK);
  std::string node = root + path;
  size_t slash = node.rfind('/');
  // A bind mount needs an existing target, hence the empty file. The mount is made before the
  // fork, so the child's copied mount namespace has it.
  if (!detail::mkdir_p(node.substr(0, slash), 0755) || !detail::write_file(node, "", 0666) ||
      mount(name, node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = detail::errno_text("bind a pseudo-terminal on " + path);
    return false;
  }
  return true;
}

// Reads until the descriptor would block (n < 0) or reaches end of file (n == 0), so it needs a
// non-blocking descriptor. Returns whether any byte arrived.
bool drain(int fd, std::string *to)
{
  char buf[65536];
  bool any = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return any;
    }
    to->append(buf, static_cast<size_t>(n));
    any = true;
  }
}

void drain_all(Watch &w, Run &r)
{
  for (auto &sp : w.serials) {
    drain(sp.master.fd, &r.serial[sp.path]);
  }
  drain(w.out.fd, &r.out);
  drain(w.err.fd, &r.err);
  drain(w.rep.fd, &w.report);
  std::string flag;
  if (w.flag_r) {
    drain(w.flag_r.fd, &flag);
  }
  // Every character written to the FIFO except newline becomes its own entry: "1\n0\n" gives {"1",
  // "0"}, and "10" gives {"1", "0"} too.
  for (char c : flag) {
    if (c != '\n') {
      r.install_flag_writes.emplace_back(1, c);
    }
  }
  char buf[8192];
  for (;;) {
    // Each recv takes one datagram, that is one syslog line. The loop ends once the socket is
    // empty.
    ssize_t n = recv(w.log.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    r.syslog.push_back(parse_syslog(std::string(buf, static_cast<size_t>(n))));
  }
}

double now_s()
{
  struct timespec ts;
  // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Order: build the root, then the log socket, flag FIFO, pipes and serial ports, then finish the
// root and fork. Every early return leaves started false with the reason in why.
Run start(const Device &dev, const std::function<int()> *body, const std::vector<std::string> *argv)
{
  Run r;
  r.res = std::make_shared<Resources>();
  std::string why;
  if (!detail::build_root(dev, r.res.get(), &why)) {
    r.why = why;
    // Only a reason that build_root recorded in skip marks the run as skipped rather than failed.
    r.skipped = !r.res->skip.empty();
    return r;
  }
  r.root = r.res->root;
  Watch w;

  std::string log_path = r.root + "/dev/log";
  w.log.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL, zeroed by the memset, must fit in sun_path.
  if (!w.log || log_path.size() >= sizeof addr.sun_path) {
    r.why = detail::errno_text("socket for /dev/log");
    return r;
  }
  memcpy(addr.sun_path, log_path.c_str(), log_path.size());
  if (bind(w.log.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(log_path.c_str(), 0666) != 0) {
    r.why = detail::errno_text("bind /dev/log");
    return r;
  }
  int big = 1 << 20;
  // A larger receive buffer holds more lines between polls. The result is not checked.
  setsockopt(w.log.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // A writer of our own keeps the FIFO from ever reporting a hang-up. A case
  // may have removed the flag or put a file of its own in its place.
  std::string flag_path = r.root + "/proc/sys/kernel/yarv_install_flag";
  struct stat flag_st;
  // lstat, so a symlink put in the flag's place is not followed. Only a FIFO is opened.
  if (lstat(flag_path.c_str(), &flag_st) == 0 && S_ISFIFO(flag_st.st_mode)) {
    // The read end is opened first: a non-blocking open for writing fails while a FIFO has no
    // reader.
    w.flag_r.reset(open(flag_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    w.flag_w.reset(open(flag_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!w.flag_r || !w.flag_w) {
      r.why = detail::errno_text("open the install flag's FIFO");
      return r;
    }
  }
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  int po[2], pe[2], pr[2];
  if (!devnull || pipe2(po, O_CLOEXEC) != 0) {
    r.why = detail::errno_text("/dev/null or a pipe");
    return r;
  }
  w.out.reset(po[0]);
  Fd out_w(po[1]);
  if (pipe2(pe, O_CLOEXEC) != 0) {
    r.why = detail::errno_text("pipe");
    return r;
  }
  w.err.reset(pe[0]);
  Fd err_w(pe[1]);
  if (pipe2(pr, O_CLOEXEC) != 0) {
    r.why = detail::errno_text("pipe");
    return r;
  }
  w.rep.reset(pr[0]);
  Fd rep_w(pr[1]);
  // Non-blocking read ends let drain return once a pipe is empty.
  for (int fd : {w.out.fd, w.err.fd, w.rep.fd}) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  for (const auto &path : dev.serial_ports) {
    w.serials.emplace_back();
    if (!make_serial(r.root, path, &w.serials.back(), &why)) {
      r.why = why;
      return r;
    }
  }
  std::vector<std::string> env = detail::child_environment(dev);
  if (!detail::finish_root(dev, r.res.get(), &why)) {
    r.why = why;
    return r;
  }

  // Anything still buffered would otherwise be written a second time by the child's flush after
  // its body.
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    r.why = detail::errno_text("fork");
    return r;
  }
  if (pid == 0) {
    std::vector<int> bed_fds = {w.out.fd, w.err.fd, w.rep.fd, w.log.fd, w.flag_r.fd, w.flag_w.fd};
    for (const auto &sp : w.serials) {
      bed_fds.push_back(sp.master.fd);
      bed_fds.push_back(sp.slave.fd);
    }
    for (const auto &l : r.res->loops) {
      bed_fds.push_back(l.fd.fd);
    }
    bed_fds.push_back(detail::reaper_fd());
    child_main(parent, r.root, devnull.fd, out_w.fd, err_w.fd, rep_w.fd, bed_fds, env, dev.pid_namespace, body,
               argv);
  }
  // The parent's own copies of the write ends are closed below.
  setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  // When pidfd_open fails the Fd is invalid and the loop falls back to a 2 ms poll.
  w.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  // The case's time runs from its start report: a sandbox set up slowly on
  // a loaded machine must not use up a short timeout. The same bound holds
  // for the set-up itself.
  double deadline = now_s() + time_limit(dev);
  bool started = false;
  int status = 0;
  for (;;) {
    // The list is rebuilt on each pass. poll ignores the -1 entry when there is no flag FIFO.
    std::vector<struct pollfd> fds = {{w.out.fd, POLLIN, 0}, {w.err.fd, POLLIN, 0}, {w.rep.fd, POLLIN, 0},
                                      {w.log.fd, POLLIN, 0}, {w.flag_r.fd, POLLIN, 0}};
    for (const auto &sp : w.serials) {
      fds.push_back({sp.master.fd, POLLIN, 0});
    }
    if (w.pidfd) {
      fds.push_back({w.pidfd.fd, POLLIN, 0});
    }
    // Without a pidfd the child's end is found by looking often.
    poll(fds.data(), fds.size(), w.pidfd ? 200 : 2);
    drain_all(w, r);
    // The deadline restarts only once, on the first 'S'.
    if (!started && !w.report.empty() && w.report[0] == 'S') {
      started = true;
      deadline = now_s() + time_limit(dev);
    }
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      break;
    }
    if (now_s() > deadline) {
      r.timed_out = true;
      // Both the group and the child itself are killed before the blocking wait. After a timeout
      // the status shows SIGKILL.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  kill(-pid, SIGKILL);  // what the child left running in the background
  // Catches what was written between the last poll and the child's end.
  drain_all(w, r);

  if (w.report.empty() || w.report[0] != 'S') {
    // Without 'S' the report holds a set-up step's 'F' and its text; substr(1) drops the kind
    // letter.
    r.why = w.report.size() > 1 ? w.report.substr(1) : "the sandboxed child ended before it started";
    return r;
  }
  r.started = true;
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  // After the 'S': 'E' and a text when the program could not be started,
  // 'X' when a check inside the body failed.
  if (!body && w.report.size() > 1 && w.report[1] == 'E') {
    r.err += "bed: " + w.report.substr(2) + "\n";
  }
  r.calls = detail::read_calls(r.root);
  for (const auto &fn : dev.after) {
    fn(r.root);
  }
  // True only when the report after 'S' is exactly "X".
  if (body && w.report.compare(1, std::string::npos, "X") == 0) {
    ADD_FAILURE() << "a check failed inside the sandbox; the child's output:\n" << r.out << r.err;
  }
  return r;
}

}  // namespace

Run run(const Device &dev, std::function<int()> body)
{
  // The address of the local body stays valid because start returns only after the child has
  // ended.
  return start(dev, &body, nullptr);
}

Run exec(const Device &dev, const std::vector<std::string> &argv)
{
  return start(dev, nullptr, &argv);
}

std::string Run::read(const std::string &path) const
{
  std::string out;
  if (!root.empty()) {
    // O_NONBLOCK keeps a FIFO, such as the install flag, from blocking the open. A run that never
    // got a root reads "".
    Fd fd(detail::open_in_root(root, path, O_RDONLY | O_NONBLOCK));
    detail::read_fd(fd.fd, &out);
  }
  return out;
}

bool Run::exists(const std::string &path) const
{
  if (root.empty()) {
    return false;
  }
  // The flags ask for no read access and no following of a final symlink.
  Fd fd(detail::open_in_root(root, path, O_PATH | O_NOFOLLOW));
  return static_cast<bool>(fd);
}

std::vector<std::string> Run::messages_of(const std::string &file, int priority) const
{
  std::vector<std::string> texts;
  const std::string prefix = file + ":";
  for (const LogLine &line : syslog) {
    // Only lines at that priority whose text starts with "file:" count. "boot/x.cpp:42 failed\n"
    // for file "boot/x.cpp" yields "failed\n".
    if (line.priority != priority || line.text.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    size_t pos = prefix.size();
    while (pos < line.text.size() && isdigit(static_cast<unsigned char>(line.text[pos]))) {
      ++pos;
    }
    if (pos < line.text.size() && line.text[pos] == ' ') {
      ++pos;
    }
    texts.push_back(line.text.substr(pos));
  }
  return texts;
}

// A run ended by a signal shows exit -1 and the signal's number.
testing::AssertionResult Run::ran_clean() const
{
  if (!started) {
    return testing::AssertionFailure() << "the bed was not built: " << why;
  }
  if (!exited || exit_code != 0) {
    return testing::AssertionFailure() << "exit " << exit_code << " signal " << signal
                                       << (timed_out ? " (timed out)" : "") << "\n"
                                       << out << err;
  }
  return testing::AssertionSuccess();
}

bool Run::logged(const std::string &needle) const
{
  for (const auto &l : syslog) {
    // Only the message text is searched, not the tag.
    if (l.text.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<Call> Run::calls_of(const std::string &name) const
{
  std::vector<Call> out;
  for (const auto &c : calls) {
    if (c.name == name) {
      out.push_back(c);
    }
  }
  return out;
}

std::string Run::image(const std::string &devpath) const
{
  if (!res) {
    return "";
  }
  for (const auto &d : res->devices) {
    if (d.first == devpath) {
      // devices maps a device path to an index into loops; the first match wins.
      return res->loops[d.second].image;
    }
  }
  return "";
}

std::string Run::host_device(const std::string &devpath) const
{
  if (!res) {
    return "";
  }
  for (const auto &d : res->devices) {
    // A negative number means no loop device is attached, so there is no host node.
    if (d.first == devpath && res->loops[d.second].number >= 0) {
      return "/dev/loop" + std::to_string(res->loops[d.second].number);
    }
  }
  return "";
}

std::string Run::device_read(const std::string &devpath, const std::string &path) const
{
  if (!res) {
    return "";
  }
  for (const auto &d : res->devices) {
    if (d.first != devpath || res->loops[d.second].number < 0) {
      continue;
    }
    std::string node = "/dev/loop" + std::to_string(res->loops[d.second].number);
    std::string mnt = res->base + "/peek";
    // The mount point may already exist from an earlier call; mkdir's result is not checked.
    mkdir(mnt.c_str(), 0755);
    std::string why, out;
    // An empty result covers a failed mount and an absent file alike. The first matching device
    // returns, even with nothing read.
    if (detail::mount_device(node, res->fstypes[d.second], mnt, true, &why)) {
      detail::read_file(mnt + path, &out);
      umount2(mnt.c_str(), 0);
    }
    return out;
  }
  return "";
}

}  // namespace bed
