// yox_sandbox [--patch DIR] [program [argument...]]: builds the sample
// device with its sample patch (or the patch directory DIR that the patch
// maker made) and runs the program in it (by default the updater, started
// from the patch directory), then shows what the device was left with.
// yox_sandbox --sample-input DIR: writes the sample patch's input files
// for the patch maker into DIR.
#include "patch.h"
#include "testbed.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <sys/stat.h>

#include <stdio.h>
#include <fstream>

namespace {

void show(const char *title, const std::string &text)
{
  printf("-- %s\n", title);
  if (text.empty()) {
    printf("(none)\n");
  } else {
    printf("%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
  }
}

// The sample patch's input files under dir; false with a message.
bool write_inputs(const std::string &dir)
{
  for (const auto &f : bed::patch_inputs(bed::PatchSpec{})) {
    const std::string path = dir + "/" + f.first;
    for (size_t at = dir.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at) {
      mkdir(path.substr(0, at).c_str(), 0755);
    }
    std::ofstream out(path, std::ios::binary);
    out << f.second;
    if (!out.good()) {
      fprintf(stderr, "yox_sandbox: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  std::vector<std::string> command(argv + 1, argv + argc);
  if (command.size() == 2 && command[0] == "--sample-input") {
    if (mkdir(command[1].c_str(), 0755) != 0) {
      fprintf(stderr, "yox_sandbox: %s: %s\n", command[1].c_str(), strerror(errno));
      return 2;
    }
    return write_inputs(command[1]) ? 0 : 2;
  }
  std::string why;
  if (!bed::sandbox_available(&why)) {
    fprintf(stderr, "yox_sandbox: no sandbox here: %s\n", why.c_str());
    return 2;
  }
  std::string patch_dir;
  if (command.size() >= 2 && command[0] == "--patch") {
    patch_dir = command[1];
    command.erase(command.begin(), command.begin() + 2);
  }
  if (command.empty()) {
    command = bed::sample_update_command();
  }
  bed::Run r = bed::exec(patch_dir.empty() ? bed::sample_device() : bed::sample_device(bed::files_under(patch_dir)),
                         command);
  if (!r.started) {
    fprintf(stderr, "yox_sandbox: the sandbox could not be built: %s\n", r.why.c_str());
    return 2;
  }
  std::string cmdline;
  for (const auto &w : command) {
    cmdline += (cmdline.empty() ? "" : " ") + w;
  }
  printf("-- ran %s on the sample device\n", cmdline.c_str());
  if (r.exited) {
    printf("exit status %d\n", r.exit_code);
  } else {
    printf("killed by signal %d%s\n", r.signal, r.timed_out ? " (timed out)" : "");
  }
  show("standard output", r.out);
  show("standard error", r.err);
  show("/tmp/update.progress", r.read("/tmp/update.progress"));
  show("/tmp/update.message", r.read("/tmp/update.message"));
  show("/var/log/yarvupdate.log", r.read("/var/log/yarvupdate.log"));
  std::string lines;
  for (const auto &l : r.syslog) {
    static const char *const kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    lines += std::string(kLevels[l.priority & 7]) + ": " + l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
  }
  show("syslog", lines);
  std::string calls;
  for (const auto &c : r.calls) {
    calls += c.path;
    for (const auto &a : c.argv) {
      calls += " " + a;
    }
    calls += "\n";
  }
  show("stand-in calls", calls);
  return 0;
}
