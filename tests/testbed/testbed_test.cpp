// The bed itself: what a case relies on when it runs code in the sandbox.
#include "patch.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <sstream>

namespace {

std::string host_file(const std::string &path)
{
  // Reads a file as the case process sees it, outside any sandbox; a missing file gives an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one (disabled) case of this program in a process of its own, with
// that environment variable ("NAME=value") when one is given.
std::string self_run(const std::string &test, int *status, const std::string &var = "")
{
  // Builds a shell line from this program's own path and the words of bed::command_for, prefixed
  // by var so the variable is set for that command only; the words are joined with spaces
  // unquoted, so they must hold no spaces or shell characters. The buffer starts zeroed and
  // readlink gets one byte less than its size, so the path stays terminated.
  char self[4096] = "";
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    return "";
  }
  std::string cmd = var.empty() ? "" : var + " ";
  for (const auto &w : bed::command_for({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test})) {
    cmd += w + " ";
  }
  // 2>&1 puts the child's stderr into the captured text, where the cases look for gtest's result
  // lines and the bed's reasons.
  FILE *p = popen((cmd + "2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) {
    out += buf;
  }
  // *status gets pclose's wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when popen
  // failed.
  int st = p ? pclose(p) : -1;
  if (status) {
    *status = st;
  }
  return out;
}

int put(const char *path, const char *text)
{
  // Returns -1 when fopen fails, leaving its errno, which the read-only volume case checks for
  // EROFS; otherwise fclose's result, which also reports a failed flush of the text.
  FILE *f = fopen(path, "w");
  if (!f) {
    return -1;
  }
  fputs(text, f);
  return fclose(f);
}

TEST(Sandbox, WritesStayInsideTheRoot)
{
  REQUIRE_BED();
  // The pid in the name keeps probes of concurrent runs apart; each path is checked on the host
  // afterwards, where none may appear.
  std::string name = "bed-probe-" + std::to_string(getpid());
  std::string tmp = "/tmp/" + name, etc = "/etc/" + name, tree = bed::build_dir() + "/" + name;
  // The host's zoneinfo file behind an absolute link of its /etc, and its
  // systemctl behind /sbin/reboot: the root's files replace neither.
  std::string zone = host_file("/etc/localtime");
  bed::Device dev;
  dev.file("/etc/localtime", "not a zone").file(etc, "etc");
  bed::Run r = bed::run(dev, [&] {
    // Writes into /tmp and into a volume must succeed inside; their contents are read back through
    // r.read, from the root, not from the host.
    if (put(tmp.c_str(), "from the sandbox") != 0 || put("/volume1/x", "v") != 0) {
      return 1;
    }
    // Its result is ignored: a refusal and a copy inside the root both pass, as only the host's
    // build tree is checked.
    put(tree.c_str(), "into the build tree");  // refused, or kept in the root
    // A shell's redirect, in a process the body starts, must land in the root as well.
    return system(("echo shell >" + tmp + ".sh").c_str()) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.read(tmp), "from the sandbox");
  EXPECT_EQ(r.read(tmp + ".sh"), "shell\n");
  EXPECT_EQ(r.read("/volume1/x"), "v");
  EXPECT_EQ(r.read("/etc/localtime"), "not a zone");
  EXPECT_FALSE(bed::host_exists(tmp));
  EXPECT_FALSE(bed::host_exists(tmp + ".sh"));
  EXPECT_FALSE(bed::host_exists(etc));
  EXPECT_FALSE(bed::host_exists(tree));
  EXPECT_FALSE(bed::host_exists("/volume1"));
  EXPECT_EQ(host_file("/etc/localtime"), zone);
  EXPECT_TRUE(bed::host_exists("/etc/localtime"));
}

TEST(Sandbox, DeviceFilesAndSwitches)
{
  REQUIRE_BED();
  bed::Device plain;
  // A plain device reads 0 from the dyn module switch and has /initrd; its default VERSION and
  // yarvinfo.conf hold a build number and a unique line.
  bed::Run d = bed::exec(plain, {"/bin/sh", "-c", "cat /proc/sys/kernel/yarv_dyn_module; test -d /initrd"});
  ASSERT_TRUE(d.started) << d.why;
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.out, "0\n");
  EXPECT_NE(d.read("/etc.defaults/VERSION").find("buildnumber="), std::string::npos);
  EXPECT_NE(d.read("/etc.defaults/yarvinfo.conf").find("unique="), std::string::npos);

  bed::Device dev;
  // The builder calls chain; remove drops a path the plain device has, symlink makes a relative
  // link to x, dyn_module sets the switch's content and env sets a variable for the body.
  dev.remove("/initrd")
      .file("/etc.defaults/VERSION", "buildnumber=\"42\"\n")
      .dir("/var/packages/x", 0700)
      .symlink("/var/packages/link", "x")
      .dyn_module("1")
      .env("YOX_BED_PROBE", "seen");
  bed::Run r = bed::run(dev, [] {
    struct stat st;
    // stat follows the link, so the mode checked is that of /var/packages/x; each failing check
    // returns its own code, so the exit code tells which one failed.
    if (stat("/initrd", &st) == 0 || stat("/var/packages/link", &st) != 0 || (st.st_mode & 0777) != 0700) {
      return 1;
    }
    const char *probe = getenv("YOX_BED_PROBE");
    if (!probe || strcmp(probe, "seen") != 0) {
      return 2;
    }
    // The kernel's install count: each write is one value.
    for (const char *v : {"1", "0", "1"}) {
      // Each value is written through a fresh open, so the run records three writes in order, not
      // one string of three bytes.
      int fd = open("/proc/sys/kernel/yarv_install_flag", O_RDWR);
      if (fd < 0 || write(fd, v, 1) != 1) {
        return 3;
      }
      close(fd);
    }
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.read("/etc.defaults/VERSION"), "buildnumber=\"42\"\n");
  EXPECT_EQ(r.read("/proc/sys/kernel/yarv_dyn_module"), "1");
  EXPECT_EQ(r.install_flag_writes, (std::vector<std::string>{"1", "0", "1"}));

  // Without the switches: the kernel of another model.
  bed::Device bare;
  // With both switch files removed, opening one must fail with ENOENT, not with another error, and
  // the dyn switch must not exist in the root.
  bare.remove("/proc/sys/kernel/yarv_install_flag").remove("/proc/sys/kernel/yarv_dyn_module");
  bed::Run b = bed::run(bare, [] {
    return open("/proc/sys/kernel/yarv_install_flag", O_RDWR) < 0 && errno == ENOENT ? 0 : 1;
  });
  ASSERT_TRUE(b.started) << b.why;
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_FALSE(b.exists("/proc/sys/kernel/yarv_dyn_module"));
}

TEST(Sandbox, SyslogLinesArriveWithTheirPriority)
{
  REQUIRE_BED();
  // A connection of the case process to the host's log must not carry the
  // child's lines there.
  openlog("testbed_tests", LOG_NDELAY, LOG_USER);
  bed::Run r = bed::run(bed::Device(), [] {
    // The tag of each line comes from the openlog above, so the body's lines carry it; the
    // "file:line" text arrives as formatted.
    syslog(LOG_ERR, "%s:%d first", "boot/boot_lock.cpp", 7);
    // The trailing newline stays in the text of this line.
    syslog(LOG_DEBUG, "second\n");
    // logger, a program of its own, reaches the same capture with its user.warning priority.
    return system("logger -p user.warning third") == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.syslog.size(), 3u);
  EXPECT_EQ(r.syslog[0].priority, LOG_ERR);
  EXPECT_EQ(r.syslog[0].facility, LOG_USER);
  EXPECT_EQ(r.syslog[0].text, "boot/boot_lock.cpp:7 first");
  EXPECT_EQ(r.syslog[0].tag, "testbed_tests");
  EXPECT_EQ(r.syslog[1].priority, LOG_DEBUG);
  EXPECT_EQ(r.syslog[1].text, "second\n");
  EXPECT_EQ(r.syslog[2].priority, LOG_WARNING);
  EXPECT_EQ(r.syslog[2].text, "third");
  // logged looks for the words in the captured lines; "first" is found inside the first one.
  EXPECT_TRUE(r.logged("first"));
  EXPECT_FALSE(r.logged("fourth"));
  closelog();
}

TEST(Sandbox, VolumesHaveTheirExactSize)
{
  REQUIRE_BED();
  bed::Device dev;
  // Sizes are in KiB: volume1 reports 2000 KiB available and volume2 a total of 1000 KiB; the
  // third argument true makes volume2 read-only.
  dev.volume("/volume1", 2000).volume("/volume2", 1000, true).volume("/volumeUSB1/usbshare1", 512);
  // before_run gets the root's host path and runs before the body, so its file is on volume2
  // although the body cannot write there.
  dev.before_run([](const std::string &root) { put((root + "/volume2/old").c_str(), "kept"); });
  bed::Run r = bed::run(dev, [] {
    struct statvfs v1, v2, usb;
    if (statvfs("/volume1", &v1) != 0 || statvfs("/volume2", &v2) != 0 ||
        statvfs("/volumeUSB1/usbshare1", &usb) != 0) {
      return 1;
    }
    // f_bavail and f_blocks count blocks of f_bsize bytes; times f_bsize over 1024 gives KiB, e.g.
    // 2000 for volume1.
    printf("%llu %llu %llu %d\n", static_cast<unsigned long long>(v1.f_bavail * v1.f_bsize / 1024),
           static_cast<unsigned long long>(v2.f_blocks * v2.f_bsize / 1024),
           static_cast<unsigned long long>(usb.f_bavail * usb.f_bsize / 1024),
           (v2.f_flag & ST_RDONLY) ? 1 : 0);
    // errno is cleared so that EROFS must come from this put, meaning the write was refused
    // because the volume is read-only and not for another reason.
    errno = 0;
    bool refused = put("/volume2/new", "x") != 0 && errno == EROFS;
    return refused ? 0 : 2;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "2000 1000 512 1\n");
  EXPECT_EQ(r.read("/volume2/old"), "kept");

  // A size of 0 and one of 2001 KiB both keep the run from starting, with a reason that names the
  // volume.
  for (unsigned kb : {0u, 2001u}) {
    bed::Device odd;
    odd.volume("/volume1", kb);
    bed::Run o = bed::run(odd, [] { return 0; });
    EXPECT_FALSE(o.started) << kb;
    EXPECT_NE(o.why.find("/volume1"), std::string::npos) << o.why;
  }
}

// Starts a program directly, so that a signal is not hidden by a shell.
std::string spawn(std::vector<std::string> argv)
{
  // Forks and execs argv directly, with no PATH search, so argv[0] must be a full path; a failed
  // exec exits 127. Returns "signal N" when the child was killed, else "exit N".
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (auto &a : argv) {
      args.push_back(&a[0]);
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fflush(stdout);
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(Sandbox, StandinsRecordTheirCallsAndFailAsScripted)
{
  REQUIRE_BED();
  bed::Device dev;
  // sfdisk_output answers the bare listing and sfdisk_partition the listing of partition 3;
  // standin_fail makes sfdisk's second call exit 3 and reboot's first die by SIGKILL, as the
  // expected output shows.
  dev.sfdisk_output("whole disk\n")
      .sfdisk_partition(3, "/dev/sda3 63 1023 961 fd Linux raid autodetect\n")
      .standin_fail("sfdisk", 2, 3)
      .standin_fail("reboot", 1, 0, SIGKILL)
      .file("/tmp/data", "some bytes\n");
  bed::Run r = bed::run(dev, [] {
    const std::vector<std::vector<std::string>> cmds = {
        {"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"}, {"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"},
        {"/sbin/sfdisk", "-l"}, {"/sbin/reboot"}, {"/sbin/reboot", "-f"},
        {"/usr/bin/cksum", "-o", "3", "/tmp/data"}, {"/usr/yarv/etc/rc.d/J30DisableNCQ.sh"},
        {"/usr/bin/cksum", "-o", "3", "/tmp/data", "-x"}};
    for (const auto &c : cmds) {
      printf("[%s]\n", spawn(c).c_str());
      fflush(stdout);
    }
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  // "-o 3" gives the device's algorithm 3: the CRC of the bytes alone.
  const std::string crc_words = bed::cksum_words("some bytes\n");
  EXPECT_EQ(r.out, "/dev/sda3 63 1023 961 fd Linux raid autodetect\n[exit 0]\n"
                   "[exit 3]\n"
                   "whole disk\n[exit 0]\n"
                   "[signal 9]\n"
                   "[exit 0]\n" +
                       crc_words + " /tmp/data\n[exit 0]\n"
                                   "[exit 0]\n"
                                   // A file named like an option is one, as on the device.
                                   "[exit 1]\n");
  // Every call is recorded, the failing and killed ones too, with argv holding the arguments after
  // the program name; calls_of picks out sfdisk's three calls.
  ASSERT_EQ(r.calls.size(), 8u);
  EXPECT_EQ(r.calls[0].name, "sfdisk");
  EXPECT_EQ(r.calls[0].path, "/sbin/sfdisk");
  EXPECT_EQ(r.calls[0].argv, (std::vector<std::string>{"-l", "-uS", "-N3", "/dev/sda"}));
  EXPECT_EQ(r.calls[1].argv, (std::vector<std::string>{"-l", "-uS", "-N1", "/dev/sda"}));
  EXPECT_EQ(r.calls[3].name, "reboot");
  EXPECT_TRUE(r.calls[3].argv.empty());
  EXPECT_EQ(r.calls[4].argv, (std::vector<std::string>{"-f"}));
  EXPECT_EQ(r.calls[5].name, "cksum");
  EXPECT_EQ(r.calls[5].argv, (std::vector<std::string>{"-o", "3", "/tmp/data"}));
  EXPECT_EQ(r.calls[6].name, "J30DisableNCQ.sh");
  EXPECT_EQ(r.calls_of("sfdisk").size(), 3u);
  EXPECT_NE(r.err.find("sfdisk: failing as the case asked"), std::string::npos);

  // A misspelt stand-in would fail nothing: the device is refused.
  bed::Device typo;
  typo.standin_fail("sfdsk", 1, 1);
  bed::Run t = bed::run(typo, [] { return 0; });
  EXPECT_FALSE(t.started);
  EXPECT_NE(t.why.find("\"sfdsk\""), std::string::npos) << t.why;
}

// The loop devices that back an image, as the host's kernel lists them.
int loops_backed_by(const std::string &image)
{
  // Counts entries of /sys/block named loop whose backing_file holds image plus the newline the
  // kernel ends it with; 0 when /sys/block cannot be opened.
  int n = 0;
  DIR *d = opendir("/sys/block");
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (strncmp(e->d_name, "loop", 4) == 0 &&
        host_file(std::string("/sys/block/") + e->d_name + "/loop/backing_file") == image + "\n") {
      ++n;
    }
  }
  if (d) {
    closedir(d);
  }
  return n;
}

TEST(Sandbox, LoopBackedDevicesMountAsOnTheDevice)
{
  REQUIRE_LOOP_BED();
  std::string image;
  {
    bed::Device dev;
    // Sizes are in KiB: 4096 gives the 4194304 bytes that BLKGETSIZE64 reports. device_file puts
    // /zImage into yarvboot2's filesystem before the run.
    dev.block_device("/dev/sda4", "ext2", 4096)
        .block_device("/dev/yarvboot2", "ext2", 2048)
        .device_file("/dev/yarvboot2", "/zImage", "old kernel");
    bed::Run r = bed::run(dev, [] {
      mkdir("/tmp/bootmnt", 0777);
      mkdir("/tmp/boot2", 0777);
      // The first device is mounted through /bin/mount, the second through mount(2) itself, so
      // both ways must find it.
      if (system("/bin/mount /dev/sda4 /tmp/bootmnt") != 0 || put("/tmp/bootmnt/hello", "on sda4") != 0 ||
          mount("/dev/yarvboot2", "/tmp/boot2", "ext2", MS_SILENT, nullptr) != 0) {
        return 1;
      }
      int fd = open("/dev/sda4", O_RDONLY);
      unsigned long long size = 0;
      if (fd < 0 || ioctl(fd, BLKGETSIZE64, &size) != 0) {
        return 2;
      }
      close(fd);
      printf("%llu\n", size);
      std::ifstream mounts("/proc/mounts");
      for (std::string line; std::getline(mounts, line);) {
        // Only the case's own: a checkout under /tmp shows its trees too.
        if (line.compare(0, 5, "/dev/") == 0 && line.find(" /tmp/boot") != std::string::npos) {
          // Keeps the line's first two fields, the device and the mount point, as /proc/mounts
          // lists them.
          printf("%s\n", line.substr(0, line.find(' ', line.find(' ') + 1)).c_str());
        }
      }
      std::ifstream kernel("/tmp/boot2/zImage");
      std::string k;
      std::getline(kernel, k);
      printf("%s\n", k.c_str());
      return 0;
    });
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "4194304\n/dev/sda4 /tmp/bootmnt\n/dev/yarvboot2 /tmp/boot2\nold kernel\n");
    EXPECT_EQ(r.device_read("/dev/sda4", "/hello"), "on sda4");
    // image is the host path of sda4's backing file, kept past the scope so the count can be taken
    // after the Run is gone.
    image = r.image("/dev/sda4");
    EXPECT_EQ(loops_backed_by(image), 1);
  }
  // With the Run destroyed at the end of its scope, no loop device is backed by the image any
  // more.
  EXPECT_EQ(loops_backed_by(image), 0);
}

// A device copied from one that an earlier run left mounted: the copy has
// what that run wrote, and is a device of its own.
TEST(Sandbox, ACopiedDeviceHoldsWhatTheEarlierRunWrote)
{
  // The copy is made while r1 is still alive and its device still there; r2 changing /old leaves
  // r1's /old as it was, so the two images are distinct files.
  REQUIRE_LOOP_BED();
  bed::Device first;
  first.block_device("/dev/sda4", "ext2", 1024).device_file("/dev/sda4", "/old", "old");
  bed::Run r1 = bed::run(first, [] {
    mkdir("/tmp/bootmnt", 0777);
    return system("/bin/mount /dev/sda4 /tmp/bootmnt") == 0 && put("/tmp/bootmnt/new", "new") == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r1.started) << r1.why;
  ASSERT_EQ(r1.exit_code, 0) << r1.err;
  bed::Device second;
  // host_device names sda4's device on the host, which block_device_copy copies.
  second.block_device_copy("/dev/sda4", "ext2", r1.host_device("/dev/sda4"));
  bed::Run r2 = bed::run(second, [] {
    mkdir("/tmp/bootmnt", 0777);
    return system("/bin/mount /dev/sda4 /tmp/bootmnt") == 0 && put("/tmp/bootmnt/old", "changed") == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r2.started) << r2.why;
  EXPECT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_EQ(r2.device_read("/dev/sda4", "/new"), "new");
  EXPECT_EQ(r2.device_read("/dev/sda4", "/old"), "changed");
  EXPECT_EQ(r1.device_read("/dev/sda4", "/old"), "old");
  EXPECT_NE(r2.image("/dev/sda4"), r1.image("/dev/sda4"));
}

// Run by the case below in a process of its own, which dies holding a loop
// device, and another one mounted in its own namespace.
TEST(Sandbox, DISABLED_DiesHoldingALoopDevice)
{
  // r stays alive while the process kills itself, so its destructor never releases the loop
  // devices, and SIGKILL skips every exit handler too. A failed mount of yarvboot2's device prints
  // a "mount " line, which the case below rejects.
  bed::Device dev;
  dev.block_device("/dev/sda4", "", 1024).block_device("/dev/yarvboot2", "ext2", 1024);
  bed::Run r = bed::run(dev, [] { return 0; });
  std::string mounted = r.host_device("/dev/yarvboot2");
  if (mount(mounted.c_str(), "/mnt", "ext2", MS_SILENT, nullptr) != 0) {
    printf("mount %s: %s\n", mounted.c_str(), strerror(errno));
  }
  // The two "loop=" lines give the host devices, sda4's first, for the case below to watch.
  printf("loop=%s (%s)\nloop=%s\n", r.host_device("/dev/sda4").c_str(), r.started ? "started" : r.why.c_str(),
         mounted.c_str());
  fflush(stdout);
  kill(getpid(), SIGKILL);
}

TEST(Sandbox, LoopDevicesGoEvenWhenTheCaseProcessDies)
{
  REQUIRE_LOOP_BED();
  std::string out = self_run("Sandbox.DISABLED_DiesHoldingALoopDevice", nullptr);
  EXPECT_EQ(out.find("mount "), std::string::npos) << out;
  size_t found = 0;
  // Each match gives the name after "loop=/dev/", e.g. "loop7" from "loop=/dev/loop7 (started)";
  // ++at steps past it to find the next.
  for (size_t at = 0; (at = out.find("loop=/dev/loop", at)) != std::string::npos; ++at, ++found) {
    std::string name = out.substr(at + 10, out.find_first_of(" \n", at) - at - 10);
    // A name must be "loop" followed by digits only, so a garbled line fails here instead of
    // waiting on a wrong path.
    ASSERT_TRUE(name.size() > 4 && name.find_first_not_of("0123456789", 4) == std::string::npos) << out;
    // The kernel removes the device, then its node in /dev, each a moment
    // after the last holder went: a slow machine takes seconds.
    struct stat st;
    const auto gone = [&] { return stat(("/sys/block/" + name).c_str(), &st) != 0 && !bed::host_exists("/dev/" + name); };
    // 3000 waits of 10 ms allow up to 30 seconds for both to go.
    for (int i = 0; i < 3000 && !gone(); ++i) {
      usleep(10000);
    }
    EXPECT_NE(stat(("/sys/block/" + name).c_str(), &st), 0) << name << " is still there";
    EXPECT_FALSE(bed::host_exists("/dev/" + name));
  }
  // Two devices: sda4's and yarvboot2's.
  EXPECT_EQ(found, 2u) << out;
}

TEST(Sandbox, AFailedChrootRunsNothing)
{
  REQUIRE_BED();
  bed::Device dev;
  dev.before_run([](const std::string &root) {
    // Detaching and removing the root before the body makes the chroot fail.
    umount2(root.c_str(), MNT_DETACH);
    rmdir(root.c_str());
  });
  bed::Run r = bed::run(dev, [] {
    put("/tmp/ran", "the body ran");
    printf("ran\n");
    return 42;
  });
  // Neither the body's exit code nor its output may appear, and its file must not exist in this
  // process's /tmp.
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.why.find("chroot"), std::string::npos) << r.why;
  EXPECT_NE(r.exit_code, 42);
  EXPECT_EQ(r.out, "");
  struct stat st;
  EXPECT_NE(stat("/tmp/ran", &st), 0);  // the case process's own /tmp
}

// Run by the case below on a machine that refuses the sandbox or its loop
// devices.
TEST(Sandbox, DISABLED_NeedsTheBed)
{
  // The require macro must stop these cases before their print when the bed is refused; the case
  // below checks that the line never appears.
  REQUIRE_BED();
  printf("ran without a sandbox\n");
}

TEST(Sandbox, DISABLED_NeedsLoopDevices)
{
  REQUIRE_LOOP_BED();
  printf("ran without loop devices\n");
}

TEST(Sandbox, ACaseWithoutItsBedFailsAsRootAndSkipsOnlyWithoutRoot)
{
  // YOX_BED_REFUSE names a step for the bed to refuse, unshare or the loop device set-up; reason
  // is the text the refusal gives.
  struct Row { const char *test, *refuse, *reason; };
  const Row rows[] = {
      {"Sandbox.DISABLED_NeedsTheBed", "unshare", "unshare(CLONE_NEWNS | CLONE_NEWIPC): refused"},
      {"Sandbox.DISABLED_NeedsLoopDevices", "loop", "open /dev/loop-control: refused"},
  };
  for (const Row &row : rows) {
    int status = 0;
    std::string out = self_run(row.test, &status, std::string("YOX_BED_REFUSE=") + row.refuse);
    EXPECT_EQ(out.find("ran without"), std::string::npos) << out;
    // geteuid of this process decides, and self_run's child runs as the same user: as root the
    // refused bed fails the case with a nonzero exit, otherwise the case is skipped and the
    // program exits 0.
    if (geteuid() == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
      EXPECT_NE(out.find(std::string("no test bed: ") + row.reason), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("[  FAILED  ] ") + row.test), std::string::npos) << out;
      EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
      EXPECT_NE(out.find("the sandbox needs root"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("[  SKIPPED ] ") + row.test), std::string::npos) << out;
    }
  }
}

TEST(Sandbox, ProgramsOfTheBuildRunInside)
{
  REQUIRE_BED();
  // The updater must start and end normally, whatever its exit code, with no exec error from the
  // bed.
  bed::Run r = bed::exec(bed::Device(), {bed::updater_path(), "-h"});
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.err.find("bed: exec"), std::string::npos) << r.err;

  // A missing program still counts as started: the sandbox was made and only exec failed, which
  // gives 127 and the bed's message.
  bed::Run missing = bed::exec(bed::Device(), {"/no/such/program"});
  ASSERT_TRUE(missing.started) << missing.why;
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("bed: exec /no/such/program"), std::string::npos) << missing.err;
}

// The bed decides where it makes a vfat device: on a kernel without vfat
// nothing is built and the run says so, whoever chose vfat.
TEST(Sandbox, AVfatDeviceIsASkipOnlyWithoutTheKernelsVfat)
{
  REQUIRE_LOOP_BED();
  bed::Device dev;
  dev.block_device("/dev/sda4", "vfat", 2048).device_file("/dev/sda4", "/zImage", "old kernel");
  bed::Run r = bed::run(dev, [] { return 0; });
  // Whether vfat is a skip depends only on filesystem_available: with vfat the device is built and
  // its file readable, without it the run is skipped with a reason starting "no vfat: ".
  if (bed::filesystem_available("vfat", nullptr)) {
    EXPECT_FALSE(r.skipped) << r.why;
    ASSERT_TRUE(r.started) << r.why;
    EXPECT_EQ(r.device_read("/dev/sda4", "/zImage"), "old kernel");
  } else {
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.skipped);
    EXPECT_EQ(r.why.rfind("no vfat: ", 0), 0u) << r.why;
  }
  // Every other failure of the set-up stays a failure.
  bed::Device bad;
  // ntfs is not vfat, so its failed set-up is not a skip.
  bad.block_device("/dev/sda4", "ntfs", 2048);
  bed::Run failed = bed::run(bad, [] { return 0; });
  EXPECT_FALSE(failed.started);
  EXPECT_FALSE(failed.skipped) << failed.why;
}

TEST(Sandbox, AFatBootDeviceMountsOnlyAsVfat)
{
  REQUIRE_LOOP_BED();
  bed::Device dev;
  dev.block_device("/dev/yarvboot2", "vfat", 2048).device_file("/dev/yarvboot2", "/zImage", "old kernel");
  bed::Run r = bed::run(dev, [] {
    mkdir("/tmp/bootmnt", 0777);
    errno = 0;
    // The FAT device must refuse an ext2 mount and accept a vfat one.
    if (mount("/dev/yarvboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) == 0 ||
        mount("/dev/yarvboot2", "/tmp/bootmnt", "vfat", MS_SILENT, nullptr) != 0) {
      return 1;
    }
    // put's result is the body's exit code: 0 only when the file was written.
    return put("/tmp/bootmnt/rd.bin", "new ramdisk");
  });
  REQUIRE_STARTED(r);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.device_read("/dev/yarvboot2", "/zImage"), "old kernel");
  EXPECT_EQ(r.device_read("/dev/yarvboot2", "/rd.bin"), "new ramdisk");
}

// Run by the case below in a process of its own: it must fail, once for
// each body, and only in the case process.
TEST(Sandbox, DISABLED_FailsInside)
{
  // Two bodies in a row: ADD_FAILURE inside the first must fail the case once, and the exception
  // of the second ends its child with exit 255 while the run still counts as started, as the case
  // below expects.
  bed::run(bed::Device(), [] {
    ADD_FAILURE() << "seen inside";
    return 0;
  });
  bed::Run r = bed::run(bed::Device(), []() -> int { throw std::runtime_error("thrown inside"); });
  printf("thrown: started %d exit %d\n", r.started, r.exit_code);
}

TEST(Sandbox, TheSampleDeviceStartsTheUpdaterFromItsPatch)
{
  REQUIRE_BED();
  // r.read sees the root after the run, so these files are what the sample device put into the
  // patch directory for the updater.
  bed::Run r = bed::exec(bed::sample_device(), bed::sample_update_command());
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.err.find("bed: exec"), std::string::npos) << r.err;
  std::string patch = bed::kPatchDir;
  EXPECT_NE(r.read(patch + "/VERSION").find("buildnumber=\"7321\""), std::string::npos);
  EXPECT_FALSE(r.read(patch + "/hda1.tgz").empty());
  EXPECT_FALSE(r.read(patch + "/zImage").empty());
}

TEST(Sandbox, ACheckFailingInsideFailsTheCase)
{
  REQUIRE_BED();
  int status = 0;
  std::string out = self_run("Sandbox.DISABLED_FailsInside", &status);
  // The child program must exit nonzero and print the bed's messages for both bodies, with the
  // failure's text and the exception's.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
  EXPECT_NE(out.find("a check failed inside the sandbox"), std::string::npos) << out;
  EXPECT_NE(out.find("seen inside"), std::string::npos) << out;
  EXPECT_NE(out.find("the body threw: thrown inside"), std::string::npos) << out;
  EXPECT_NE(out.find("thrown: started 1 exit 255"), std::string::npos) << out;
  // One run of the case: the failing child did not go on with the program.
  size_t runs = 0;
  // at is advanced past each match so the next search finds the following line.
  for (size_t at = 0; (at = out.find("[ RUN      ]", at)) != std::string::npos; ++at) {
    ++runs;
  }
  EXPECT_EQ(runs, 1u) << out;
}

TEST(Sandbox, TheEnvironmentReachesExecutedPrograms)
{
  REQUIRE_BED();
  // A library that is no sanitizer runtime, preloaded into the updater:
  // a sanitized updater must still start.
  std::ifstream maps("/proc/self/maps");
  std::string libc;
  // The first mapped line naming /libc.so gives the path, which starts at the line's first '/'.
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libc.so") != std::string::npos) {
      libc = line.substr(at);
      break;
    }
  }
  ASSERT_FALSE(libc.empty());
  bed::Device dev;
  // env sets the variables for executed programs as well as for bodies; LD_PRELOAD carries the
  // libc found above.
  dev.env("YOX_BED_PROBE", "seen").env("LD_PRELOAD", libc);
  bed::Run env = bed::exec(dev, {"/usr/bin/env"});
  ASSERT_TRUE(env.started) << env.why;
  // The leading newline makes the match a whole line, not the tail of another variable; PATH must
  // be the bed's default.
  EXPECT_NE(env.out.find("\nYOX_BED_PROBE=seen\n"), std::string::npos) << env.out;
  EXPECT_NE(env.out.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
            std::string::npos);
  bed::Run up = bed::exec(dev, {bed::updater_path(), "-h"});
  ASSERT_TRUE(up.started) << up.why;
  // The updater must not report its runtime out of order, and its syslog lines must arrive.
  EXPECT_EQ(up.err.find("runtime does not come first"), std::string::npos) << up.err;
  EXPECT_FALSE(up.syslog.empty()) << up.err;
}

TEST(Sandbox, ASerialPortCarriesBytesToTheCase)
{
  REQUIRE_BED();
  bed::Device dev;
  dev.serial_port("/dev/ttyS1");
  bed::Run r = bed::run(dev, [] {
    int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    struct termios t;
    // Any failing step of the set-up returns 1 before anything is written.
    if (fd < 0 || tcgetattr(fd, &t) != 0 || cfsetspeed(&t, B9600) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
      return 1;
    }
    if (write(fd, "1\n\0", 3) != 3 || tcdrain(fd) != 0) {
      return 2;
    }
    close(fd);
    return 0;
  });
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_EQ(r.exit_code, 0);
  // The expected bytes are built with their length, 3, since the NUL would end a plain C string;
  // tcdrain above waited until all three were sent.
  EXPECT_EQ(r.serial["/dev/ttyS1"], std::string("1\n\0", 3));
}

TEST(Sandbox, AHangingChildIsKilled)
{
  REQUIRE_BED();
  bed::Device dev;
  // With a timeout of 1 the 30-second sleep is killed by SIGKILL and the run marks it timed out.
  dev.timeout(1);
  bed::Run r = bed::exec(dev, {"/bin/sleep", "30"});
  ASSERT_TRUE(r.started) << r.why;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

}  // namespace
