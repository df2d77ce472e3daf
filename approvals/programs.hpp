// The registry of programs the guard knows: one record per program, with its names, what each
// of its options and operands does with its value, how it runs what it is given, which judge
// reads it, and its own cases. Every list the guard keeps of programs (those that run their
// arguments, the handlers of the reading, the judged ones, the programs whose arguments are
// data) is read from here, so no two of them can disagree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/option_parser.hpp"

namespace zz::approvals {

// What a program does with the value of an option or with an operand.
enum class Effect : std::uint8_t {
  none,      // a setting, a count, a name: nothing on disk
  read,      // reads the path
  write,     // writes into the path (creates or overwrites it)
  truncate,  // cuts the file at the path short, or empties it
  remove,    // deletes the path
  mode,      // changes its permission bits
  acl,       // changes its access control list
  owner,     // changes its owner or group
  command,   // runs the value as a command line (words)
  shell,     // runs the value as shell text
  code,      // runs the value as code in the program's own language
  signal,    // sends a signal to the processes it names
  bus,       // calls a method over the message bus
  folder,    // the folder the files it writes go into (`--output-dir`)
};

std::string_view effect_name(Effect e);

// How the reading takes a program when it meets it.
enum class Reading : std::uint8_t {
  data,         // its arguments are data it reads, prints or counts; it runs none of them
  effects,      // its options and operands have the effects its record lists
  handler,      // a handler of the reading knows what it does (shells, eval, find, cd, ...)
  wrapper,      // it runs the command that follows its options
  interpreter,  // it runs code in its own language
};

// The reading's handlers, by what they do; command_table.cpp binds each to its function.
enum class HandlerId : std::uint8_t {
  none,
  wrapper,
  shell,
  code,
  eval,
  source,
  trap,
  watch,
  sg,
  script,
  su,
  env,
  chroot,
  xargs,
  find,
  cd,
  set,
  shift,
  read,
  mapfile,
  printf,
  echo,
  declare,
  unset,
  let,
  getopts,
  cat,
  tee,
  which,
  command,
  type,
  pwd,
  quiet,
  git,
  hash,
  copy,
  download,
  shopt,
  enable,
  make,
  package_scripts,
  fifo,
  yes,
  mktemp,
  agent,
  cmake,
  ninja,
};

// The judges of guard_judges.cpp that read a program by its arguments, as bits.
enum JudgeBits : std::uint32_t {
  kNoJudge = 0,
  kJudgeNamed = 1u << 0,        // a judge of its own name (rm, find, git, chmod, chown, mv)
  kJudgePower = 1u << 1,        // power-off, reboot, run level
  kJudgeKill = 1u << 2,         // signals to every process
  kJudgeDevice = 1u << 3,       // writes to block devices and formats
  kJudgeOtherDevice = 1u << 4,  // device writers read by their own rules
  kJudgeOtherDelete = 1u << 5,  // deleters other than rm
  kJudgeEffects = 1u << 6,      // the record's own option and operand effects
  kJudgeBus = 1u << 7,          // calls over the message bus
};

// A wrapper's own words: what stands between it and the command it runs.
struct WrapperGrammar {
  OptionGrammar grammar;
  std::size_t positionals = 0;  // words between the options and the command (timeout's limit)
  std::string_view chdir = {};  // the option that sets the folder the command runs in
};

// One case of a record: a command and what the guard must say of it (empty: nothing).
struct ProgramCase {
  std::string_view command;
  std::string_view says;
  std::string_view cwd = {};
};

struct ProgramRecord {
  std::vector<std::string_view> names;
  Reading reading = Reading::data;
  HandlerId handler = HandlerId::none;
  std::uint32_t judges = kNoJudge;
  // Options as the program takes them, blank-separated: `-x` a flag, `-x=` one with a value,
  // `-x=write` one whose value the program writes (any Effect name); `--long` alike. A lone `*`
  // says options not listed have no effect (readers with no option that writes or runs);
  // without it an option the record does not know makes the call unknown.
  std::string_view options;
  // Operands, blank-separated `WHICH:EFFECT`: WHICH is `all`, `first`, `rest` (all but the
  // first), `last`, `init` (all but the last) or a position from 1.
  std::string_view operands;
  // Options that make every effect reach the whole tree under a path (`-r`, `--recursive`).
  std::string_view recursive;
  WrapperGrammar wrapper = {};
  std::vector<ProgramCase> cases;
};

// Every record, in the registry's order.
std::span<const ProgramRecord> program_records();
// The record that holds `name` among its names; nothing when none does.
const ProgramRecord* program_record(std::string_view name);

// Derived from the registry.
bool runs_its_arguments(std::string_view name);  // a wrapper, a shell, an interpreter, ...
bool is_data_program(std::string_view name);     // its arguments are data only
bool is_shell_program(std::string_view name);
bool is_interpreter_program(std::string_view name);

// An option of a record, read from its option text.
struct RecordOption {
  std::string_view name;  // `-x` or `--long`
  bool takes_value = false;
  Effect effect = Effect::none;
};
struct RecordGrammar {
  std::vector<RecordOption> options;
  std::vector<LongOption> longs;  // for the option reader
  std::string short_values;
  std::string letters;
  bool open = false;
};
// The grammar of a record's option text (read once per record).
const RecordGrammar& record_grammar(const ProgramRecord& r);

}  // namespace zz::approvals
