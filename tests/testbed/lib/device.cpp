// The device description: each call records what the root will hold.
#include "testbed.h"

#include <utility>

namespace bed {

// Steps are kept in call order, so a later file, dir, symlink or remove of the same path comes
// after the earlier one; every setter returns the device for chaining.
Device &Device::file(const std::string &path, const std::string &content, mode_t mode)
{
  steps.push_back({Op::File, path, content, mode});
  return *this;
}

Device &Device::dir(const std::string &path, mode_t mode)
{
  steps.push_back({Op::Dir, path, "", mode});
  return *this;
}

Device &Device::symlink(const std::string &path, const std::string &target)
{
  // The target goes in the content field, and the mode is always 0777.
  steps.push_back({Op::Symlink, path, target, 0777});
  return *this;
}

Device &Device::remove(const std::string &path)
{
  steps.push_back({Op::Remove, path, "", 0});
  return *this;
}

// A repeated mountpoint updates that entry's size and read-only flag in place rather than adding a
// second volume.
Device &Device::volume(const std::string &mountpoint, unsigned size_kb, bool readonly)
{
  for (auto &v : volumes) {
    if (v.mountpoint == mountpoint) {
      v.size_kb = size_kb;
      v.readonly = readonly;
      return *this;
    }
  }
  volumes.push_back({mountpoint, size_kb, readonly});
  return *this;
}

Device &Device::dyn_module(const std::string &value)
{
  dyn_module_value = value;
  return *this;
}

Device &Device::install_flag(const std::string &value)
{
  install_flag_value = value;
  return *this;
}

Device &Device::block_device(const std::string &devpath, const std::string &fstype, unsigned size_kb)
{
  // Starts with the given size_kb, no source and no files; the copy and at variants below instead
  // give size 0 and a source path, and differ from each other only in the last flag.
  blocks.push_back({devpath, fstype, size_kb, {}, "", false});
  return *this;
}

Device &Device::block_device_copy(const std::string &devpath, const std::string &fstype, const std::string &from)
{
  blocks.push_back({devpath, fstype, 0, {}, from, false});
  return *this;
}

Device &Device::block_device_at(const std::string &devpath, const std::string &fstype, const std::string &from)
{
  blocks.push_back({devpath, fstype, 0, {}, from, true});
  return *this;
}

Device &Device::volume_at(const std::string &mountpoint, const std::string &fstype, const std::string &from,
                          bool copy)
{
  volumes_at.push_back({mountpoint, fstype, from, copy});
  return *this;
}

// Files go to the first block with this devpath, so that block must be declared first; otherwise a
// placeholder block of type "?" holds them.
Device &Device::device_file(const std::string &devpath, const std::string &path, const std::string &content,
                            mode_t mode)
{
  for (auto &b : blocks) {
    if (b.devpath == devpath) {
      b.files.push_back({Op::File, path, content, mode});
      return *this;
    }
  }
  // No such device: the build of the root reports it.
  blocks.push_back({devpath, "?", 0, {{Op::File, path, content, mode}}, "", false});
  return *this;
}

Device &Device::standin_fail(const std::string &name, int nth_call, int exit_status, int kill_signal)
{
  failures.push_back({name, nth_call, exit_status, kill_signal});
  return *this;
}

// The same failure record as standin_fail, with exit status 0 and the trailing flag set.
Device &Device::standin_kill_shell(const std::string &name, int nth_call, int kill_signal)
{
  failures.push_back({name, nth_call, 0, kill_signal, true});
  return *this;
}

Device &Device::standin_fail_on_arg(const std::string &name, const std::string &arg, int exit_status)
{
  arg_failures.push_back({name, arg, exit_status});
  return *this;
}

Device &Device::sfdisk_output(const std::string &text)
{
  sfdisk_text = text;
  return *this;
}

// Keyed by partition number: a second call for the same number replaces the text.
Device &Device::sfdisk_partition(int number, const std::string &text)
{
  sfdisk_parts[number] = text;
  return *this;
}

Device &Device::serial_port(const std::string &path)
{
  serial_ports.push_back(path);
  return *this;
}

// Pairs are appended, duplicates included; child_environment applies them in order, so the last
// value of a key wins, and a non-empty LD_PRELOAD also adds verify_asan_link_order=0 to
// ASAN_OPTIONS.
Device &Device::env(const std::string &key, const std::string &value)
{
  envs.emplace_back(key, value);
  return *this;
}

Device &Device::user(const std::string &name, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                      const std::string &gecos)
{
  users.push_back({name, uid, gid, groups, gecos});
  return *this;
}

// Functions accumulate in call order; each call adds one rather than replacing the earlier ones.
Device &Device::before_run(std::function<void(const std::string &root)> fn)
{
  before.push_back(std::move(fn));
  return *this;
}

Device &Device::after_run(std::function<void(const std::string &root)> fn)
{
  after.push_back(std::move(fn));
  return *this;
}

Device &Device::timeout(unsigned seconds)
{
  timeout_s = seconds;
  return *this;
}

Device &Device::own_pids()
{
  pid_namespace = true;
  return *this;
}

}  // namespace bed
