// The device in a sandbox.
//
// A case describes its device in a few lines (files, volumes, block
// devices, stand-in behaviour) and runs code in it: a forked child in
// private mount and IPC namespaces, chrooted into a root built on tmpfs
// (an overlay of the host's / whose writes all stay in memory). When any
// step of the set-up fails nothing runs and Run::started is false.
//
// Before main, a program that uses the bed (run as root) moves into a
// private mount and IPC namespace with a private /tmp, on which every root is
// built: none of it is visible on the host and all of it vanishes with the
// process. bed::host_exists() still sees the host's files. The source and
// build trees stay at their own paths there and in every root, wherever
// the checkout lies (/tmp and /var/tmp included).
// Loop devices are the one host-wide resource; they are released when the
// Run is destroyed, and by a reaper when the case process dies first.
//
//   bed::Device dev;
//   dev.dyn_module("1\n").block_device("/dev/yarvboot2", "ext2", 2048);
//   bed::Run r = bed::run(dev, [] { return YARVBootPartitionUnlock() == 0 ? 0 : 1; });
//   ASSERT_TRUE(r.started) << r.why;
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.install_flag_writes, (std::vector<std::string>{"1"}));
//   EXPECT_TRUE(r.logged("boot/boot_lock.cpp"));
//
// Cases that need the sandbox or loop devices start with REQUIRE_BED() or
// REQUIRE_LOOP_BED(). As root, a sandbox or loop device that cannot be had
// fails the case with its reason; only a run that is not root skips, and a
// run whose vfat block device this kernel cannot mount (REQUIRE_STARTED).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bed {

// Can the sandbox be built here (root, namespaces, overlay)? Loop devices?
bool sandbox_available(std::string *why);
bool loop_available(std::string *why);
// Whether a case that cannot have the sandbox may skip: only when not root.
bool may_skip_without_bed();
// Can this kernel mount that file system ("vfat" is often missing)?
bool filesystem_available(const std::string &type, std::string *why);

// The updater built by this tree, the build and source trees (host paths,
// visible at the same paths inside the sandbox, read-only there).
std::string updater_path();
std::string build_dir();
std::string source_dir();

// The command line that starts argv: through the build's emulator when
// argv[0] is a program of the target machine in a cross build.
std::vector<std::string> command_for(const std::vector<std::string> &argv);

// Whether a path exists on the host (outside the case's private /tmp).
bool host_exists(const std::string &path);
// A regular file's bytes, "" when it is absent or no regular file (a FIFO
// is never waited on).
std::string slurp(const std::string &path);

// How much slower than this machine the cases run (YOX_BED_TIME_SCALE, as
// in the emulated ARM guest; at least 1): time limits and margins stretch
// by it.
double time_scale();

