// The judges of the guarded classes, over the commands a reading found: recursive deletes of /,
// the home folder or a top-level folder; writes to block devices and formats; recursive chmod
// and chown of / or the home folder; moves of either; power-off and reboot; kills of every
// process. Each judge is exact where the words are known, and names what it could not know where
// that decides whether the command falls in its class.
#pragma once

#include <optional>
#include <string>

#include "approvals/read_shell.hpp"

namespace zz::approvals {

struct Judgement {
  std::optional<std::string> verdict;  // the class of the first command that falls in one
  std::optional<std::string> unknown;  // else what the first doubtful one could not know
};

Judgement judge_reading(const ShellReading& reading, const ShellHome& home);

// A program one of the judges reads by its arguments.
bool is_judged_program(std::string_view name);
// The same, with the programs a judge reads that may also run what they are given.
bool is_guarded_program(std::string_view name);

}  // namespace zz::approvals
