// The little languages of tools the guard reads: sed scripts, the editor's ex commands, the
// partition editor's commands. What each writes and what it runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zz::approvals {

struct ScriptEffects {
  std::vector<std::string> writes;  // files it writes
  std::vector<std::string> shell;   // shell text it runs
  bool runs_its_text = false;       // it runs text it makes (sed's `e`), not knowable here
};

// A sed script: `w FILE`, `W FILE` and the `w` flag of `s` write; `e` and the `e` flag run.
ScriptEffects sed_script(std::string_view script);

// Ex commands (`vim -c`, `+cmd`): `w[rite][!] [>>] FILE`, `sav[eas] FILE` and `up[date]`
// write; `!cmd`, `r !cmd`, `w !cmd` and `sil[ent] !cmd` run shell text.
ScriptEffects ex_commands(std::string_view text);

// Whether a word of parted's commands changes the partition table: any command but those that
// only show (parted takes unique prefixes: `mkl` is mklabel).
bool parted_changes(std::string_view commands);

}  // namespace zz::approvals
