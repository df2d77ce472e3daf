// The guard's reading of a shell text: the shell library's reading, with the command table that
// knows what the commands it finds do.
#pragma once

#include <cstddef>
#include <string_view>

#include "shell/eval/evaluator.hpp"

namespace zz::approvals {

// The reading's names, as the guard's judges and handlers use them.
using shell::Command;
using shell::kReadingBudget;
using shell::literal_word;
using shell::MadeFile;
using shell::Redirect;
using shell::ShellHome;
using shell::ShellReading;
using shell::unknown_word;
using shell::Word;

// Reads `text`, run in the folder `cwd` (absolute; empty when unknown).
ShellReading read_shell(std::string_view text, const ShellHome& home, std::string_view cwd = {},
                        std::size_t budget = shell::kReadingBudget);

}  // namespace zz::approvals
