/*
 * Defines the two shell scripts the process tests install on the sandboxed device. ProcDevice adds
 * both to a bed::Device as executable files. ParseReport turns the reporter's "key value" lines
 * into a map. OpenDescriptors lists this process's own open descriptors, for comparison with what
 * a started program reports.
 */
#include "support/proc_programs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>
#include <algorithm>

namespace coretest {

const char *const kReporter = "/opt/proc/reporter";
const char *const kReportPath = "/tmp/report";
const char *const kRouter = "/opt/proc/router";

namespace {

// $$ is the program itself: the script is run by the shell in its place.
const char *const kReporterScript = R"SH(#!/bin/sh
# Each line is appended on its own, so that the descriptors listed are the
# program's own and not the report's.
r=/tmp/report
echo "argc $#" > $r
echo "args $*" >> $r
for f in /proc/$$/fd/*; do
  echo "fd${f##*/} $(readlink $f)" >> $r
done
set -- $(cat /proc/$$/stat)
if [ "$6" = "$$" ]; then echo "session 1" >> $r; else echo "session 0" >> $r; fi
echo "nice ${19}" >> $r
echo "cwd $(readlink /proc/$$/cwd)" >> $r
# The exported names, less PWD, which the shell exports itself.
echo "env $(export -p | sed -n 's/^export \([A-Za-z_0-9]*\).*/\1/p' | grep -vx PWD | sort | tr '\n' ' ')" >> $r
)SH";

const char *const kRouterScript = R"SH(#!/bin/sh
: > /tmp/fds
for n in 0 1 2; do echo "$n $(readlink /proc/$$/fd/$n)" >> /tmp/fds; done
printf out
printf err >&2
cat > /tmp/stdin
)SH";

} // namespace

bed::Device ProcDevice()
{
    bed::Device dev;
    // Mode 0755 lets the device start each script directly through its #! line.
    dev.file(kReporter, kReporterScript, 0755).file(kRouter, kRouterScript, 0755);
    return dev;
}

std::map<std::string, std::string> ParseReport(const std::string &text)
{
    std::map<std::string, std::string> report;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first space only: "args a b" gives key "args" and value "a b", and a line
        // with no space gets an empty value.
        size_t sp = line.find(' ');
        report[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return report;
}

std::string OpenDescriptors()
{
    std::vector<int> fds;
    if (DIR *pDir = opendir("/proc/self/fd")) {
        // opendir holds a descriptor of its own while listing, and it is left out so only the
        // descriptors open before the call appear.
        const int self = dirfd(pDir);
        while (struct dirent *pEnt = readdir(pDir)) {
            // Skips "." and "..".
            if (pEnt->d_name[0] == '.')
                continue;
            int fd = atoi(pEnt->d_name);
            if (fd != self)
                fds.push_back(fd);
        }
        closedir(pDir);
    }
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) {
        char szTarget[512] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink neither terminates the buffer nor fails on long targets, so the returned length
        // is used and a failure is shown as "?".
        ssize_t n = readlink(link.c_str(), szTarget, sizeof(szTarget) - 1);
        out += std::to_string(fd) + " " + (n > 0 ? std::string(szTarget, static_cast<size_t>(n)) : "?") + "\n";
    }
    return out;
}

} // namespace coretest
