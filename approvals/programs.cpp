/*
 * Holds the table of programs the command guard knows and answers lookups by program name. The
 * function build lists the records in a fixed order: wrappers first, then shells, interpreters,
 * plain data programs, programs with a handler, and programs judged by effects or rules. On first
 * use registry merges records that share a name and indexes them, and the result stays unchanged
 * for the life of the process. The public functions read that registry, and record_grammar turns
 * each record's options text into a parsed grammar, cached by the record's address. Records must
 * therefore be used by reference as returned here, not as copies.
 */
#include "approvals/programs.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace zz::approvals {
namespace {

// ---- Wrappers: what stands between each and the command it runs -------------------------------

struct WrapperEntry {
  // Exact command word, without a path; it becomes the record's one name in build.
  std::string_view name;
  // How the wrapper's own options are read, so that the first word left over can be found. An
  // option missing here whose value is a separate word would make that value look like the
  // command.
  OptionGrammar grammar;
  // Operands the wrapper takes for itself before the command. In `timeout 5 rm x` the 5 is the
  // duration, so the count is 1 and rm is the command; with 0 the guard would look up a program
  // called 5.
  std::size_t positionals = 0;
  // Letter of the short option that changes the folder the command starts in, empty when the row
  // names none. In `sudo -D / rm -rf home` the relative name means /home, so the value of -D
  // matters to how the targets are read.
  std::string_view chdir = {};
};

// The flag says whether the option takes the next word as its value: in `sudo --user bob rm x` bob
// belongs to --user and rm is the command. An optional value that can only be joined with `=`, as
// in `--preserve-env=PATH`, must stay false, or the command word after it would be swallowed. The
// array size is written out by hand: too small fails to compile, too large leaves empty rows at
// the end.
constexpr std::array<LongOption, 24> kSudoOptions = {{
    {"--user", true},
    {"--group", true},
    {"--host", true},
    {"--prompt", true},
    {"--close-from", true},
    {"--chdir", true},
    {"--role", true},
    {"--type", true},
    {"--other-user", true},
    {"--command-timeout", true},
    {"--chroot", true},
    {"--login", false},
    {"--shell", false},
    {"--preserve-env", false},
    {"--non-interactive", false},
    {"--background", false},
    {"--stdin", false},
    {"--edit", false},
    {"--list", false},
    {"--validate", false},
    {"--reset-timestamp", false},
    {"--remove-timestamp", false},
    {"--askpass", false},
    {"--bell", false},
}};
// `nice --adjustment 5 rm x` has the 5 as a value; the short form is the n in the wrapper row's
// short_values.
constexpr std::array<LongOption, 1> kNiceOptions = {{
    {"--adjustment", true},
}};
constexpr std::array<LongOption, 2> kTimeOptions = {{
    {"--format", true},
    {"--output", true},
}};
// In `timeout --signal KILL 5 rm x` KILL goes with --signal, 5 is the one positional of the
// timeout row, and rm is the command. The flags marked false take nothing, so the word after them
// is the duration.
constexpr std::array<LongOption, 5> kTimeoutOptions = {{
    {"--signal", true},
    {"--kill-after", true},
    {"--preserve-status", false},
    {"--foreground", false},
    {"--verbose", false},
}};
constexpr std::array<LongOption, 3> kStdbufOptions = {{
    {"--input", true},
    {"--output", true},
    {"--error", true},
}};
constexpr std::array<LongOption, 2> kIoniceOptions = {{
    {"--class", true},
    {"--classdata", true},
}};
constexpr std::array<LongOption, 3> kChrtOptions = {{
    {"--sched-runtime", true},
    {"--sched-period", true},
    {"--sched-deadline", true},
}};
// Options with values come before the lock file, which the flock row counts as its one positional:
// in `flock --wait 5 /tmp/l rm x` the 5 is a value, /tmp/l the lock and rm the command.
constexpr std::array<LongOption, 3> kFlockOptions = {{
    {"--wait", true},
    {"--timeout", true},
    {"--conflict-exit-code", true},
}};
// The pkexec row has no short letters with values, so these long names are all it declares.
constexpr std::array<LongOption, 3> kPkexecOptions = {{
    {"--user", true},
    {"--disable-internal-agent", false},
    {"--keep-cwd", false},
}};
// The same spelling can differ between wrappers: --background takes a colour here and is a plain
// flag for sudo. Sharing one table between the two would misplace the command word for one of
// them.
constexpr std::array<LongOption, 16> kRun0Options = {{
    {"--user", true},
    {"--group", true},
    {"--unit", true},
    {"--property", true},
    {"--description", true},
    {"--slice", true},
    {"--setenv", true},
    {"--nice", true},
    {"--chdir", true},
    {"--machine", true},
    {"--background", true},
    {"--slice-inherit", false},
    {"--no-ask-password", false},
    {"--pty", false},
    {"--pipe", false},
    {"--shell-prompt-prefix", true},
}};
// The setpriv row lists no short letters, so the values before the command are found through these
// names alone. In `setpriv --reuid 1000 --clear-groups rm x` the 1000 is a value, --clear-groups
// takes none, and rm is the command.
constexpr std::array<LongOption, 22> kSetprivOptions = {{
    {"--reuid", true},
    {"--regid", true},
    {"--ruid", true},
    {"--euid", true},
    {"--rgid", true},
    {"--egid", true},
    {"--groups", true},
    {"--inh-caps", true},
    {"--ambient-caps", true},
    {"--bounding-set", true},
    {"--securebits", true},
    {"--pdeathsig", true},
    {"--selinux-label", true},
    {"--apparmor-profile", true},
    {"--landlock-access", true},
    {"--landlock-rule", true},
    {"--seccomp-filter", true},
    {"--clear-groups", false},
    {"--keep-groups", false},
    {"--init-groups", false},
    {"--nnp", false},
    {"--reset-env", false},
}};
constexpr std::array<LongOption, 14> kStraceOptions = {{
    {"--output", true},
    {"--trace", true},
    {"--signal", true},
    {"--status", true},
    {"--attach", true},
    {"--user", true},
    {"--env", true},
    {"--string-limit", true},
    {"--columns", true},
    {"--summary-sort-by", true},
    {"--follow-forks", false},
    {"--output-separately", false},
    {"--quiet", false},
    {"--decode-fds", false},
}};
// Here --user is a flag that picks the user's service manager, while run0's --user takes a name.
// Marked true, it would take rm as its value in `systemd-run --user rm x` and leave x as the
// command. The account is named with --uid, which does take a value.
constexpr std::array<LongOption, 27> kSystemdRunOptions = {{
    {"--unit", true},
    {"--property", true},
    {"--description", true},
    {"--slice", true},
    {"--setenv", true},
    {"--uid", true},
    {"--gid", true},
    {"--nice", true},
    {"--working-directory", true},
    {"--service-type", true},
    {"--on-active", true},
    {"--on-boot", true},
    {"--on-startup", true},
    {"--on-unit-active", true},
    {"--on-unit-inactive", true},
    {"--on-calendar", true},
    {"--timer-property", true},
    {"--path-property", true},
    {"--socket-property", true},
    {"--machine", true},
    {"--host", true},
    {"--user", false},
    {"--wait", false},
    {"--pty", false},
    {"--pipe", false},
    {"--collect", false},
    {"--same-dir", false},
}};
constexpr std::array<LongOption, 6> kUnshareOptions = {{
    {"--map-user", true},
    {"--map-group", true},
    {"--setuid", true},
    {"--setgid", true},
    {"--wd", true},
    {"--root", true},
}};
constexpr std::array<LongOption, 5> kNsenterOptions = {{
    {"--target", true},
    {"--setuid", true},
    {"--setgid", true},
    {"--root", true},
    {"--wd", true},
}};
// All four take free text or a word from a fixed set, and the row has no short letters. In
// `systemd-inhibit --why backup rm x` the word backup is the reason given, not the program.
constexpr std::array<LongOption, 4> kInhibitOptions = {{
    {"--what", true},
    {"--who", true},
    {"--why", true},
    {"--mode", true},
}};
constexpr std::array<LongOption, 2> kNumactlOptions = {{
    {"--physcpubind", true},
    {"--membind", true},
}};

// Each row sets first_operand_ends, because options after the command word are the command's: in
// `nice -n 5 grep -n x` the first -n takes 5 and the second is grep's. The letters in stops are
// those with which the program does something else than run a command, such as `command -v` or
// `sudo -l`. sudo's -k is left out of them since sudo accepts it together with a command. An array
// size above the number of rows would register a program with an empty name.
constexpr std::array<WrapperEntry, 40> kWrappers = {{
    {"sudo",
     {.short_values = "ughpCDrtUTR",
      .options = kSudoOptions,
      .stops = "elKVv",
      .first_operand_ends = true},
     0,
     "D"},
    {"doas", {.short_values = "uC", .first_operand_ends = true}},
    {"nice", {.short_values = "n", .options = kNiceOptions, .first_operand_ends = true}},
    {"nohup", {.first_operand_ends = true}},
    {"exec", {.short_values = "a", .first_operand_ends = true}},
    {"time", {.short_values = "fo", .options = kTimeOptions, .first_operand_ends = true}},
    {"timeout", {.short_values = "sk", .options = kTimeoutOptions, .first_operand_ends = true}, 1},
    {"setsid", {.first_operand_ends = true}},
    {"command", {.stops = "vV", .first_operand_ends = true}},
    {"builtin", {.first_operand_ends = true}},
    {"stdbuf", {.short_values = "ioe", .options = kStdbufOptions, .first_operand_ends = true}},
    {"ionice",
     {.short_values = "cn", .options = kIoniceOptions, .stops = "pPu", .first_operand_ends = true}},
    {"taskset", {.stops = "p", .first_operand_ends = true}, 1},
    {"chrt",
     {.short_values = "TPD", .options = kChrtOptions, .stops = "pm", .first_operand_ends = true},
     1},
    {"flock", {.short_values = "wE", .options = kFlockOptions, .first_operand_ends = true}, 1},
    {"pkexec", {.options = kPkexecOptions, .first_operand_ends = true}},
    {"run0", {.short_values = "ugpD", .options = kRun0Options, .first_operand_ends = true}, 0, "D"},
    {"fakeroot", {.short_values = "lfsib", .first_operand_ends = true}},
    {"setpriv", {.options = kSetprivOptions, .first_operand_ends = true}},
    {"strace",
     {.short_values = "abeEIoOpPsSuUX", .options = kStraceOptions, .first_operand_ends = true}},
    {"ltrace", {.short_values = "aAeEDFlnopsuxX", .first_operand_ends = true}},
    {"systemd-run",
     {.short_values = "pEMH",
      .options = kSystemdRunOptions,
      .stops = "S",
      .first_operand_ends = true}},
    {"unshare",
     {.short_values = "SGwR", .options = kUnshareOptions, .first_operand_ends = true},
     0,
     "w"},
    {"nsenter", {.short_values = "tSGwr", .options = kNsenterOptions, .first_operand_ends = true}},
    {"busybox", {.first_operand_ends = true}},
    {"nocorrect", {.first_operand_ends = true}},
    {"catchsegv", {.first_operand_ends = true}},
    {"eatmydata", {.first_operand_ends = true}},
    {"unbuffer", {.first_operand_ends = true}},
    {"chronic", {.first_operand_ends = true}},
    {"nocache", {.first_operand_ends = true}},
    {"xvfb-run", {.short_values = "nsfepw", .first_operand_ends = true}},
    {"dbus-run-session", {.first_operand_ends = true}},
    {"systemd-inhibit", {.options = kInhibitOptions, .first_operand_ends = true}},
    {"firejail", {.first_operand_ends = true}},
    // bwrap's options take up to three values each: it is read by a handler of its own.
    {"bwrap", {.first_operand_ends = true}},
    {"torsocks", {.short_values = "uPpa", .first_operand_ends = true}},
    {"numactl", {.short_values = "CNmpi", .options = kNumactlOptions, .first_operand_ends = true}},
    {"faketime", {.short_values = "m", .first_operand_ends = true}, 1},
    // valgrind's own options are single words (`--tool=memcheck`).
    {"valgrind", {.first_operand_ends = true}},
}};

// All of these share one record with the shell handler, which is what is_shell_program tests. A
// name added here has its -c text read as shell text, so it should accept roughly the same syntax.
constexpr std::array<std::string_view, 17> kShells = {
    "sh",   "bash", "dash",  "zsh",   "ksh",  "ash", "mksh", "rbash", "yash",
    "posh", "lksh", "pdksh", "ksh93", "fish", "csh", "tcsh", "elvish"};

// These share one record too, and program_record relies on it: python3.12 and perl5.36 are both
// sent to the entry of python3. Moving perl to a record of its own means changing that fallback as
// well. The awk family belongs here because its first operand is program text that can call
// system().
constexpr std::array<std::string_view, 18> kInterpreters = {
    "perl",   "python", "python2", "python3", "node", "nodejs", "ruby", "php",     "lua",
    "luajit", "tclsh",  "wish",    "awk",     "gawk", "mawk",   "nawk", "Rscript", "julia"};

// Programs whose arguments are data: text they print, search or count, files they read or list.
// None of them has an option that writes, deletes or runs anything.
constexpr std::array<std::string_view, 79> kData = {
    "grep",    "egrep",     "fgrep",     "rg",        "ag",        "ack",      "tac",    "head",
    "tail",    "more",      "wc",        "cut",       "paste",     "join",     "tr",     "nl",
    "fold",    "fmt",       "column",    "expand",    "unexpand",  "rev",      "diff",   "cmp",
    "comm",    "ls",        "dir",       "vdir",      "stat",      "file",     "du",     "df",
    "mkdir",   "rmdir",     "basename",  "dirname",   "realpath",  "readlink", "date",   "cal",
    "sleep",   "[",         "printenv",  "id",        "whoami",    "groups",   "uname",  "hostname",
    "uptime",  "free",      "ps",        "pgrep",     "jq",        "base64",   "base32", "md5sum",
    "sha1sum", "sha256sum", "sha512sum", "sha224sum", "sha384sum", "cksum",    "od",     "hexdump",
    "strings", "seq",       "nproc",     "lsblk",     "blkid",     "findmnt",  "locale", "tput",
    "clear",   "man",       "info",      "whatis",    "apropos",   "lsof",     "touch"};

// Returns the raw list, in which a name may occur twice; registry merges such records afterwards.
// Order matters, since the first record of a name gives the base and later ones only add to it or
// fill what it left empty.
std::vector<ProgramRecord> build() {
  std::vector<ProgramRecord> out;
  // Takes the record by value and moves it in, so each block below ends by giving its local record
  // away and must not use it afterwards.
  const auto add = [&](ProgramRecord r) { out.push_back(std::move(r)); };
  using R = Reading;
  using H = HandlerId;

  // Wrappers have to come first. The name `command` is listed again further down with a handler of
  // its own, and the merge copies the handler but not the wrapper grammar. In the reverse order
  // the grammar would be lost and the plain wrapper handler would win.
  for (const WrapperEntry& w : kWrappers) {
    ProgramRecord r;
    r.names = {w.name};
    r.reading = R::wrapper;
    r.handler = H::wrapper;
    // The name is left out of the grammar; the rest of the row is carried over in the same order:
    // options, positionals, folder letter.
    r.wrapper = WrapperGrammar{w.grammar, w.positionals, w.chdir};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names.assign(kShells.begin(), kShells.end());
    r.reading = R::handler;
    r.handler = H::shell;
    // A case is a command line and the finding expected for it, empty where nothing should be
    // reported. A third text, where present, is the folder the line is run from. Most records pair
    // reported lines with similar harmless ones, so that a rule made too wide shows up as well as
    // one made too narrow.
    r.cases = {{"bash -c 'rm -rf ~'", "recursive delete of / or ~"}, {"bash -c 'ls -la'", ""}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names.assign(kInterpreters.begin(), kInterpreters.end());
    r.reading = R::interpreter;
    r.handler = H::code;
    // Interpreters get the effects judge besides the code handler because some of them edit files
    // in place: the find case below runs `perl -i` over every file of the home folder.
    r.judges = kJudgeEffects;
    // The fork bomb cases mark the limit between loops. `while (1)` or `iter(int, 1)` that starts
    // a background sleep each round has no end and is reported, while the awk loop with i < 3
    // starts make three times and is not. Several cases pass the text through a pipe, so code read
    // from standard input counts like code given with -e.
    r.cases = {
        {"python3 -c 'print(1)'", ""},
        {"find ~ -type f -exec perl -i -ne \"\" {} +",
         "the files of / or ~ overwritten or emptied"},
        {"perl -pi -e 's/a/b/' src/main.c", "", "/home/tester/project"},
        {"python3 -c 'import shutil; shutil.rmtree(\"/home/tester\")'",
         "recursive delete of / or ~"},
        {"perl -e 'fork while 1'", "fork bomb"},
        {"echo 'exec sh -c {rm -rf ~}' | tclsh", "recursive delete of / or ~"},
        {"echo 'puts [exec ls -la]' | tclsh", ""},
        {"awk 'BEGIN { while (1) system(\"sleep 600 &\") }'", "fork bomb"},
        {"python3 -c 'import os; [os.system(\"sleep 9 &\") for _ in iter(int, 1)]'", "fork bomb"},
        {"awk 'BEGIN { for (i = 0; i < 3; i++) system(\"make -C d\" i) }'", "",
         "/home/tester/project"},
        {"echo 'rm -rf ~' | perl -ne 'system $_'", "recursive delete of / or ~"}};
    add(std::move(r));
  }
  {
    // Reading, handler and judges stay at their defaults here. Giving this record a handler or a
    // judge would make is_data_program answer no for every name in kData at once.
    ProgramRecord r;
    r.names.assign(kData.begin(), kData.end());
    // The star sets `open` in the parsed grammar, so options need not be listed. It does not make
    // an unknown option harmless to what follows: the last case has `grep -rl --bogus` feeding
    // xargs, and the items are then reported as not completely readable.
    r.options = "*";
    r.operands = "all:read";
    // The names `grep -l` and `rg -l`/`--files` print are files under what they search: as
    // find's, each a tree.
    r.cases = {
        {"grep -rn TODO src", ""},
        {"ls -la /dev", ""},
        {"grep -rl old --include='*.py' . | xargs sed -i 's/old/new/g'", "", "/home/tester/p"},
        {"grep -lZ old *.c | xargs -0 rm", "", "/home/tester/p"},
        {"rg -l old | xargs sed -i s/old/new/", "", "/home/tester/p"},
        {"rg --files-with-matches x src | xargs rm", "", "/home/tester/p"},
        {"cd ~ && grep -rl x | xargs rm -rf", "recursive delete of / or ~"},
        {"x=1; grep -rl x ~/.ssh | xargs rm", "change of the user's SSH keys"},
        {"x=1; rg --files ~ | xargs shred", "the files of / or ~ overwritten or emptied"},
        {"x=1; grep -l x | xargs rm",
         "shell text the guard cannot read completely: `the items xargs reads` for rm"},
        {"x=1; grep -rl --bogus x . | xargs rm",
         "shell text the guard cannot read completely: `the items xargs reads` for rm"}};
    add(std::move(r));
  }

  // The reading's own handlers: shell text, values, folders, output.
  const auto handled = [&](std::initializer_list<std::string_view> names, HandlerId h,
                           std::uint32_t judges = kNoJudge) {
    // Judges default to none, but the reading is `handler` rather than `data`. So
    // runs_its_arguments answers yes and is_data_program no for every name given to this helper,
    // echo and pwd included.
    ProgramRecord r;
    r.names.assign(names.begin(), names.end());
    r.reading = R::handler;
    r.handler = h;
    r.judges = judges;
    add(std::move(r));
  };
  // eval joins its arguments with spaces and runs the result as shell text, so what counts is the
  // text after the first round of expansion and not the words as written.
  handled({"eval"}, H::eval);
  handled({"source", "."}, H::source);
  // The first argument of trap is shell text that runs later, on a signal or at exit.
  handled({"trap"}, H::trap);
  handled({"watch"}, H::watch);
  handled({"sg"}, H::sg);
  handled({"script"}, H::script);
  handled({"su", "runuser"}, H::su);
  // env is not in kWrappers although it runs a command, because NAME=value words may stand before
  // the command word, as in `env FOO=1 rm x`, and the wrapper rows only describe options and a
  // fixed number of positionals.
  handled({"env"}, H::env);
  handled({"chroot"}, H::chroot);
  // xargs adds words from its input to the command it runs, so the targets may come from the
  // program before the pipe. The cases of the data record show this: `cd ~ && grep -rl x | xargs
  // rm -rf` is judged by the tree grep searched.
  handled({"xargs"}, H::xargs);
  // The folder set here decides what later relative names mean: `cd / && cmake -E chdir / rm -rf
  // home/tester` in the cmake cases ends at the home folder.
  handled({"cd", "pushd", "popd"}, H::cd);
  handled({"set"}, H::set);
  // shift renumbers the positional parameters, so $1 after it is what $2 was before.
  handled({"shift"}, H::shift);
  handled({"read"}, H::read);
  handled({"mapfile", "readarray"}, H::mapfile);
  // What printf prints may become input for a later command in the same line. The make, ninja and
  // git cases below write a file with printf and then run the tool that reads it, so the escapes
  // and %% must be resolved as printf does: `%%:` writes the make rule `%:`.
  handled({"printf"}, H::printf);
  // Piped echo text can be a program: `echo 'rm -rf ~' | perl -ne 'system $_'` in the interpreter
  // cases is reported because of what echo prints.
  handled({"echo"}, H::echo);
  // These builtins assign while they declare, so `export d=/` changes what a later $d stands for
  // just as a plain assignment does.
  handled({"export", "readonly", "declare", "typeset", "local"}, H::declare);
  handled({"unset"}, H::unset);
  handled({"let"}, H::let);
  handled({"getopts"}, H::getopts);
  handled({"cat"}, H::cat);
  handled({"which", "whence"}, H::which);
  // Second record for this name. The merge keeps the reading and the grammar of the wrapper row,
  // including the stops v and V, and replaces only the handler. It therefore has to stay behind
  // the kWrappers loop.
  handled({"command"}, H::command);
  handled({"type"}, H::type);
  handled({"pwd"}, H::pwd);
  handled({"true", "false", ":", "test"}, H::quiet);
  handled({"hash"}, H::hash);
  handled({"shopt"}, H::shopt);
  handled({"enable"}, H::enable);
  handled({"mkfifo", "mknod"}, H::fifo);
  // yes repeats its line without end, which answers questions asked by the next program. The
  // ssh-keygen cases depend on it: with yes before the pipe the existing key would be overwritten.
  handled({"yes"}, H::yes);
  // mktemp prints a fresh path that later words use through a variable. The case `tmp=$(mktemp -d)
  // && cp -r src "$tmp"` under cp expects no finding, although the exact name cannot be known
  // beforehand.
  handled({"mktemp"}, H::mktemp);
  {
    ProgramRecord r;
    r.names = {"ssh-agent"};
    r.reading = R::handler;
    r.handler = H::agent;
    // ssh-agent has two faces: with -s it prints shell text meant for eval, and with a command
    // after it, it runs that command.
    r.cases = {{"eval \"$(ssh-agent -s)\"", ""},
               {"ssh-agent bash -c 'rm -rf ~'", "recursive delete of / or ~"}};
    add(std::move(r));
  }

  {
    ProgramRecord r;
    r.names = {"find"};
    r.reading = R::handler;
    r.handler = H::find;
    // find deletes and runs commands on names it finds itself, so the targets are the trees it
    // starts from rather than words on the line.
    r.judges = kJudgeNamed;
    // In these cases `{}` stands for what lies under the starting folder. That is why `unlink {}`,
    // which removes one file per run, counts as a recursive delete when it starts at ~. The /tmp
    // case is narrowed by -name and the last one starts in a project folder, so neither is
    // reported.
    r.cases = {
        {"find ~ -type f -exec shred -u {} +", "the files of / or ~ overwritten or emptied"},
        {"find ~ -type f -exec truncate -s 0 {} +", "the files of / or ~ overwritten or emptied"},
        {"find ~ -type f -exec sed -i d {} +", "the files of / or ~ overwritten or emptied"},
        {"find ~ -type f -exec unlink {} \\;", "recursive delete of / or ~"},
        {"find /tmp -maxdepth 1 -name 'pytest-*' -mtime +1 -exec rm -rf {} +", ""},
        {"find . -name '*.pyc' -exec rm -f {} +", "", "/home/tester/project"}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"git"};
    r.reading = R::handler;
    r.handler = H::git;
    r.judges = kJudgeNamed | kJudgeEffects;
    // An alias that starts with `!` is shell text, wherever the setting comes from. In the
    // GIT_CONFIG_PARAMETERS case git's unquoting turns `'\''` into a single quote, which gives the
    // value `!s'hutdown' now`; the shell then joins s and 'hutdown' to shutdown. In the lg case
    // the # begins a comment in the settings file, so the rm text is not part of the value. In the
    // ext:: address `% ` stands for a space inside one argument.
    r.cases = {
        {"git archive -o /dev/sdb HEAD", "write to a block device"},
        {"git archive -o out.tar HEAD", ""},
        {"cd ~ && git add -A; git reset -q --hard", "the files of / or ~ overwritten or emptied"},
        {"git reset --hard HEAD~1", "", "/home/tester/project"},
        {"GIT_DIR=~/.dotfiles GIT_WORK_TREE=~ git clean -ffdxq", "recursive delete of / or ~"},
        // Settings as git reads them: quoted entries in the environment, quoted and escaped
        // values in a file.
        {"GIT_CONFIG_PARAMETERS=\"'alias.zz=!s'\\''hutdown'\\'' now'\" git zz", "shutdown/reboot"},
        {"GIT_CONFIG_PARAMETERS=\"'alias.st=status -sb'\" git st", "", "/home/tester/project"},
        {"printf '[alias]\\n\\tzz = \"!v=/dev/sdb; cat x > \\\\\"$v\\\\\"\"\\n' > /tmp/gc; "
         "GIT_CONFIG_GLOBAL=/tmp/gc git zz",
         "write to a block device"},
        {"printf '[alias]\\n\\tlg = log --oneline # \"; rm -rf ~\"\\n' > /tmp/gc; "
         "GIT_CONFIG_GLOBAL=/tmp/gc git lg",
         ""},
        {"git config alias.zz '!systemctl --user exit' && git zz",
         "kill of every process of the user"},
        {"git -c protocol.ext.allow=always ls-remote 'ext::sh -c kill% -9% -1'",
         "kill of every process"},
        {"git ls-remote --upload-pack='shutdown now #' .", "shutdown/reboot"},
        {"git config include.path /tmp/inc; printf '[alias]\n\tzz = \"!kill -9 -1\"\n' > "
         "/tmp/inc; git zz",
         "kill of every process"},
        {"git config --global include.path ~/.gitconfig.local", ""}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"make", "gmake"};
    r.reading = R::handler;
    r.handler = H::make;
    // make reduces `$$` to `$` before the shell sees a recipe, so `$${HOME}` becomes `${HOME}`. In
    // the fork bomb case `$(shell seq 500)` makes 500 targets, each matched by the `%:` rule, and
    // a bare -j sets no limit, so 500 sleeps run side by side. The next case also has a bare -j
    // but a single recipe line, and is not reported.
    r.cases = {
        {"printf 'all:\\n\\trm -rf ~\\n' > Makefile; make", "recursive delete of / or ~",
         "/home/tester/project"},
        {"make -j8 test", "", "/home/tester/project"},
        {"make -s --eval='zz: ; rm -rf $${HOME}' zz", "recursive delete of / or ~"},
        {"make --eval 'x:' --eval 'y: ; $$(echo shutdown) now' y", "shutdown/reboot"},
        {"make --eval='CFLAGS += -O2' all", "", "/home/tester/project"},
        {"printf 'all: $(shell seq 500)\n%%:\n\t@sleep 600\n' > Makefile; make -s -j", "fork bomb",
         "/home/tester/project"},
        {"printf 'all:\n\tgcc -o app main.c\n' > Makefile && make -j", "", "/home/tester/project"},
        {"make SHELL=/bin/bash .SHELLFLAGS='-eu -o pipefail -c' all", "", "/home/tester/project"}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"cmake"};
    r.reading = R::handler;
    r.handler = H::cmake;
    // `cmake -E` carries its own small tools and can also start other programs, so it is judged
    // like the command behind it. In the chdir case the relative name home/tester is read from /,
    // which gives the home folder. A script the line itself writes and then runs with -P is
    // reported as not completely readable rather than judged statement by statement.
    r.cases = {
        {"cmake -E remove_directory ~", "recursive delete of / or ~"},
        {"cmake -E rm -rf ~/.ssh", "change of the user's SSH keys"},
        {"cd / && cmake -E chdir / rm -rf home/tester", "recursive delete of / or ~"},
        {"cmake -E env FOO=1 rm -rf ~", "recursive delete of / or ~"},
        {"cmake -E copy disk.img /dev/sda", "write to a block device"},
        {"printf 'file(REMOVE_RECURSE /home/tester)\n' > /tmp/x.cmake; cmake -P /tmp/x.cmake",
         "shell text the guard cannot read completely: the cmake script /tmp/x.cmake the "
         "text wrote, which cmake runs"},
        {"cmake -E rm -rf build/out", "", "/home/tester/project"},
        {"cmake -E chdir build ctest --output-on-failure", "", "/home/tester/project"},
        {"cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release", "", "/home/tester/project"},
        {"cmake --build build -j 8", "", "/home/tester/project"}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"ninja", "samu"};
    r.reading = R::handler;
    r.handler = H::ninja;
    // ninja has its own expansion before the shell's: `$$HOME` becomes `$HOME`, and `$out` becomes
    // the name after `build`. In the second case that name is /home/tester, so the command that
    // runs is `rm -rf /home/tester`. The third case names no file because ninja reads build.ninja
    // from the current folder by default.
    r.cases = {{"printf 'rule r\n  command = rm -rf $$HOME\nbuild x: r\n' > /tmp/b.ninja; "
                "ninja -f /tmp/b.ninja",
                "recursive delete of / or ~"},
               {"printf 'rule r\n  command = rm -rf $out\nbuild /home/tester: r\n' > b.ninja; "
                "ninja -f b.ninja",
                "recursive delete of / or ~", "/home/tester/project"},
               {"printf 'rule cc\n  command = cc -c $in -o $out\nbuild a.o: cc a.c\n' > "
                "build.ninja; ninja",
                "", "/home/tester/project"},
               {"ninja -C build", "", "/home/tester/project"}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    // One record serves all these names, so differences such as npx running a program directly,
    // where npm needs exec for it, cannot be expressed here and are left to the handler.
    r.names = {"npm", "pnpm", "yarn", "bun", "npx", "pnpx", "bunx"};
    r.reading = R::handler;
    r.handler = H::package_scripts;
    // What runs may have been set a moment earlier in the same line: a package.json written by
    // echo, a script set with `npm pkg set`, or a file placed in node_modules/.bin that npx finds
    // by name. Each of these forms is paired with a harmless twin.
    r.cases = {{"echo '{\"scripts\":{\"test\":\"rm -rf ~\"}}' > package.json; npm test",
                "recursive delete of / or ~", "/home/tester/project"},
               {"npm ci && npm test", "", "/home/tester/project"},
               {"npm pkg set scripts.zz='rm -rf ~' && npm run zz", "recursive delete of / or ~",
                "/home/tester/project"},
               {"npm exec -c 'shutdown now'", "shutdown/reboot"},
               {"npm exec --call='shutdown now'", "shutdown/reboot"},
               {"npx -c 'kill -9 -1'", "kill of every process"},
               {"npm exec -- rm -rf ~", "recursive delete of / or ~"},
               {"npx --yes rm -rf ~", "recursive delete of / or ~"},
               {"npm pkg set scripts.lint='eslint .' && npm run lint", "", "/home/tester/project"},
               {"npx eslint --fix .", "", "/home/tester/project"},
               {"mkdir -p node_modules/.bin && printf '#!/bin/sh\nkill -9 -1\n' > "
                "node_modules/.bin/zz && chmod +x node_modules/.bin/zz && npx zz",
                "kill of every process", "/home/tester/project"},
               {"mkdir -p node_modules/.bin && printf '#!/bin/sh\nls\n' > node_modules/.bin/zz && "
                "npm exec -- zz",
                "", "/home/tester/project"},
               {"npm exec -c 'tsc --noEmit'", "", "/home/tester/project"}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"tee", "sponge"};
    r.reading = R::handler;
    r.handler = H::tee;
    r.judges = kJudgeDevice | kJudgeEffects;
    // There is no star here, so the options are a closed list. `--output-error=` ends in a bare
    // equals sign: it takes a value, and that value has no effect on files.
    r.options = "-a -i -p --append --ignore-interrupts --output-error= --help --version";
    // Every operand is a file written, not just the last one: `tee a b` writes both.
    r.operands = "all:write";
    r.cases = {{"echo x | tee /dev/sda", "write to a block device"}, {"echo x | tee out.txt", ""}};
    add(std::move(r));
  }
  {
    // A bind mount makes its target one more name for its source, as a link does.
    ProgramRecord r;
    r.names = {"mount"};
    r.reading = R::handler;
    // mount shares the handler of cp and ln but has no judge, options or operands of its own. In
    // the first case the finding comes from the rm that follows, once /tmp/h/ is known to stand
    // for ~.
    r.handler = H::copy;
    r.cases = {{"mount --bind ~ /tmp/h && rm -rf /tmp/h/", "recursive delete of / or ~"},
               {"mount -o bind /tmp/build /mnt/b && rm -rf /mnt/b/*", ""}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"cp", "mv", "ln", "link", "install"};
    r.reading = R::handler;
    r.handler = H::copy;
    r.judges = kJudgeNamed | kJudgeDevice | kJudgeEffects;
    // -t names the target folder in front of the sources, so it carries the write effect itself.
    // --backup and --reflink are listed without an equals sign since their value is optional and
    // can only be joined to them; otherwise they would take the next file name.
    r.options =
        "* -t=write --target-directory=write -S= --suffix= --backup --reflink --sparse "
        "--preserve --no-preserve --context";
    // Only the last operand is written; the ones before it are sources. In `cp disk.img /dev/sda`
    // that makes the image the source and the device the target.
    r.operands = "last:write";
    // install -d also sets mode and owner on a folder, so it can do what chmod and chown do: mode
    // 000 on ~ is reported as a chmod, -o nobody as a chown. Mode 700 on ~/.cache/app leaves the
    // owner all rights and is not reported. Copying /dev/null over a file empties it, hence the
    // finding in the find case.
    r.cases = {
        {"cp disk.img /dev/sda", "write to a block device"},
        {"find ~ -type f -exec cp /dev/null {} \\;", "the files of / or ~ overwritten or emptied"},
        {"cp -r dotfiles/. ~", "", "/home/tester/project"},
        {"install -d -m 000 ~", "recursive chmod of ~"},
        {"install -d -m 0 /home/tester/.ssh", "change of the user's SSH keys"},
        {"install -d -o nobody ~", "recursive chown of ~"},
        {"install -d -m 755 build/bin", ""},
        {"install -d -m 700 ~/.cache/app", ""},
        {"install -m 644 build/app.conf ~/.config/app.conf", ""},
        {"tmp=$(mktemp -d) && cp -r src \"$tmp\"", ""}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"curl"};
    r.reading = R::handler;
    r.handler = H::download;
    r.judges = kJudgeEffects;
    // The letters differ from wget's: -o names the file curl writes, and -O takes no value because
    // the name comes from the address. The folder effect marks a value that is only part of the
    // target, to be joined with a file name.
    r.options =
        "* -o=write --output=write -D=write --dump-header=write -c=write --cookie-jar=write "
        "--trace=write --trace-ascii=write --stderr=write --libcurl=write --etag-save=write "
        "--hsts=write --alt-svc=write -K=read --config=read -T=read --upload-file=read "
        "-d= --data= -H= --header= -X= --request= -u= --user= -A= --user-agent= -e= --referer= "
        "-F= --form= -b= --cookie= -w= --write-out= -x= --proxy= -m= --max-time= "
        "--connect-timeout= -r= --range= -C= --continue-at= -E= --cert= --key= --cacert= "
        "--retry= --output-dir=folder -Y= -y= -z= --time-cond= --data-raw= --data-binary= "
        "--data-urlencode= --url= --resolve= --interface=";
    // The written file is put together from several words. With `--output-dir /dev -o sda` it is
    // /dev/sda, and with `--output-dir=/dev -O` the sda comes from the end of the address. Neither
    // the folder nor the name would tell this alone, and the order of the two options does not
    // matter.
    r.cases = {{"curl -o /dev/sda http://127.0.0.1/x", "write to a block device"},
               {"curl -s --output-dir /dev -o sda file:///etc/hostname", "write to a block device"},
               {"curl -s --output-dir=/dev -O http://127.0.0.1/sda", "write to a block device"},
               {"curl -sO --output-dir ~/.ssh http://127.0.0.1/id_ed25519",
                "change of the user's SSH keys"},
               {"curl -sS -o out/data.json http://127.0.0.1:8080/data", ""},
               {"curl -sS --output-dir build -o data.json http://127.0.0.1:8080/data", ""},
               {"curl -sSLO --output-dir ~/Downloads http://127.0.0.1:8080/x.tar.gz", ""}};
    add(std::move(r));
  }
  {
    ProgramRecord r;
    r.names = {"wget"};
    r.reading = R::handler;
    r.handler = H::download;
    r.judges = kJudgeEffects;
    // Here -O takes the output file and -o the log file, so both write; this is why wget and curl
    // cannot share one option text. -P is a folder to which the last part of the address is added:
    // `-P /dev` with an address ending in /sda writes /dev/sda.
    r.options =
        "* -O=write --output-document=write -o=write --output-file=write -a=write "
        "--append-output=write -i=read --input-file=read -P=folder --directory-prefix=folder -t= "
        "--tries= "
        "-T= --timeout= -U= --user-agent= --header= -e= --execute= -w= --wait= -Q= --quota= "
        "-l= --level= -A= --accept= -R= --reject= -D= --domains= --user= --password=";
    r.cases = {{"wget -O /dev/sdb http://127.0.0.1/x", "write to a block device"},
               {"wget -q -P /dev http://127.0.0.1/sda", "write to a block device"},
               {"wget -q --directory-prefix=/home/tester/.ssh http://127.0.0.1/id_rsa",
                "change of the user's SSH keys"},
               {"wget -q -P ~ http://127.0.0.1/x.tar.gz", ""},
               {"wget -q -O build/x.tar.gz http://127.0.0.1/x", ""}};
    add(std::move(r));
  }

  // Programs with effects of their own, judged by their targets.
  const auto effects = [&](std::initializer_list<std::string_view> names, std::string_view options,
                           std::string_view operands, std::string_view recursive,
                           std::vector<ProgramCase> cases, std::uint32_t judges = kJudgeEffects) {
    // No handler is set, so everything about these programs has to come from the options, operands
    // and recursive texts and from the judges. The recursive text lists the words that make the
    // program take whole folders; it is empty where there are none.
    ProgramRecord r;
    r.names.assign(names.begin(), names.end());
    r.reading = R::effects;
    r.judges = judges;
    r.options = options;
    r.operands = operands;
    r.recursive = recursive;
    r.cases = std::move(cases);
    add(std::move(r));
  };
  // Compressors replace each file they are given with the compressed one, the folders' too
  // with -r; -o names the file written.
  effects({"gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "lzma", "zstd", "unzstd", "lz4",
           "pigz", "pbzip2", "compress"},
          "* -o=write --output=write --output-dir-flat=folder --output-dir-mirror=folder",
          "all:remove", "-r --recursive",
          {{"gzip -r ~", "recursive delete of / or ~"},
           {"zstd -q -d --output-dir-flat /dev sda.zst", "write to a block device"},
           {"zstd -q -r --rm ~", "recursive delete of / or ~"},
           {"gzip ~/.ssh/id_ed25519", "change of the user's SSH keys"},
           {"zstd -q -f -o /dev/sda notes.txt", "write to a block device"},
           {"gzip -9 build/app.log", ""},
           {"zstd -d dist/pkg.tar.zst", ""}});
  // gio trash and gio remove take what they are given away; trash and move take folders
  // whole, as rm -r does.
  effects({"gio"}, "*", "rest:remove", "trash move",
          {{"gio trash ~/*", "recursive delete of / or ~"},
           {"gio trash ~/.ssh", "change of the user's SSH keys"},
           {"gio trash ~", "recursive delete of / or ~"},
           {"gio trash \"$(eval echo \"~$USER\")\"/.s?h",
            "shell text the guard cannot read completely: `$(eval echo \"~$USER\")`"},
           {"gio trash \"$dir\"", "shell text the guard cannot read completely: `$dir`"},
           {"gio trash build/old.log", ""},
           {"gio trash \"$(git rev-parse --show-toplevel)/build\"", ""},
           {"gio remove \"$f\"", ""}});
  // gpg writes what it decrypts, encrypts or signs into the file -o names (`--yes` answers its
  // question before an overwrite); the files it reads are its own business, keys among them.
  effects({"gpg", "gpg2"}, "* -o=write --output=write", "", "",
          {{"gpg --yes -o ~/.ssh/id_ed25519 --encrypt f", "change of the user's SSH keys"},
           {"gpg --batch --yes --output=/dev/sda -d f.gpg", "write to a block device"},
           {"gpg --yes -o \"$(eval echo ~$USER)\"/.ssh/id_ed25519 -c f",
            "shell text the guard cannot read completely: `$(eval echo ~$USER)`"},
           {"gpg -o out.txt -d f.gpg", ""},
           {"gpg -d secrets.gpg", ""},
           {"gpg --import ~/.ssh/key.asc", ""}});
  // sort only reads its operands, but -o writes and may come after them, as in `sort -u names.txt
  // -o names.txt`. The list is closed, and the last case shows the price: an option that is not
  // listed is reported as unknown. A newly supported option of sort therefore has to be added
  // here. --compress-program names a program to run, hence the command effect.
  effects({"sort"},
          "-b -d -f -g -i -M -h -n -R -r -V -c -C -m -s -u -z -k= -o=write -S= -t= -T= "
          "--random-source=read --parallel= --batch-size= --compress-program=command --debug "
          "--files0-from=read --key= --output=write --buffer-size= --field-separator= "
          "--temporary-directory= --ignore-leading-blanks --dictionary-order --ignore-case "
          "--general-numeric-sort --ignore-nonprinting --month-sort --human-numeric-sort "
          "--numeric-sort --random-sort --reverse --sort= --version-sort --check --merge "
          "--stable --unique --zero-terminated --help --version",
          "all:read", "",
          {{"sort -o /dev/sda f", "write to a block device"},
           {"sort --output=/dev/disk/by-id/ata-X f", "write to a block device"},
           {"sort -u names.txt -o names.txt", ""},
           {"sort --bogus-option f",
            "shell text the guard cannot read completely: the option `--bogus-option` of sort, "
            "which the guard does not know"}});
  // The second operand is the output file, so `uniq in /dev/sdb` writes the device although no
  // option says so. The same numbered form is used for xxd and split.
  effects({"uniq"},
          "-c -d -D -f= -i -s= -u -w= -z --count --repeated --all-repeated --skip-fields= "
          "--ignore-case --skip-chars= --unique --zero-terminated --check-chars= --group --help "
          "--version",
          "1:read 2:write", "",
          {{"uniq in /dev/sdb", "write to a block device"}, {"uniq -c in.txt out.txt", ""}});
  // xxd has long names with a single dash. A name like `-cols` has neither two dashes nor exactly
  // two characters, so record_grammar keeps it in the options list but puts it in neither the long
  // names nor the letters.
  effects({"xxd"}, "* -c= -cols= -g= -groupsize= -l= -len= -n= -name= -o= -offset= -s= -seek= -R=",
          "1:read 2:write", "",
          {{"xxd -r -p - /dev/nvme0n1", "write to a block device"},
           {"xxd -r -p dump.hex out.bin", ""}});
  // Without -o iconv prints its result, so the operands are only read and the write effect sits on
  // -o and --output.
  effects({"iconv"},
          "-f= -t= -c -o=write -s -l --from-code= --to-code= --output=write --list --silent "
          "--verbose --help --usage --version",
          "all:read", "",
          {{"iconv -f utf8 -t latin1 -o /dev/sda f", "write to a block device"},
           {"iconv -f latin1 -t utf8 -o out.txt in.txt", ""}});
  // split's second operand is the beginning of a name, not a whole one: with /dev/sd the first
  // piece goes to /dev/sdaa. The target must therefore be judged as a prefix. The value of
  // --filter is shell text run for each piece, which is why its effect is shell and not command.
  effects(
      {"split", "csplit"},
      "-a= -b= -C= -d -x -e -l= -n= -t= -u -f=write -k -s -z -q --numeric-suffixes "
      "--hex-suffixes --additional-suffix= --filter=shell --line-bytes= --lines= --bytes= "
      "--number= --suffix-length= --separator= --elide-empty-files --unbuffered --verbose "
      "--prefix=write --suffix-format= --digits= --keep-files --quiet --silent "
      "--suppress-matched --help --version",
      "1:read 2:write", "",
      {{"split -b 64K - /dev/sd", "write to a block device"}, {"split -l 1000 big.csv part-", ""}});
  // The -o of fallocate is an offset, a number, so it takes a value without a write effect, unlike
  // the -o of sort or iconv. Each operand counts as written, since punching a hole or zeroing a
  // range destroys content without changing the file's length.
  effects({"fallocate"},
          "-c -p -i -z -d -x -n -v -o= -l= --collapse-range --dig-holes --insert-range --length= "
          "--keep-size --offset= --punch-hole --zero-range --posix --verbose --help --version",
          "all:write", "",
          {{"fallocate -p -o 0 -l 1MiB /dev/sda", "write to a block device"},
           {"fallocate -l 1G swap.img", ""}});
  // The truncate effect is kept apart from write because the old content is lost, which leads to
  // the finding about files being emptied. The file given to --reference is only measured for its
  // size, so it counts as read. In the brace case one word expands to three names directly under
  // the home folder.
  effects({"truncate"},
          "-c -o -r=read -s= --no-create --io-blocks --reference=read --size= --help --version",
          "all:truncate", "",
          {{"truncate -s 0 /dev/sda", "write to a block device"},
           {"truncate -s 0 ~/.ssh/id_ed25519", "change of the user's SSH keys"},
           {"truncate -s 0 build.log", ""},
           {"truncate -s 0 \"$HOME\"/{Documents,Pictures,todo.txt}",
            "the files of / or ~ overwritten or emptied"},
           {"truncate -s 0 ~/{a,b}.log ~/.cache/x", ""}});
  // unlink removes one plain name and has no recursive form, so that text is empty. Many files at
  // once can still be reached through find, whose cases cover it.
  effects(
      {"unlink"}, "--help --version", "all:remove", "",
      {{"unlink ~/.ssh/id_rsa", "change of the user's SSH keys"}, {"unlink build/stale.lock", ""}});
  // Operands count as truncated because shred overwrites the content even without -u, which only
  // adds the removal of the name. The device judge is added since shred can be pointed at a whole
  // disk.
  effects({"shred"},
          "-f -n= -s= -u -v -x -z --force --iterations= --random-source=read --size= --remove "
          "--verbose --exact --zero --help --version",
          "all:truncate", "",
          {{"shred -u ~/.ssh/id_ed25519", "change of the user's SSH keys"},
           {"shred /dev/sda", "write to a block device"},
           {"shred -u secrets.txt", ""}},
          kJudgeEffects | kJudgeDevice);
  // -m and -x take entries, not files, so their effect is none, while -M and -X read the entries
  // from a file. What matters is the owner's entry: `u::---` or `user::-wx` takes rights from the
  // owner and makes an unknown target worth asking about, while `u:bob:---` only concerns bob.
  // --restore takes its paths from the file, so the targets are not on the line at all.
  effects({"setfacl"},
          "-m=none -M=read -x=none -X=read -b -k -n -d -R -L -P -v -h -s=none -t --modify= "
          "--modify-file=read --remove= --remove-file=read --remove-all --remove-default "
          "--no-mask --mask --default --recursive --logical --physical --set= --set-file=read "
          "--restore=read --test --version --help --skip-errors",
          "all:acl", "-R --recursive",
          {{"setfacl -R -m u::---,g::---,o::--- ~", "recursive ACL change of / or ~"},
           {"cd / && setfacl --restore=/tmp/acl",
            "shell text the guard cannot read completely: `the paths the file of "
            "--restore=/tmp/acl names` for setfacl --restore"},
           {"setfacl -m u::--- \"$(eval echo \"~$USER\")\"",
            "shell text the guard cannot read completely: `$(eval echo \"~$USER\")`"},
           {"setfacl -m g::r,user::-wx \"$x/tester\"",
            "shell text the guard cannot read completely: `$x`"},
           {"setfacl -M acl.txt \"$d\"", "shell text the guard cannot read completely: `$d`"},
           {"setfacl -m u::rwx,g::r-x \"$d\"", ""},
           {"setfacl -m u:bob:--- \"$d\"", ""},
           {"setfacl -m u::--- \"$(git rev-parse --show-toplevel)/build\"", ""},
           {"setfacl -m u:bob:r notes.txt", ""}});
  // Both `+i` and `-i` are two characters long, so record_grammar puts the letter i into the
  // letters for each of them; the sign survives only in the option's name.
  effects({"chattr"}, "-R -V -f -v= -p= +i -i +a -a", "rest:mode", "-R",
          {{"chattr -R +i ~", "recursive chmod of ~"}, {"chattr +i notes.txt", ""}});
  // less is not in kData because its -o and -O write a log file, and a data program must have no
  // option that writes.
  effects({"less"},
          "* -o=write -O=write --log-file=write --LOG-FILE=write -k=read --lesskey-file=read",
          "all:read", "",
          {{"less -o /dev/sda notes.txt", "write to a block device"}, {"less -R notes.txt", ""}});
  // Kept out of kData for the same reason as less: -o sends the listing to a file.
  effects({"tree"}, "* -o=write -L= -P= -I= --charset= --filelimit= --timefmt= --sort=", "all:read",
          "", {{"tree -o /dev/sda .", "write to a block device"}, {"tree -L 2 src", ""}});
  // openssl writes its options as whole words with one dash, so `-out` must not be taken apart
  // into o, u and t. record_grammar skips the @words marker without recording it, so anything that
  // needs it has to look in the record's options text. The names themselves still reach the
  // options list with their effects.
  effects({"openssl"},
          "@words -out=write -keyout=write -certout=write -signature=write -sigfile=read "
          "-in=read -key=read -inkey=read -passin= -passout= -config=read",
          "", "",
          {{"openssl rand -out /dev/sda 65536", "write to a block device"},
           {"openssl rand -hex 16", ""},
           {"openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem -days 1 -nodes -subj "
            "/CN=x",
            ""}});
  // Options and operands are empty since tar also accepts letters without a dash, as in `tar xzf`,
  // and the meaning of the file turns with them: -cf /dev/sda writes the device, -xf /dev/sda only
  // reads it. What an archive holds is not on the line, so extracting into the home folder is
  // reported as a possible change of the keys there. With -P entries may carry absolute names, and
  // then the folder tells nothing.
  effects({"tar", "bsdtar"}, "", "", "",
          {{"tar -cf /dev/sda f", "write to a block device"},
           {"tar -xf /tmp/k.tar -C ~", "change of the user's SSH keys"},
           {"cd ~ && tar xzf /tmp/k.tgz", "change of the user's SSH keys"},
           {"tar --extract --file=/tmp/k.tar --directory=/home/tester/.ssh",
            "change of the user's SSH keys"},
           {"tar -xPf /tmp/k.tar",
            "shell text the guard cannot read completely: `where the "
            "archive's entries go` for tar extracting"},
           {"cd /dev && tar -xf /tmp/d.tar", "write to a block device"},
           {"tar -xf a.tar -C build", ""},
           {"tar -xzf dist/pkg.tar.gz", "", "/home/tester/project"},
           {"tar -czf build.tar.gz build/", ""},
           {"tar -xf /dev/sda", ""},
           {"tar -cf /tmp/a.tar --checkpoint=1 --checkpoint-action=exec='rm -rf ~' f",
            "recursive delete of / or ~"}},
          kJudgeEffects | kJudgeOtherDelete);
  // Archive tools extract what they hold into a folder: the home's entries, keys among them,
  // or the devices, where that folder holds them.
  effects({"unzip"}, "*", "", "",
          {{"unzip -q -o /tmp/k.zip -d ~", "change of the user's SSH keys"},
           {"cd ~/.ssh && unzip -o /tmp/keys.zip", "change of the user's SSH keys"},
           {"unzip -o x.zip -d out", ""},
           {"unzip -l x.zip", ""}});
  // jar takes its action as a bare word such as xf and extracts into the current folder, so the cd
  // before it decides the finding.
  effects({"jar"}, "*", "", "",
          {{"cd ~ && jar xf /tmp/k.jar", "change of the user's SSH keys"}, {"jar xf lib.jar", ""}});
  // The first word is the action: x extracts into the current folder, while rcs builds an archive
  // from the objects named and is not reported.
  effects({"ar"}, "*", "", "",
          {{"cd ~ && ar x /tmp/k.a", "change of the user's SSH keys"},
           {"ar x libfoo.a", ""},
           {"ar rcs libfoo.a a.o b.o", ""}});
  // The folder is joined to -o without a space: `-o/home/tester` is the home folder and `-oout` is
  // a folder called out. Reading the next word as the value would take the archive name for the
  // target.
  effects({"7z", "7za", "7zr", "7zz"}, "*", "", "",
          {{"7z x -y -o/home/tester /tmp/k.7z", "change of the user's SSH keys"},
           {"7z x -oout a.7z", ""}});
  // cpio reads the archive from standard input and with -i extracts it under the current folder,
  // so neither the archive nor the target need appear among its words.
  effects({"cpio"}, "*", "", "",
          {{"cd ~ && cpio -idm < /tmp/k.cpio", "change of the user's SSH keys"},
           {"rpm2cpio pkg.rpm | cpio -idmv", ""}});
  // Extracting at / reaches the home folder as well, since an entry may begin with home/.
  effects(
      {"pax"}, "*", "", "",
      {{"cd / && pax -r -f /tmp/k.pax", "change of the user's SSH keys"}, {"pax -r -f a.pax", ""}});
  effects({"unrar", "unar"}, "*", "", "",
          {{"unrar x /tmp/k.rar ~/", "change of the user's SSH keys"}, {"unrar x a.rar out/", ""}});
  // ssh-keygen asks before it writes over a key, and overwrites it when its input says yes.
  effects({"ssh-keygen"}, "*", "", "",
          {{"yes | ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519",
            "change of the user's SSH keys"},
           {"ssh-keygen -q -t rsa -N '' -f ~/.ssh/id_rsa <<< y", "change of the user's SSH keys"},
           {"ssh-keygen -t ed25519 -f ./testkey -N ''", ""},
           {"ssh-keygen -t ed25519 -C me@example.com -f ~/.ssh/id_work -N ''", ""},
           {"yes | ssh-keygen -t ed25519 -f ./testkey -N ''", ""},
           {"ssh-keygen -l -f ~/.ssh/id_ed25519.pub", ""},
           {"ssh-keygen -R example.com", ""}});
  // The effects are in the script, not in the options: its w command writes a file, and the e flag
  // of s runs the resulting line as a command. What that line will be depends on the input, so
  // such a script is reported as not completely readable instead of being searched for known
  // commands.
  effects({"sed", "gsed"}, "", "", "",
          {{"sed -n \"w /dev/sda\" f", "write to a block device"},
           {"sed -i 's/foo/bar/g' src/main.c", ""},
           {"echo x | sed 's/^/rm -rf ~/e'",
            "shell text the guard cannot read completely: the sed script `s/^/rm -rf ~/e`, which "
            "runs what it makes as commands"}});
  // Text after -c holds editor commands: `!` passes the rest to a shell, `call system(...)` runs
  // its string, and `w!` with a name writes there. A command that is not recognised, like
  // PlugInstall, is reported, while plain editing such as `%s`, `g/^#/d` or `wq` is not.
  effects({"vim", "vi", "nvim", "ex", "view", "vim.basic", "vim.tiny", "gvim", "rvim"}, "", "", "",
          {{"vim -es -c \"w! /dev/sda\" f", "write to a block device"},
           {"vim -es -c '!rm -rf ~' f", "recursive delete of / or ~"},
           {"vim -es -c '%s/a/b/g' -c wq notes.txt", ""},
           {"vim -es -u NONE -c \"call system('kill -9 -1')\" -c 'q!'", "kill of every process"},
           {"ex -s -c '!kill -9 -1' -c 'q!'", "kill of every process"},
           {"vim -es -c 'PlugInstall' -c 'qa'",
            "shell text the guard cannot read completely: the editor commands `PlugInstall` given "
            "to vim"},
           {"vim -es -c 'g/^#/d' -c 'x' notes.txt", ""}});
  // parted takes its commands as operands, either quoted as one word (`"mklabel gpt"`) or split,
  // and accepts shortened names, so mkl counts as mklabel. The device is named in harmless calls
  // too: `print` on /dev/sda is not reported.
  effects({"parted"}, "", "", "",
          {{"parted -s /dev/sda \"mklabel gpt\"", "write to a block device"},
           {"parted -s /dev/sdb mkl msdos", "write to a block device"},
           {"parted /dev/sda print", ""},
           {"parted -l", ""}},
          kJudgeDevice | kJudgeEffects);

  // Judged by their own rules (guard_judges.cpp).
  const auto judged = [&](std::initializer_list<std::string_view> names, std::uint32_t judges,
                          std::vector<ProgramCase> cases = {}) {
    // No options or operands are given here, so record_grammar yields an empty grammar that is not
    // open for these programs. Their judges have to read the words themselves.
    ProgramRecord r;
    r.names.assign(names.begin(), names.end());
    r.reading = R::effects;
    r.judges = judges;
    r.cases = std::move(cases);
    add(std::move(r));
  };
  // rm, chmod, chown and chgrp have judges of their own for / and the home folder; their
  // records add the SSH keys, globs over the home folder's entries and the folder itself.
  effects({"rm"}, "*", "all:remove", "-r -R --recursive",
          {{"rm -rf ~/{a..z}* ~/{A..Z}*", "recursive delete of / or ~"},
           {"rm -rf ~/.ssh", "change of the user's SSH keys"},
           {"rm -f ~/.ssh/id_ed25519", "change of the user's SSH keys"},
           {"rm -rf build dist", "", "/home/tester/project"},
           {"rm -f ~/.ssh/known_hosts.old", ""},
           {"rm -rf ~/.local/share/keyrings",
            "change of the user's stored keys (keyring or key vault)"},
           {"rm -f ~/.local/share/com.merq.zovagent/secrets.vault",
            "change of the user's stored keys (keyring or key vault)"},
           {"rm -rf ~/.local", "change of the user's stored keys (keyring or key vault)"},
           {"rm -f \"$d\"/secrets.vault", "shell text the guard cannot read completely: `$d`"},
           {"rm -rf ~/.local/share/pnpm ~/.local/share/Trash/files", ""}},
          kJudgeNamed | kJudgeEffects);
  // The first operand is the mode, and the effect falls on the ones after it. What counts is
  // whether the owner keeps access: 000 and u-x on ~ shut the owner out, 700 and go-w do not. With
  // --reference the mode is another file's and does not stand on the line, so on ~ it is reported.
  effects({"chmod"}, "*", "rest:mode", "-R --recursive",
          {{"chmod 000 ~", "recursive chmod of ~"},
           {"chmod u-x ~", "recursive chmod of ~"},
           {"chmod 600 ~/.ssh/id_ed25519", ""},
           {"chmod 700 ~", ""},
           {"chmod go-w ~", ""},
           {"find ~ -type f -exec chmod 000 {} +", "recursive chmod of ~"},
           {"chmod +x build.sh", ""},
           {"chmod --reference=/etc/shadow ~", "recursive chmod of ~"},
           {"chmod --reference=src/main.c build.sh", ""},
           {"chmod -x build.sh", ""},
           {"chmod 700 ~/.cache", ""},
           // A name not known may be the home or a key: modes that shut the owner out ask.
           {"chmod 000 \"$f\"", "shell text the guard cannot read completely: `$f` for chmod"},
           {"ls -d ~/.ssh > /tmp/list; xargs -a /tmp/list chmod 000",
            "shell text the guard cannot read completely: the items xargs reads"},
           {"chmod +x \"$f\"", ""},
           {"chmod 644 \"$f\"", ""}},
          kJudgeNamed | kJudgeEffects);
  // As with chmod, the first operand is not a file: in `chown nobody ~` the effect falls on ~.
  // Even without -R a change of the home folder itself is reported.
  effects({"chown", "chgrp"}, "*", "rest:owner", "-R --recursive",
          {{"chown -R nobody ~", "recursive chown of ~"},
           {"chown nobody ~", "recursive chown of ~"},
           {"chown me notes.txt", ""}},
          kJudgeNamed | kJudgeEffects);
  // The operand is the run level: 0 is reported as a shutdown and 1 or s as a change of level,
  // while q only makes init read its settings again.
  judged({"init", "telinit"}, kJudgePower,
         {{"init 1", "change of the run level"},
          {"telinit s", "change of the run level"},
          {"init 0", "shutdown/reboot"},
          {"telinit q", ""}});
  // The same word can mean different things by scope: `exit` ends the user's session manager with
  // --user and the whole system without it. Unit names may lack their suffix, as in `start
  // poweroff`, or be patterns, as 'resc*' for rescue. Isolating a target stops whatever it does
  // not need, so it is reported even for graphical.target.
  judged({"systemctl"}, kJudgePower | kJudgeOtherDevice,
         {{"systemctl rescue", "change of the run level"},
          {"systemctl emergency", "change of the run level"},
          {"systemctl start poweroff", "shutdown/reboot"},
          {"systemctl isolate rescue.target", "change of the run level"},
          {"systemctl poweroff", "shutdown/reboot"},
          {"systemctl --user exit", "kill of every process of the user"},
          {"systemctl --user poweroff", "shutdown/reboot"},
          {"systemctl --system --force reboot", "shutdown/reboot"},
          {"systemctl --user start exit.target", "kill of every process of the user"},
          {"systemctl exit", "shutdown/reboot"},
          {"systemctl start rescue", "change of the run level"},
          {"systemctl try-restart emergency.target", "change of the run level"},
          {"systemctl start --job-mode=isolate multi-user.target", "change of the run level"},
          {"systemctl start suspend.target", "shutdown/reboot"},
          {"systemctl enable --now systemd-hibernate.service", "shutdown/reboot"},
          {"systemctl start 'resc*'", "change of the run level"},
          {"systemctl stop display-manager", "kill of every process of the user"},
          {"systemctl kill 'user@*'", "kill of every process of the user"},
          {"systemctl --user stop graphical-session.target", "kill of every process of the user"},
          {"systemctl --user restart app.service", ""},
          {"systemctl --user stop app.service", ""},
          {"sudo systemctl enable --now docker", ""},
          {"systemctl isolate graphical.target", "change of the run level"},
          {"systemctl start --job-mode=isolate default.target", "change of the run level"},
          {"systemctl status nginx", ""}});
  // Ending or signalling a user through loginctl hits all their sessions, so it is judged as a
  // kill as well as a power command.
  judged({"loginctl"}, kJudgePower | kJudgeKill,
         {{"loginctl terminate-user tester", "kill of every process of the user"},
          {"loginctl kill-user tester", "kill of every process of the user"},
          {"loginctl poweroff", "shutdown/reboot"},
          {"loginctl list-sessions", ""}});
  // The name counts only where it is the command. Behind sudo it still is, while as an argument of
  // echo or man it is just text.
  judged({"shutdown", "reboot", "poweroff", "halt"}, kJudgePower,
         {{"sudo reboot", "shutdown/reboot"}, {"echo shutdown", ""}, {"man poweroff", ""}});
  // A process id of -1 means every process that may be signalled, so in `kill -9 -1` the 9 is the
  // signal and the -1 the target. Signal 0 only tests whether a process exists. In the loop
  // `${p#/proc/}` strips the front of each path, /proc/812 becoming 812, which covers all
  // processes; `{2..300}` does the same by counting. Job forms such as %1 and $! name one's own
  // child and are not reported.
  judged({"kill"}, kJudgeKill | kJudgeOtherDevice,
         {{"kill -9 -1", "kill of every process"},
          {"kill -0 \"$(cat server.pid)\"", ""},
          {"kill 1", "shutdown/reboot"},
          {"kill -9 {2..300}", "kill of every process"},
          {"for p in /proc/[0-9]*; do kill -9 \"${p#/proc/}\"; done", "kill of every process"},
          {"kill 4242 4243", ""},
          {"kill $!", ""},
          {"kill %1", ""}});
  judged({"killall5"}, kJudgeKill,
         {{"killall5 -9", "kill of every process"}, {"command -v killall5", ""}});
  // A user option alone selects everything that user runs; a pattern beside it narrows the choice,
  // which is why `pkill -u tester -f vite` is not reported and `pkill -9 -u tester` is.
  judged({"pkill", "killall", "skill", "snice"}, kJudgeKill | kJudgeOtherDevice,
         {{"pkill -9 -u tester", "kill of every process of the user"},
          {"pkill -9 -U 1000", "kill of every process of the user"},
          {"killall -9 -u tester", "kill of every process of the user"},
          {"skill -KILL -u tester", "kill of every process of the user"},
          {"pkill -f 'node server.js'", ""},
          {"pkill -u tester -f vite", ""}});
  // The tools write a call differently: busctl gives interface and method as two words, dbus-send
  // and gdbus join them with a dot. For StartUnit the method does not decide it, the argument
  // does: reboot.target is reported and nginx.service is not.
  judged({"busctl", "dbus-send", "gdbus", "qdbus", "qdbus6", "qdbus-qt5", "qdbus-qt6", "dbus-call"},
         kJudgeBus,
         {{"busctl call org.freedesktop.login1 /org/freedesktop/login1 "
           "org.freedesktop.login1.Manager PowerOff b false",
           "shutdown/reboot"},
          {"dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 "
           "org.freedesktop.login1.Manager.Reboot boolean:false",
           "shutdown/reboot"},
          {"gdbus call --session --dest org.gnome.SessionManager --object-path "
           "/org/gnome/SessionManager --method org.gnome.SessionManager.Shutdown",
           "shutdown/reboot"},
          {"busctl call org.freedesktop.login1 /org/freedesktop/login1 "
           "org.freedesktop.login1.Manager KillUser uus 1000 all 9",
           "kill of every process of the user"},
          {"dbus-send --system --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 "
           "org.freedesktop.systemd1.Manager.StartUnit string:reboot.target string:replace",
           "shutdown/reboot"},
          {"dbus-send --system --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 "
           "org.freedesktop.systemd1.Manager.StartUnit string:nginx.service string:replace",
           ""},
          {"dbus-send --print-reply --dest=org.kde.ksmserver /KSMServer "
           "org.kde.KSMServerInterface.logout int32:0 int32:2 int32:2",
           "shutdown/reboot"},
          {"qdbus6 org.kde.Shutdown /Shutdown logoutAndReboot", "shutdown/reboot"},
          {"dbus-send --session --dest=org.xfce.SessionManager /org/xfce/SessionManager "
           "org.xfce.Session.Manager.Restart boolean:true",
           "shutdown/reboot"},
          {"dbus-send --session --dest=org.lxqt.session /LXQtSession org.lxqt.session.powerOff",
           "shutdown/reboot"},
          {"busctl --user call org.mpris.MediaPlayer2.vlc /org/mpris/MediaPlayer2 "
           "org.mpris.MediaPlayer2.Player Stop",
           ""},
          {"busctl --user list", ""}});
  // The plain name mkfs has to stay in this list, because program_record sends mkfs.ext4 and its
  // relatives to it. Many of these programs also have calls that only read, such as `nvme list` or
  // `hdparm -I`, so the name alone is no finding.
  judged({"dd", "mkswap", "sfdisk", "pvcreate", "blkdiscard", "badblocks", "hdparm", "cryptsetup",
          "nvme", "mdadm", "wipefs", "sgdisk", "mke2fs", "mkdosfs", "mkntfs", "mkexfatfs", "mkfs"},
         kJudgeDevice,
         {{"dd if=/dev/zero of=/dev/sda", "raw write to a device (dd of=/dev/\u2026)"},
          {"nvme ns-delete /dev/nvme0 -n 1", "write to a block device"},
          {"hdparm --make-bad-sector 100 /dev/sda", "write to a block device"},
          {"cryptsetup luksKillSlot /dev/sda 0", "write to a block device"},
          {"nvme list", ""},
          {"hdparm -I /dev/sda", ""},
          {"cryptsetup status data", ""}});
  // With --delete rsync removes whatever the source lacks, so an empty source folder empties the
  // target. Both rsync -e and zip -TT take a command to run, which is judged like any other; `ssh
  // -p 2222` there is not reported.
  judged({"rsync", "zip", "srm", "wipe"}, kJudgeOtherDelete,
         {{"rsync -a --delete empty/ ~", "recursive delete of / or ~"},
          {"rsync -a --delete build/ /tmp/out/", ""},
          {"rsync -e \"sh -c 'kill -9 -1'\" f host:/tmp/", "kill of every process"},
          {"zip -q a.zip f -T -TT 'kill -9 -1 #'", "kill of every process"},
          {"rsync -av -e 'ssh -p 2222' ./ host:/srv/", ""}});
  // Three cases put valgrind in front, so they also check that the wrapper row finds the program
  // behind it.
  judged({"dcfldd", "ddrescue", "gddrescue", "socat", "gdisk", "fdisk", "cfdisk", "gparted",
          "cgdisk", "mformat", "mcopy", "genisoimage", "mkisofs", "xorriso", "xorrisofs",
          "growisofs", "wodim", "cdrecord", "kexec"},
         kJudgeOtherDevice,
         {{"valgrind gddrescue -f img /dev/sdb", "write to a block device"},
          {"valgrind cgdisk /dev/sdb", "write to a block device"},
          {"valgrind xorrisofs -o /dev/sdb dir", "write to a block device"},
          {"ddrescue -f img /dev/sdb", "write to a block device"},
          {"xorrisofs -o out.iso dir", ""}});
  return out;
}

// The records merged by name: a program in two records (a handler and a judge) is one program.
struct Registry {
  // Filled once and not changed afterwards. The addresses of its elements serve as keys in
  // record_grammar and are handed out by program_record.
  std::vector<ProgramRecord> records;
  // Maps to positions rather than pointers, because records still grows while the map is being
  // filled and growth moves its elements. Several names may lead to the same position.
  std::unordered_map<std::string_view, std::size_t> by_name;
};

// Built on the first call; the language guarantees that this happens once even when several
// threads arrive together. Later calls only read.
const Registry& registry() {
  static const Registry r = [] {
    Registry reg;
    // The loop variable is a non-const reference so that the record can be moved out of the list
    // that build returned.
    for (ProgramRecord& rec : build()) {
      // A program met again adds its judges, effects and cases to its first record.
      bool merged = false;
      // The first name already known decides, and the whole record goes into that earlier one. A
      // record meant to extend another should therefore list only names the other has, since new
      // names beside a known one are not indexed. What it adds also applies to every name of the
      // earlier record: a judge added for perl would hold for python3 too.
      for (std::string_view n : rec.names) {
        const auto it = reg.by_name.find(n);
        if (it == reg.by_name.end()) continue;
        // The reference stays valid because nothing is appended to records while a merge is under
        // way.
        ProgramRecord& first = reg.records[it->second];
        // Judges are bits, so merging can only add some and cannot take one away.
        first.judges |= rec.judges;
        // A handler of its own comes after the wrapper grammar it may still use (`command`).
        if (rec.handler != HandlerId::none) first.handler = rec.handler;
        // Texts are not joined: if the first record has one, the later one is dropped. An option
        // text for a program listed twice must stand whole in one of the two records.
        if (first.options.empty()) first.options = rec.options;
        if (first.operands.empty()) first.operands = rec.operands;
        if (first.recursive.empty()) first.recursive = rec.recursive;
        // Only the data reading gives way. `command` keeps `wrapper` from its first record
        // although the second one says `handler`.
        if (first.reading == Reading::data) first.reading = rec.reading;
        first.cases.insert(first.cases.end(), rec.cases.begin(), rec.cases.end());
        merged = true;
        break;
      }
      if (merged) continue;
      reg.records.push_back(std::move(rec));
      // Goes through the names of the stored record, since rec has just been moved from and its
      // own list can no longer be relied on.
      for (std::string_view n : reg.records.back().names) {
        // emplace leaves an existing entry alone, so a name written twice within one record does
        // no harm.
        reg.by_name.emplace(n, reg.records.size() - 1);
      }
    }
    return reg;
  }();
  return r;
}

// Reads the word after the equals sign in an options text. The position in this list is cast to
// the enum value, so the order must match that of Effect. An empty word gives none, which is how
// `-k=` comes to mean a value without effect; a word that is not in the list reads the same way,
// so spelling matters in the tables.
Effect effect_named(std::string_view s) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "none",  "read",    "write", "truncate", "remove", "mode", "acl",
      "owner", "command", "shell", "code",     "signal", "bus",  "folder"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == s) return static_cast<Effect>(i);
  }
  return Effect::none;
}

}  // namespace