struct Device {  // a device described in a few lines
  Device &file(const std::string &path, const std::string &content, mode_t mode = 0644);
  Device &dir(const std::string &path, mode_t mode = 0755);
  Device &symlink(const std::string &path, const std::string &target);
  Device &remove(const std::string &path);  // e.g. remove("/initrd"): network install
  // A tmpfs of exactly that size (a whole number of 4 KB pages, else the
  // run does not start); /volume1 has 100 MB unless the case sizes it (or
  // removes it). A USB volume is volume("/volumeUSB1/usbshare1", ...).
  Device &volume(const std::string &mountpoint, unsigned size_kb, bool readonly = false);
  Device &dyn_module(const std::string &value);    // /proc/sys/kernel/yarv_dyn_module, as written ("0\n")
  // /proc/sys/kernel/yarv_install_flag is a FIFO that the parent reads, so
  // that every write is seen (Run::install_flag_writes); reading it inside
  // the sandbox is not supported, and the value is kept for the record only.
  Device &install_flag(const std::string &value);
  // A loop device over an image of size_kb, as a node in the private /dev
  // ("/dev/sda4"); fstype "ext2", "ext3", "ext4", "vfat" or ""
  // (unformatted), or "ext2-nofiletype": an ext2 whose directory listing
  // gives no file types (DT_UNKNOWN).
  Device &block_device(const std::string &devpath, const std::string &fstype, unsigned size_kb);
  // A loop device over a copy of that host file or block device (another
  // Run's host_device(), flushed first): a device as an earlier run left it.
  Device &block_device_copy(const std::string &devpath, const std::string &fstype, const std::string &from);
  // A loop device straight over that host file or block device (a virtio
  // disk of a guest, say): what the run writes reaches it.
  Device &block_device_at(const std::string &devpath, const std::string &fstype, const std::string &from);
  // The volume at mountpoint is the file system on that host file or block
  // device (a loop device over it, or over a copy of it), not a tmpfs.
  Device &volume_at(const std::string &mountpoint, const std::string &fstype, const std::string &from, bool copy);
  // A file inside the file system of a block device declared before.
  Device &device_file(const std::string &devpath, const std::string &path, const std::string &content,
                      mode_t mode = 0644);
  // Stand-ins: "sfdisk", "cksum", "reboot", "poweroff", "halt",
  // "J30DisableNCQ.sh", and "mount" and "umount" (/bin/...), which run the
  // real tool. On its nth call (1-based) the stand-in records the call, then
  // exits with exit_status, or kills itself with kill_signal.
  Device &standin_fail(const std::string &name, int nth_call, int exit_status, int kill_signal = 0);
  // On its nth call the stand-in records the call, then kills the shell
  // that started it (system()'s /bin/sh, so that system() itself reports
  // the signal) and itself, without running anything.
  Device &standin_kill_shell(const std::string &name, int nth_call, int kill_signal);
  // Whenever arg is among its arguments, the stand-in records the call, then
  // exits with exit_status; with 0 it prints nothing and exits 0.
  Device &standin_fail_on_arg(const std::string &name, const std::string &arg, int exit_status);
  Device &sfdisk_output(const std::string &text);  // what /sbin/sfdisk prints
  Device &sfdisk_partition(int number, const std::string &text);  // printed instead for -N<number>
  // A serial port (/dev/ttyS1): a pseudo-terminal whose far end the parent
  // reads (Run::serial); the line starts raw.
  Device &serial_port(const std::string &path);
  Device &env(const std::string &key, const std::string &value);  // for the child and exec()'d programs
  // A user in the root's copies of /etc/passwd (password "x", home "/",
  // shell /bin/sh) and /etc/group: its primary group (named after the user
  // when no group has that id) and its membership of each further group
  // (named "g<gid>" when missing). The host's files are never touched.
  Device &user(const std::string &name, uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {},
               const std::string &gecos = "");
  Device &before_run(std::function<void(const std::string &root)> fn);  // parent side, root built
  Device &after_run(std::function<void(const std::string &root)> fn);   // parent side, child ended
  Device &timeout(unsigned seconds);  // the child is killed after that (default 60)
  // The case runs as pid 1 of a PID namespace of its own, so that a signal
  // sent to a pid read from a file cannot reach the host's processes. As
  // pid 1 it ignores signals it has no handler for, and reaps nothing
  // unasked; its /proc still numbers processes as the host does.
  Device &own_pids();

  // What the calls above recorded; the bed reads it.
  enum class Op { File, Dir, Symlink, Remove };
  struct Step { Op op; std::string path, content; mode_t mode; };
  struct Volume { std::string mountpoint; unsigned size_kb; bool readonly; };
  struct Block { std::string devpath, fstype; unsigned size_kb; std::vector<Step> files; std::string from; bool direct; };
  struct VolumeAt { std::string mountpoint, fstype, from; bool copy; };
  struct Failure { std::string name; int nth, status, signal; bool shell = false; };
  struct User { std::string name; uid_t uid; gid_t gid; std::vector<gid_t> groups; std::string gecos; };
  struct ArgFailure { std::string name, arg; int status; };
  std::vector<Step> steps;
  std::vector<Volume> volumes;
  std::vector<Block> blocks;
  std::vector<VolumeAt> volumes_at;
  std::vector<Failure> failures;
  std::vector<User> users;
  std::vector<ArgFailure> arg_failures;
  std::string dyn_module_value = "0\n", install_flag_value = "0";
  std::string sfdisk_text;
  std::map<int, std::string> sfdisk_parts;
  std::vector<std::pair<std::string, std::string>> envs;
  std::vector<std::string> serial_ports;
  std::vector<std::function<void(const std::string &)>> before, after;
  unsigned timeout_s = 60;
  bool pid_namespace = false;
};

// One syslog line: its level (LOG_ERR, LOG_DEBUG...), the message text as
// sent (a trailing newline of the message included), the tag and the
// facility (LOG_USER when the program never called openlog).
struct LogLine { int priority; std::string text; std::string tag; int facility; };

// One stand-in call: the stand-in's name, its arguments without the
// program name, and the path by which it was started ("/sbin/sfdisk").
struct Call { std::string name; std::vector<std::string> argv; std::string path; };

