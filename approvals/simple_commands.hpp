// A reading of a shell text as the shell would run it, for the hard guard: words after brace
// expansion, quote removal and the expansions that can be known without running anything
// (`~`, `$HOME`, `${HOME:?}`, `$USER`, variables set earlier in the text, `$(which rm)`), the
// commands in the order they run with their wrappers taken off, and the folder each one runs
// in after a `cd`. Quoted text is never split into commands; the bodies given to `sh -c`,
// `bash -c`, `su -c`, `flock -c`, `watch` and `eval`, a script fed to a shell on its standard
// input (a here-document, or `echo`/`printf` of known text piped into it), and command
// substitutions are read as commands because the shell runs them. `xargs` runs its command with
// the items piped into it when they are known, and `env -S` with its string split.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zz::approvals {

// The user whose commands are read: `~`, `$HOME` and `$USER` stand for these. An empty field is
// unknown, and words that use it are not judged.
struct ShellHome {
  std::string home;  // absolute
  std::string user;

  // HOME (else the password database's home folder) and USER (else the password database's
  // name) of this process.
  static ShellHome of_process();
};

struct Word {
  // The text after quote removal and known expansions.
  std::string value;
  // The same as a glob pattern (fnmatch): unquoted `*`, `?` and `[` stay active, quoted ones
  // are escaped with a backslash.
  std::string pattern;
  bool glob = false;     // an unquoted `*`, `?` or `[` is in it
  bool unknown = false;  // holds an expansion whose value cannot be known before running
  bool quoted = false;   // some part of it was quoted or escaped
};

// A word that no shell expansion touches, its pattern matching just its value: an item given by
// `xargs` or split by `env -S`, a folder the reader knows.
Word literal_word(std::string value);

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<<", "<<-", "<<<", "<&"
  Word target;
  int fd = -1;  // the descriptor written before the operator, or -1 for the operator's own
};

// One simple command, its wrappers (`sudo`, `env`, `nice`, `timeout`, ...) and leading
// assignments taken off.
struct Command {
  std::string name;        // the command word without its folder; empty for none or unknown
  std::vector<Word> args;  // the words after it
  std::vector<Redirect> redirects;
  std::optional<std::string> cwd;  // the folder it runs in, when an earlier `cd` set it
  std::string function;            // the function whose body it is in, if any
  std::string separator;           // the operator that ended it: ";", "|", "&", "&&", "\n", ...
};

struct ShellReading {
  std::vector<Command> commands;   // in the order they run
  std::vector<std::string> texts;  // the text itself, then each body read again
  bool cut_short = false;          // some body was nested too deeply to be read
};

// Reads `text`, run in the folder `cwd` (absolute; empty when unknown). Linear in its length for
// each level of bodies read again; bodies nested deeper than a fixed bound, and words rewritten
// or printed past a fixed bound, are not read and mark the reading cut short.
ShellReading read_shell(std::string_view text, const ShellHome& home, std::string_view cwd = {});

// How a command's options are written, for finding its first operand.
struct OptionSpec {
  std::string_view short_values;                  // short options that take a value
  std::span<const std::string_view> long_values;  // long options that take the next word
  std::string_view stops = {};                    // short options after which nothing runs
  bool assignments = false;                       // NAME=value words count as options (env)
};

// The index of the first operand in `words` at or after `from`: options and their values
// skipped, and `--` as well. `std::string_view::npos` when a stop option came first.
std::size_t skip_options(std::span<const Word> words, std::size_t from, const OptionSpec& spec);

// The folder `word` names, taken against `cwd` when relative: an absolute path without `.`,
// `..` and doubled slashes. Nothing when it cannot be known (an unknown expansion, a glob, a
// relative name without a known `cwd`).
std::optional<std::string> resolve_folder(const std::optional<std::string>& cwd, const Word& word);

// A long option as written, maybe shortened to a unique prefix and with `=value`: its full name
// among `names`, or empty.
std::string_view long_option(std::string_view written, std::span<const std::string_view> names);

// The word's text after its last slash.
std::string_view base_name(std::string_view word);

// NAME=value.
bool is_assignment(std::string_view word);

}  // namespace zz::approvals