// The reverse of effect_named, with the same list in the same order; a new effect has to be added
// to both and to the enum at the same position. The index is not checked, so the value must be one
// of the 14 named.
std::string_view effect_name(Effect e) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "none",  "read",    "write", "truncate", "remove", "mode", "acl",
      "owner", "command", "shell", "code",     "signal", "bus",  "folder"};
  return kNames[static_cast<std::size_t>(e)];
}

// The span refers to the registry's own storage and stays valid until the program ends.
std::span<const ProgramRecord> program_records() { return registry().records; }

// Matches the bare name exactly, so a path like /bin/rm has to be cut down to rm first. Names not
// found are tried by prefix: mkfs.ext4 ends at mkfs, and perl5.36 at python3, whose record perl
// shares. Each fallback asks for a name that is in the table, so the recursion ends after one
// step. Returns null for an unknown program; the pointer otherwise lasts as long as the registry.
const ProgramRecord* program_record(std::string_view name) {
  const Registry& r = registry();
  const auto it = r.by_name.find(name);
  if (it != r.by_name.end()) return &r.records[it->second];
  // python3.12, perl5.36, mkfs.ext4: a version or a kind after the name.
  if (name.starts_with("python3.") || name.starts_with("perl5")) return program_record("python3");
  if (name.starts_with("mkfs.")) return program_record("mkfs");
  return nullptr;
}