struct Resources;  // mounts and loop devices of one Run

struct Run {  // the result; keeps the root readable until destroyed
  bool started = false;  // false: the sandbox could not be built, nothing ran
  // Not started because the device needs what this kernel lacks (a vfat
  // block device: why starts with "no vfat"); REQUIRE_STARTED skips then.
  bool skipped = false;
  std::string why;       // what failed when not started
  bool exited = false; int exit_code = -1; int signal = 0;
  bool timed_out = false;
  std::string out, err;                           // the child's standard output and error
  std::vector<LogLine> syslog;                    // every line that reached /dev/log, in order
  std::vector<Call> calls;                        // stand-ins' records, in order
  std::vector<std::string> install_flag_writes;   // each value written to yarv_install_flag
  std::map<std::string, std::string> serial;      // bytes sent on each serial port
  std::string root;                               // host-side path of the root
  std::string read(const std::string &path) const;  // a regular file of the root ("" if absent)
  bool exists(const std::string &path) const;       // lstat inside the root
  bool logged(const std::string &needle) const;     // some syslog line contains it
  // The texts of the lines that `file` logged at `priority` (3: LOG_ERR),
  // without their "file:line " prefix.
  std::vector<std::string> messages_of(const std::string &file, int priority = 3) const;
  // The child ran to its end with exit code 0 (the body's own checks report
  // themselves); else what happened, with the child's output.
  testing::AssertionResult ran_clean() const;
  std::vector<Call> calls_of(const std::string &name) const;
  // A file inside the file system of a block device, after the run ("" if
  // absent); the image's host path.
  std::string device_read(const std::string &devpath, const std::string &path) const;
  std::string image(const std::string &devpath) const;
  std::string host_device(const std::string &devpath) const;  // "/dev/loopN" on the host
  std::shared_ptr<Resources> res;
};

// Runs body in a forked child inside the sandbox; its return value is the
// exit code (the child ends with _exit). A gtest check that fails inside
// the body fails the case in the parent, with the child's output.
Run run(const Device &dev, std::function<int()> body);
// Executes a program inside the sandbox (host binaries such as the built
// updater are visible at their own paths). A program of the target
// machine is started through the build's emulator when it has one.
Run exec(const Device &dev, const std::vector<std::string> &argv);

// Inside a body: the calling process reads text as its mount table
// (/proc/mounts) from now on; other processes and statfs see the real one.
bool own_mount_table(const std::string &text, std::string *why);

// Inside a body: fn in a child process that has left root for that user's
// ids (no further groups), as a local user would act on the device; true
// when fn returned true there.
bool as_user(uid_t uid, gid_t gid, const std::function<bool()> &fn);

// Where the device's web interface unpacks a patch; the updater is started
// from there, which names the patch directory.
inline constexpr const char *kPatchDir = "/volume1/upd@te";

// The sample device with its sample patch unpacked in kPatchDir (or these
// patch files, name -> bytes). Block devices are part of it when loop
// devices can be had.
Device sample_device();
Device sample_device(const std::map<std::string, std::string> &patch);
std::vector<std::string> sample_update_command();

}  // namespace bed

#define YOX_BED_REQUIRE_(have)                  \
  do {                                          \
    std::string why_;                           \
    if (!(have)) {                              \
      if (::bed::may_skip_without_bed()) {      \
        GTEST_SKIP() << why_;                   \
      }                                         \
      FAIL() << "no test bed: " << why_;        \
    }                                           \
  } while (0)
#define REQUIRE_BED() YOX_BED_REQUIRE_(::bed::sandbox_available(&why_))
#define REQUIRE_LOOP_BED() YOX_BED_REQUIRE_(::bed::sandbox_available(&why_) && ::bed::loop_available(&why_))

// After run() or exec(): the case ends as skipped when the bed could not
// give it what this kernel lacks (Run::skipped), and fails when the
// sandbox could not be built for any other reason.
#define REQUIRE_STARTED(r)                     \
  do {                                         \
    if ((r).skipped) {                         \
      GTEST_SKIP() << (r).why;                 \
    }                                          \
    ASSERT_TRUE((r).started) << (r).why;       \
  } while (0)

// An ASSERT for a body, which returns an int: the case fails, the body ends.
#define BODY_ASSERT(cond)                  \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "failed: " #cond;   \
      return 1;                            \
    }                                      \
  } while (0)
