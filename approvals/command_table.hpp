// The command table: for each command name the guard knows, what running it means for the
// reading. Wrappers (`sudo`, `nice`, `strace`, ...) give way to the command they run; shells,
// `eval`, `watch`, `su -c`, `sg`, `script -c` and `trap` run their text as shell text; `find`
// runs `-exec` commands on what it finds and prints it for `xargs`; `cd`, `pushd`, `popd` and
// `env -C` move the folder; `set`, `shift`, `read`, `printf -v` and the declarations set values;
// `echo`, `printf`, `cat`, `which` and `pwd` give output a later command may read.
#pragma once

#include "approvals/shell_eval.hpp"

namespace zz::approvals::shell {

// Times one command's words may be rewritten (`env -S`, `xargs`): each rewrite copies the
// words after it, so past this the reading stops.
inline constexpr int kMaxRewrites = 16;

}  // namespace zz::approvals::shell