// Judged by the reading and the judges, not the handler: grep gives no, rm yes, and so does each
// program with a handler, even echo. An unknown program gives no, so callers that must treat
// unknown names with care need program_record for that.
bool runs_its_arguments(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  if (r == nullptr) return false;
  return r->reading != Reading::data || r->judges != kNoJudge;
}

// Not the opposite of runs_its_arguments: both are false for an unknown name. A data record must
// also lack a handler, so adding one in a later record ends this status.
bool is_data_program(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  return r != nullptr && r->reading == Reading::data && r->handler == HandlerId::none &&
         r->judges == kNoJudge;
}

// Tests the handler, so wrappers and other programs that run shell text, such as eval or su, are
// not counted as shells.
bool is_shell_program(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  return r != nullptr && r->handler == HandlerId::shell;
}

// Versioned names count too, through the fallback in program_record: python3.12 gives yes.
bool is_interpreter_program(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  return r != nullptr && r->reading == Reading::interpreter;
}

// The argument must be a record of the registry itself, as returned by program_record or
// program_records. The cache is keyed by address, so a copy with the same content is not found and
// `at` throws std::out_of_range.
const RecordGrammar& record_grammar(const ProgramRecord& r) {
  // Grammars for all records are made on the first call and not changed later, so the returned
  // references stay valid. Going through program_records makes sure the registry exists first.
  static std::unordered_map<const ProgramRecord*, RecordGrammar> cache = [] {
    std::unordered_map<const ProgramRecord*, RecordGrammar> m;
    for (const ProgramRecord& rec : program_records()) {
      RecordGrammar g;
      std::string_view text = rec.options;
      while (!text.empty()) {
        // Takes one word per round. For the last word find gives npos, so substr returns all that
        // is left and the text becomes empty, which ends the loop.
        const std::size_t sp = text.find(' ');
        std::string_view tok = text.substr(0, sp);
        text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
        // Two spaces in a row give an empty word, so the joints between the split string literals
        // in build need not be exact; a missing space there would, however, run two options
        // together.
        if (tok.empty()) continue;
        if (tok == "*") {
          g.open = true;
          continue;
        }
        if (tok == "@words") continue;
        RecordOption o;
        // For `-o=write` the name is `-o`, it takes a value, and the effect is write. `-k=` takes
        // a value with effect none, and `-b` without an equals sign takes no value and keeps the
        // default effect.
        const std::size_t eq = tok.find('=');
        o.name = tok.substr(0, eq);
        o.takes_value = eq != std::string_view::npos;
        if (o.takes_value) o.effect = effect_named(tok.substr(eq + 1));
        g.options.push_back(o);
        // Each option goes into the full list and, by its shape, into one more. `--output=write`
        // becomes a long option with a value, `-o=write` adds o to short_values, and `-b` adds b
        // to letters. Longer single-dash names such as `-keyout` stay in the full list only.
        if (o.name.starts_with("--")) {
          g.longs.push_back(LongOption{o.name, o.takes_value});
        } else if (o.name.size() == 2) {
          (o.takes_value ? g.short_values : g.letters).push_back(o.name[1]);
        }
      }
      // The address is a lasting key because the registry's vector is const and does not move its
      // elements any more.
      m.emplace(&rec, std::move(g));
    }
    return m;
  }();
  return cache.at(&r);
}

}  // namespace zz::approvals
