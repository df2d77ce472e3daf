// The hard guard's source list, exposed for its own tests (every pattern must compile).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zz::approvals::detail {

// What a row stands for: the guard picks a row by this, never by its words (two rows may share
// a description, and a description may be reworded).
enum class HardGuardRow {
  delete_root_or_home,
  filesystem_format,
  device_write,
  drive_format,
  delete_drive_root,
  power,
  registry_delete,
  network_shell,
  network_powershell,
  fork_bomb,
  chmod_root,
};

struct HardGuardSource {
  HardGuardRow row;
  std::string_view pattern;
  std::string_view description;
};

// The patterns with their descriptions, in table order.
std::span<const HardGuardSource> hard_guard_sources();

// How many patterns compiled into the shared table (builds it on first use).
std::size_t hard_guard_compiled_count();

}  // namespace zz::approvals::detail
