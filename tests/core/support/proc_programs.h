// The programs of the process tests: real /bin/sh scripts on the sandboxed
// device, and what they report.
#ifndef CORE_PROC_PROGRAMS_H
#define CORE_PROC_PROGRAMS_H

#include <map>
#include <string>

#include "testbed.h"

namespace coretest {

// Reports to kReportPath what it was started with: a line per item
// ("argc", "session" (1 when it leads its session), "nice", "cwd", "env"
// (the exported names), "fdN" (each open descriptor's target)).
extern const char *const kReporter;   // /opt/proc/reporter
extern const char *const kReportPath; // /tmp/report
// Writes "out" to its standard output and "err" to its standard error,
// copies its standard input to /tmp/stdin and its descriptors 0 to 2 to
// /tmp/fds, one "N target" line each.
extern const char *const kRouter; // /opt/proc/router

// A device with both programs.
bed::Device ProcDevice();

// The report's lines as key -> value (a later line of the same key wins).
std::map<std::string, std::string> ParseReport(const std::string &text);

// Targets of this process's open descriptors, "N target" per line.
std::string OpenDescriptors();

} // namespace coretest

// A sandboxed run that started and ended with 0; its output otherwise.
#define ASSERT_RAN(r)                                                                                        \
    do {                                                                                                     \
        ASSERT_TRUE((r).started) << (r).why;                                                                 \
        ASSERT_TRUE((r).exited && (r).exit_code == 0) << "signal " << (r).signal << "\n" << (r).out << (r).err; \
    } while (0)

#endif
