// Builds the sample device and runs a command in it.
#include "testbed.h"

#include <stdio.h>

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: %s program [argument...]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!bed::sandbox_available(&why)) {
    fprintf(stderr, "yox_sandbox: no sandbox here: %s\n", why.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  bed::Run r = bed::exec(bed::Device(), args);
  if (!r.started) {
    fprintf(stderr, "yox_sandbox: the sandbox could not be built: %s\n", r.why.c_str());
    return 2;
  }
  printf("status: %d\n", r.exit_code);
  printf("stdout:\n%s", r.out.c_str());
  printf("stderr:\n%s", r.err.c_str());
  for (const auto &l : r.syslog) {
    printf("syslog <%d> %s\n", l.priority, l.text.c_str());
  }
  return 0;
}
