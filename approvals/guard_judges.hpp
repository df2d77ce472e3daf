// The judges of the guarded classes, over the commands a reading found: recursive deletes of /,
// the home folder or a top-level folder; writes to block devices and formats; recursive chmod
// and chown of / or the home folder; moves of either; power-off and reboot; kills of every
// process. Each judge is exact where the words are known, and names what it could not know where
// that decides whether the command falls in its class.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/read_shell.hpp"

namespace zz::approvals {

// The destructive classes the judges read from the commands themselves.
enum class GuardClass {
  delete_root_or_home,
  delete_top_level,
  dd_to_device,
  device_write,
  format,
  chmod_root,
  chmod_home,
  chown_root,
  chown_home,
  move_root_or_home,
  power,
  kill_all,
  wipe_root_or_home,
  acl_root_or_home,
  ssh_keys,
  secret_store,
  system_change,
  run_level,
  kill_user,
};

struct GuardClassInfo {
  GuardClass cls;
  std::string_view description;  // what the guard tells the user it matched
};
inline constexpr std::array<GuardClassInfo, 19> kGuardClasses = {{
    {GuardClass::delete_root_or_home, "recursive delete of / or ~"},
    {GuardClass::delete_top_level, "recursive delete of a top-level folder"},
    {GuardClass::dd_to_device, "raw write to a device (dd of=/dev/\u2026)"},
    {GuardClass::device_write, "write to a block device"},
    {GuardClass::format, "filesystem format (mkfs)"},
    {GuardClass::chmod_root, "recursive chmod of /"},
    {GuardClass::chmod_home, "recursive chmod of ~"},
    {GuardClass::chown_root, "recursive chown of /"},
    {GuardClass::chown_home, "recursive chown of ~"},
    {GuardClass::move_root_or_home, "move of / or ~"},
    {GuardClass::power, "shutdown/reboot"},
    {GuardClass::kill_all, "kill of every process"},
    {GuardClass::wipe_root_or_home, "the files of / or ~ overwritten or emptied"},
    {GuardClass::acl_root_or_home, "recursive ACL change of / or ~"},
    {GuardClass::ssh_keys, "change of the user's SSH keys"},
    {GuardClass::secret_store, "change of the user's stored keys (keyring or key vault)"},
    {GuardClass::system_change, "recursive change of a system folder"},
    {GuardClass::run_level, "change of the run level"},
    {GuardClass::kill_user, "kill of every process of the user"},
}};
std::string_view describe(GuardClass c);

struct Judgement {
  std::optional<GuardClass> verdict;   // the class of the first command that falls in one
  std::optional<std::string> unknown;  // else what the first doubtful one could not know
};

Judgement judge_reading(const ShellReading& reading, const ShellHome& home);

// A program one of the judges reads by its arguments.
bool is_judged_program(std::string_view name);
// The same, with the programs a judge reads that may also run what they are given.
bool is_guarded_program(std::string_view name);

}  // namespace zz::approvals
