// The command table: for each command name the guard knows, what running it means for the
// reading. Wrappers (`sudo`, `nice`, `strace`, ...) give way to the command they run; shells,
// `eval`, `watch`, `su -c`, `sg`, `script -c` and `trap` run their text as shell text; `find`
// runs `-exec` commands on what it finds and prints it for `xargs`; `cd`, `pushd`, `popd` and
// `env -C` move the folder; `set`, `shift`, `read`, `printf -v` and the declarations set values;
// `echo`, `printf`, `cat`, `which` and `pwd` give output a later command may read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/read_shell.hpp"

namespace zz::approvals {

// Times one command's words may be rewritten (`env -S`, `xargs`): each rewrite copies the
// words after it, so past this the reading stops.
inline constexpr int kMaxRewrites = 16;

// The handlers of command names: what each one runs, reads or changes.
void run_command(shell::Evaluator& ev, shell::Call& call);
// An assignment of `name` in the shell (`global`) or in one command's environment, judged for
// what it makes later programs run: the folders names are looked up in, libraries loaded
// first, start-up scripts, options that load code, functions given through the environment.
void judge_assignment(shell::Evaluator& ev, const std::string& name, const Word& value,
                      bool global, std::string_view command = {});
// Whether an assignment of `name` in the shell can matter to judge_assignment.
bool assignment_judged(std::string_view name);
// What `echo` or `printf` with these arguments print, when it can be known.
std::optional<std::string> printed_text(shell::Evaluator& ev, std::string_view name,
                                        const std::vector<Word>& args);

// The command table as the reading's command host.
shell::CommandHost& command_table();

}  // namespace zz::approvals
