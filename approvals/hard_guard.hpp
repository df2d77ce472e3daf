// The hard guard: a fixed, built-in list of dangerous-command patterns. A shell preflight that
// matches one carries its description, and the policy then always asks while the guard is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zz::approvals {

// The description of the first pattern, in table order, found anywhere in `command`; nothing
// when none matches. The table is compiled once per process; safe from any thread.
std::optional<std::string> hard_guard_match(std::string_view command);

}  // namespace zz::approvals
