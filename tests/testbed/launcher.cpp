// yox_sandbox [program [argument...]]: builds the sample device with its
// sample patch and runs the program in it (by default the updater, started
// from the patch directory), then shows what the device was left with.
#include "testbed.h"

#include <syslog.h>

#include <stdio.h>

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

}  // namespace

int main(int argc, char **argv)
{
  std::string why;
  if (!bed::sandbox_available(&why)) {
    fprintf(stderr, "yox_sandbox: no sandbox here: %s\n", why.c_str());
    return 2;
  }
  std::vector<std::string> command(argv + 1, argv + argc);
  if (command.empty()) {
    command = bed::sample_update_command();
  }
  bed::Run r = bed::exec(bed::sample_device(), command);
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
