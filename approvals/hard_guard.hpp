// The hard guard: a fixed, built-in list of dangerous-command patterns, and a reading of the
// command as the shell runs it for the destructive classes the patterns cannot see through. A
// shell preflight that matches carries the description, and the policy then always asks while
// the guard is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/expand/expander.hpp"

namespace zz::approvals {

using shell::ShellHome;

// The description of the first pattern, in table order, found anywhere in `command` (or in a
// body it runs through `sh -c`, `bash -c` or `eval`); else that of the first command, in the
// order they run, of a destructive class: a recursive delete of /, a top-level folder or the
// home folder, a write to a block device, a recursive chmod, chown or chgrp of / or the home
// folder, a move of either, powering off or rebooting, a kill of every process, the fork bomb;
// or a text whose bodies nest too deeply to be read. Nothing when none matches. The table is
// compiled once per process; safe from any thread.
std::optional<std::string> hard_guard_match(std::string_view command);

// The same for a command run in the folder `cwd` (absolute; empty when unknown), so relative
// operands such as `*` are judged where they point.
std::optional<std::string> hard_guard_match_in(std::string_view command, std::string_view cwd);

// The same for the user `home` stands for, in place of this process's own.
std::optional<std::string> hard_guard_match(std::string_view command, const ShellHome& home,
                                            std::string_view cwd = {});

}  // namespace zz::approvals
