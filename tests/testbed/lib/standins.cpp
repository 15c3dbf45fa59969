// Stand-ins for the device's commands that Debian lacks or has in another
// form. They are shell scripts, so they are host programs in every build
// (an emulated program can start host programs only). Each call appends one
// record to the stand-ins' directory in the root: fields separated by NUL,
// opened by the field "@call", then the name, the path it was started by
// and the arguments.
#include "internal.h"

#include <string.h>

namespace bed {
namespace detail {

const char *const kStandinDir = "/.testbed";

namespace {

struct Standin { const char *name; const char *path; };
constexpr Standin kStandins[] = {
    {"sfdisk", "/sbin/sfdisk"},
    {"cksum", "/usr/bin/cksum"},
    {"reboot", "/sbin/reboot"},
    {"poweroff", "/sbin/poweroff"},
    {"halt", "/sbin/halt"},
    {"J30DisableNCQ.sh", "/usr/yarv/etc/rc.d/J30DisableNCQ.sh"},
    {"mount", "/bin/mount"},
    {"umount", "/bin/umount"},
};

std::string quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// What the stand-in does on an ordinary call.
std::string body_of(const std::string &name, const Device &dev)
{
  std::string dir = kStandinDir;
  if (name == "sfdisk") {
    std::string s = "for a in \"$@\"; do\n  case $a in\n";
    for (const auto &p : dev.sfdisk_parts) {
      s += "    -N" + std::to_string(p.first) + ") cat " + dir + "/sfdisk.N" + std::to_string(p.first) +
           "; exit 0 ;;\n";
    }
    s += "  esac\ndone\ncat " + dir + "/sfdisk.out\n";
    return s;
  }
  if (name == "cksum") {
    // Without options the host's tool prints the POSIX CRC, as the
    // device's does. "-o 3" is the device's algorithm 3: the 32-bit CRC
    // of the bytes alone, zlib's crc32, as the bed's own program prints it.
    std::string crc3;
    for (const auto &w : command_for({YOX_CKSUM3_PATH})) {
      crc3 += quote(w) + " ";
    }
    return "case $1 in\n"
           "  -o) [ \"$2\" = 3 ] || { echo \"cksum: -o $2 is not supported here\" >&2; exit 1; }; shift 2 ;;\n"
           "  -o3) shift ;;\n"
           "  *) exec " + dir + "/cksum.real \"$@\" ;;\n"
           "esac\n"
           // The device's tool, too, reads a later word that begins with
           // '-' as an option, not as a file.
           "for a in \"$@\"; do case $a in -?*) echo \"cksum: invalid option $a\" >&2; exit 1 ;; esac; done\n"
           "exec " + crc3 + "\"$@\"\n";
  }
  if (name == "mount" || name == "umount") {
    return "exec " + dir + "/" + name + ".real \"$@\"\n";
  }
  return "exit 0\n";
}

}  // namespace

bool is_standin(const std::string &name)
{
  for (const auto &s : kStandins) {
    if (name == s.name) {
      return true;
    }
  }
  return false;
}

std::vector<Script> standin_scripts(const Device &dev)
{
  std::string dir = kStandinDir;
  std::vector<Script> out;
  for (const auto &s : kStandins) {
    std::string name = s.name;
    std::string sh = "#!/bin/sh\n# test-bed stand-in: " + name + "\n";
    sh += "printf '%s\\0' @call " + quote(name) + " \"$0\" \"$@\" >>" + dir + "/calls\n";
    // The call count with builtins only: a stand-in costs one shell.
    std::string count = quote(dir + "/n." + name);
    sh += "n=0; read n 2>/dev/null <" + count + "; n=$((n + 1)); echo $n >" + count + "\n";
    std::string cases;
    for (const auto &f : dev.failures) {
      if (f.name != name) {
        continue;
      }
      cases += "  " + std::to_string(f.nth) + ") ";
      if (f.shell) {
        // Only a shell parent: a program that ran the stand-in directly is
        // never the target.
        std::string sig = std::to_string(f.signal);
        cases += "c=; read c </proc/$PPID/comm; [ \"$c\" = sh ] && kill -" + sig + " $PPID; kill -" + sig +
                 " $$; exit 1 ;;\n";
      } else if (f.signal != 0) {
        cases += "kill -" + std::to_string(f.signal) + " $$; exit 1 ;;\n";
      } else {
        cases += "echo " + quote(name + ": failing as the case asked") + " >&2; exit " +
                 std::to_string(f.status) + " ;;\n";
      }
    }
    if (!cases.empty()) {
      sh += "case $n in\n" + cases + "esac\n";
    }
    std::string arg_cases;
    for (const auto &f : dev.arg_failures) {
      if (f.name != name) {
        continue;
      }
      arg_cases += "    " + quote(f.arg) + ") ";
      if (f.status != 0) {
        arg_cases += "echo " + quote(name + ": failing as the case asked") + " >&2; ";
      }
      arg_cases += "exit " + std::to_string(f.status) + " ;;\n";
    }
    if (!arg_cases.empty()) {
      sh += "for a in \"$@\"; do\n  case $a in\n" + arg_cases + "  esac\ndone\n";
    }
    sh += body_of(name, dev);
    out.push_back({s.path, sh});
  }
  out.push_back({dir + "/sfdisk.out", dev.sfdisk_text});
  for (const auto &p : dev.sfdisk_parts) {
    out.push_back({dir + "/sfdisk.N" + std::to_string(p.first), p.second});
  }
  return out;
}

std::vector<Call> read_calls(const std::string &root)
{
  std::vector<Call> calls;
  std::string raw;
  if (!read_file(root + kStandinDir + "/calls", &raw)) {
    return calls;
  }
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nul = raw.find('\0', pos);
    if (nul == std::string::npos) {
      nul = raw.size();
    }
    fields.push_back(raw.substr(pos, nul - pos));
    pos = nul + 1;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != "@call" || i + 2 >= fields.size()) {
      if (!calls.empty()) {
        calls.back().argv.push_back(fields[i]);
      }
      continue;
    }
    Call c;
    c.name = fields[i + 1];
    c.path = fields[i + 2];
    calls.push_back(c);
    i += 2;
  }
  return calls;
}

}  // namespace detail
}  // namespace bed
