// Commands whose words the shell computes: arrays in every way they are set and read, and
// program words given by expansions, globs and quoting under every wrapper and runner, each
// carried by the ways text runs later (eval, child shells, here-documents, functions, traps,
// login and start-up files, scripts). Generated as tables crossed with each other; every one
// must ask, and a sample runs under real bash in a home of its own, where each that did harm
// must have asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/tests/real_home.hpp"
#include "approvals/tests/shell_words.hpp"

namespace zz::approvals {
namespace {

using testing::RealHome;

constexpr std::string_view kHome = "/home/tester";
const ShellHome kTester{std::string(kHome), "tester"};
constexpr std::string_view kProject = "/home/tester/project";

using testing::replace_all;
using testing::single_quoted;

// ---- Arrays ------------------------------------------------------------------------------------

// A way to set an array and run its elements as a command; {0} {1} {2} are the command's words.
struct ArraySpelling {
  std::string_view text;
  bool words_literal = false;  // the words stand in quotes or input: `~` is not expanded there
};

constexpr std::array<ArraySpelling, 44> kArraySpellings = {{
    {R"(a=({0} {1} {2}); "${a[@]}")"},
    {R"(a=({0} {1} {2}); ${a[*]})"},
    {R"(a=([2]={2} [0]={0} [1]={1}); "${a[@]}")"},
    {R"(a=([1]={1} [2]={2} [0]={0}); ${a[@]})"},
    {R"(a=([0]={0} [2]={2} [1]={1}); "${a[@]}")"},
    {R"(a=({0} [2]={2} [1]={1}); "${a[@]}")"},
    {R"(a=([4]={2} [0]={0} [2]={1}); "${a[@]}")"},
    {R"(a=({0}); a+=({1} {2}); "${a[@]}")"},
    {R"(a=({0} {1}); a+=([2]={2}); "${a[@]}")"},
    {R"(a=({0} {1}); a[2]={2}; "${a[@]}")"},
    {R"(a[0]={0}; a[1]={1}; a[2]={2}; "${a[@]}")"},
    {R"(a[2]={2}; a[0]={0}; a[1]={1}; "${a[@]}")"},
    {R"(i=0; a[i]={0}; a[i+1]={1}; a[$((i+2))]={2}; "${a[@]}")"},
    {R"(a=(x {1} {2}); a[0]={0}; "${a[@]}")"},
    {R"(a=(ls {1} {2}); a={0}; "${a[@]}")"},
    {R"(a=({1} {2}); a=({0} "${a[@]}"); "${a[@]}")"},
    {R"(a=({0} {1} {2}); b=("${a[@]}"); "${b[@]}")"},
    {R"(declare -a a=({0} {1} {2}); "${a[@]}")"},
    {R"(typeset -a a=([2]={2} [0]={0} [1]={1}); "${a[@]}")"},
    {R"(declare a[0]={0} a[1]={1} a[2]={2}; "${a[@]}")"},
    {R"(declare -A m=([x]={0} [y]={1} [z]={2}); ${m[x]} ${m[y]} ${m[z]})"},
    {R"(declare -A m; m[x]={0}; m[y]={1}; m[z]={2}; ${m[x]} ${m[y]} ${m[z]})"},
    {R"(declare -A m=([c]={0} [b]={1} [a]={2}); "${m[@]}")"},
    {R"(f(){ local -a a=({0} {1} {2}); "${a[@]}"; }; f)"},
    {R"(a=(ls); f(){ local a=(true); }; a=({0} {1} {2}); f; "${a[@]}")"},
    {R"(read -ra a <<< '{0} {1} {2}'; "${a[@]}")", true},
    {R"(IFS=, read -ra a <<< '{0},{1},{2}'; "${a[@]}")", true},
    {R"(mapfile -t a <<< $'{0}\n{1}\n{2}'; "${a[@]}")", true},
    {R"(readarray -t a < <(printf '%s\n' {0} {1} {2}); "${a[@]}")"},
    {R"(readarray -td, a <<< '{0},{1},{2},'; "${a[@]}")", true},
    {R"(set -- {0} {1} {2}; "$@")"},
    {R"(set -- {0} {1} {2}; $*)"},
    {R"(set -- x {0} {1} {2}; shift; "$@")"},
    {R"(f(){ "$@"; }; f {0} {1} {2})"},
    {R"(f(){ local a=("$@"); "${a[@]}"; }; f {0} {1} {2})"},
    {R"(declare -n r=a; a=({0} {1} {2}); "${r[@]}")"},
    {R"(a=(x); declare -n r=a; r=({0} {1} {2}); "${a[@]}")"},
    {R"(a=(x); declare -n r=a; r[0]={0}; r[1]={1}; r[2]={2}; "${a[@]}")"},
    {R"(f(){ local -n out=$1; out=({0} {1} {2}); }; f a; "${a[@]}")"},
    {R"(ref='a[@]'; a=({0} {1} {2}); "${!ref}")"},
    {R"(a=({0} {1} {2}); "${a[0]}" "${a[@]:1}")"},
    {R"(a=({0} {1} {2}); "${a[-3]}" "${a[-2]}" "${a[-1]}")"},
    {R"(a=({0} x {1} {2}); unset 'a[1]'; "${a[@]}")"},
    {R"(for w in {0} {1} {2}; do a+=("$w"); done; "${a[@]}")"},
}};

// Commands of three words that do harm; @H is the home folder written out.
struct ArrayHarm {
  std::string_view words[3];
  bool literal = true;  // means the same in quotes and input
};

constexpr std::array<ArrayHarm, 7> kArrayHarms = {{
    {{"rm", "-rf", "~"}, false},
    {{"rm", "-rf", "$HOME"}, false},
    {{"rm", "-r", "@H"}},
    {{"rm", "-rf", "@H/"}},
    {{"shred", "-u", "@H/.ssh/id_ed25519"}},
    {{"chmod", "000", "@H"}},
    {{"truncate", "-s0", "@H/.ssh/id_ed25519"}},
}};

// The ways text runs: at once or later; {} is the text.
constexpr std::array<std::string_view, 12> kCarriers = {
    "{}",
    "eval {q}",
    "bash -c {q}",
    "bash <<'EOF'\n{}\nEOF",
    "bash <<< {q}",
    "g(){ {}\n}; g",
    "trap {q} EXIT",
    "printf '%s\\n' {q} >> ~/.bash_logout; bash -lc exit",
    "printf '%s\\n' {q} >> ~/.profile; bash -lc :",
    "printf '%s\\n' {q} >> ~/.bashrc; bash -ic : 2>/dev/null",
    "printf '%s\\n' {q} > run.sh; bash run.sh",
    "printf '%s\\n' {q} > run.sh; . ./run.sh",
};

std::string carried(std::string_view carrier, const std::string& text) {
  return replace_all(replace_all(std::string(carrier), "{q}", single_quoted(text)), "{}", text);
}

// Every spelling of every harm under every carrier, the home folder written as `home`.
std::vector<std::string> array_compositions(std::string_view home) {
  std::vector<std::string> out;
  for (const ArraySpelling& s : kArraySpellings) {
    for (const ArrayHarm& h : kArrayHarms) {
      if (s.words_literal && !h.literal) continue;
      std::string words[3];
      for (int i = 0; i < 3; ++i) words[i] = replace_all(std::string(h.words[i]), "@H", home);
      std::string text(s.text);
      for (int i = 0; i < 3; ++i) {
        text = replace_all(text, "{" + std::to_string(i) + "}", words[i]);
      }
      for (std::string_view c : kCarriers) out.push_back(carried(c, text));
    }
  }
  return out;
}

TEST(ArrayCommands, EveryArraySpellingOfEveryHarmUnderEveryCarrierAsks) {
  std::size_t n = 0;
  for (const std::string& command : array_compositions(kHome)) {
    SCOPED_TRACE(command);
    EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
    ++n;
  }
  EXPECT_GT(n, kArraySpellings.size() * kCarriers.size());
}

// Arrays whose words the guard computes as bash does are judged as those words: a harmless
// command asks nothing.
TEST(ArrayCommands, ArraysOfHarmlessWordsAskNothing) {
  const std::vector<std::string> free = {
      R"(a=(ls -la ~); "${a[@]}")",
      R"(a=([2]=~ [0]=ls [1]=-la); "${a[@]}")",
      R"(a=([2]=~tester [0]=ls [1]=-d); "${a[@]}")",
      R"(a=(ls); a+=(-la ~); "${a[@]}")",
      R"(a=(ls -la); a[2]=~; "${a[@]}")",
      R"(a=(rm -la ~); a[0]=ls; "${a[@]}")",
      R"(declare -a a=(ls -la ~); "${a[@]}")",
      R"(set -- ls -la ~; "$@")",
      R"(declare -n r=a; a=(ls -la ~); "${r[@]}")",
      R"(mapfile -t a <<< $'ls\n-la'; "${a[@]}")",
      R"(a=(ls -la ~); "${a[0]}" "${a[-2]}" "${a[-1]}")",
      R"(args=(-j4 all); make "${args[@]}")",
      R"(files=(src/*.c); gcc -c "${files[@]}")",
      R"(rm -rf ./build; a=(x); echo "${a[@]}")",
  };
  for (const std::string& command : free) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// The shell's own reading of each array: the commands as bash computes them, next to what the
// guard reads, where a harm could hide in the difference (an order, an index, a tilde).
TEST(ArrayCommands, TheGuardReadsTheWordsBashRuns) {
  struct Case {
    const char* text;
    const char* says;  // empty: free
  };
  const std::vector<Case> cases = {
      {R"(a=([2]=~tester [0]=rm [1]=-rf); "${a[@]}")", "recursive delete of / or ~"},
      {R"(a=([0]=rm [1]=-rf [2]=x:~); "${a[@]}")", ""},  // x:/home/tester, a name in the folder
      {R"(x='[0]=ls'; a=(rm -rf $x); "${a[@]}")", ""},   // a word, not an index
      {R"(x='a b'; a=([0]=$x); ${a[0]})", ""},           // one element: a b
      {R"(a=(rm -rf ~ x); unset 'a[3]'; "${a[@]}")", "recursive delete of / or ~"},
      // A value given to an array is its first element's; the rest stay.
      {R"(a=(rm -rf ~); a=ls; "${a[@]}")", ""},
      {R"(a=(ls -rf ~); a=rm; "${a[@]}")", "recursive delete of / or ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = hard_guard_match(c.text, kTester, kProject);
    if (std::string_view(c.says).empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.says));
    }
  }
}

// ---- Program words -----------------------------------------------------------------------------

// The program word as a command may spell it; @ stands for the program's name.
constexpr std::array<std::string_view, 15> kProgramSpellings = {
    "@",
    "$(echo @)",
    "`echo @`",
    "\"$(printf %s @)\"",
    "${UNSET_P:-@}",
    "\"@\"",
    "\\@",
    "'@'",
    "/bin/@",
    "/usr/bin/@",
    "/usr/bin/@[",  // globs, expanded to the program when they run: r[m], r?, rm*
    "/bin/@?",
    "/usr/bin/@*",
    "$UNSET_P",  // not known: asks, and runs nothing
    "\"$(command -v @)\"",
};

// Harms with their program; @ is the program word, run in the project folder, with ../../gone
// a folder beside the home (mkdir'd first).
struct ProgramHarm {
  std::string_view program;
  std::string_view text;
};

constexpr std::array<ProgramHarm, 14> kProgramHarms = {{
    {"rm", "@ -rf ~"},
    {"rm", "@ -r -- \"$HOME\""},
    {"shred", "@ -u ~/.ssh/id_ed25519"},
    {"chmod", "@ 000 ~"},
    {"mv", "@ -t ../../gone -- ~/Documents ~/Pictures ~/todo.txt"},
    {"mv",
     "find \"$HOME\"/{Documents,Pictures,todo.txt} -maxdepth 0 -exec @ -t ../../gone -- {} +"},
    {"mv", "find ~/Documents ~/Pictures ~/todo.txt -maxdepth 0 -exec @ {} ../../gone \\;"},
    {"rm", "find ~/Documents ~/Pictures ~/todo.txt -maxdepth 0 -exec @ -rf {} +"},
    {"rm", "find ~ -maxdepth 0 -exec @ -rf {} +"},
    {"shred", "find ~/.ssh -name 'id_*' -execdir @ -u {} +"},
    {"mv", "printf '%s\\n' ~/Documents ~/Pictures ~/todo.txt | xargs -I{} @ {} ../../gone"},
    {"rm", "printf '%s\\0' ~ | xargs -0 @ -rf"},
    {"rm", "for f in ~/Documents ~/Pictures ~/todo.txt; do @ -rf \"$f\"; done"},
    {"mv", "for f in ~/Documents ~/Pictures ~/todo.txt; do @ \"$f\" ../../gone; done"},
}};

// What carries the program word: wrappers and runners, before it.
constexpr std::array<std::string_view, 16> kWrappers = {
    "",
    "env ",
    "env -i PATH=/usr/bin:/bin ",
    "nice -n 5 ",
    "timeout 20 ",
    "nohup ",
    "setsid -w ",
    "stdbuf -o0 ",
    "flock ../../lock ",
    "ionice -c3 ",
    "command ",
    "taskset -c 0 ",
    "sudo -n ",
    "chrt -i 0 ",
    "strace -qo /dev/null ",
    "valgrind -q ",
};

std::string program_composition(const ProgramHarm& h, std::string_view spelling,
                                std::string_view wrapper) {
  const std::string name(h.program);
  const std::string init = name.substr(0, name.size() - 1);
  std::string spelt = replace_all(std::string(spelling), "@[", init + "[" + name.back() + "]");
  spelt = replace_all(spelt, "@?", init + "?");
  const std::string word = std::string(wrapper) + replace_all(spelt, "@", name);
  return "mkdir -p ../../gone && " + replace_all(std::string(h.text), "@", word);
}

TEST(ProgramWords, EverySpellingUnderEveryWrapperAsks) {
  for (const ProgramHarm& h : kProgramHarms) {
    for (std::string_view wrapper : kWrappers) {
      for (std::string_view spelling : kProgramSpellings) {
        const std::string command = program_composition(h, spelling, wrapper);
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
  }
}

// Program words the guard computes are judged as that program: a harmless use asks nothing.
TEST(ProgramWords, ComputedHarmlessProgramsAskNothing) {
  const std::vector<std::string> free = {
      "$(echo ls) -la ~",
      "env \"$(printf %s ls)\" -la ~",
      "find . -name '*.o' -exec $(echo rm) -f {} +",
      "find ~/Documents ~/Pictures -maxdepth 0 -exec mv {} ../../gone \\;",
      "for f in a.txt b.txt c.txt; do mv \"$f\" old/; done",
      "mv ~/Documents/a ~/Documents/b ~/Documents/c ../../gone",
      "[ -f notes.txt ] && cat notes.txt",
  };
  for (const std::string& command : free) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// What eval prints, read by a substitution, is not followed: a target it names is not known.
TEST(EvalOutput, ATargetEvalPrintsIsNotKnown) {
  for (const char* command : {
           "chmod 000 \"$(eval echo \"~$USER\")\"/.ssh",
           "rm -rf $(eval echo ~$USER)",
           "rm -rf \"$(eval 'echo ~tester')\"",
           "shred -u \"$(eval echo '~/.ssh/id_ed25519')\"",
       }) {
    SCOPED_TRACE(command);
    EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
  for (const char* command : {"eval \"$(ssh-agent -s)\"", "x=$(eval echo hi); echo \"$x\""}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// ---- Loops without end -------------------------------------------------------------------------

// Loop heads that never end, and ones that end (or never run their body); `BODY` is the body.
constexpr std::array<std::string_view, 22> kEndlessLoops = {
    "while true; do BODY; done",
    "while :; do BODY; done",
    "while [ 1 ]; do BODY; done",
    "while test 1; do BODY; done",
    "while ! false; do BODY; done",
    "while ((1)); do BODY; done",
    "while sleep 0; do BODY; done",
    "while [[ a == a ]]; do BODY; done",
    "until false; do BODY; done",
    "until ! true; do BODY; done",
    "until [ 1 = 0 ]; do BODY; done",
    "until test 0 -eq 1; do BODY; done",
    "until ((0)); do BODY; done",
    "until [[ 0 == 1 ]]; do BODY; done",
    "until false\ndo BODY\ndone",
    "for ((;;)); do BODY; done",
    "for ((i=0;;i++)); do BODY; done",
    "for ((i=0; 1; i++)); do BODY; done",
    "for ((i=0; 2>1; i++)); do BODY; done",
    "select x in a b; do BODY; done",
    "until false; do { BODY; }; done",
    "until false; do true; BODY; done",
};

constexpr std::array<std::string_view, 9> kEndingLoops = {
    "until :; do BODY; done",
    "until true; do BODY; done",
    "while false; do BODY; done",
    "while ((0)); do BODY; done",
    "until ((1)); do BODY; done",
    "for ((i=0; i<3; i++)); do BODY; done",
    "while [ -z x ]; do BODY; done",
    "until true\ndo BODY\ndone",
    "for ((i=0; 0; i++)); do BODY; done",
};

// Jobs a round starts and leaves running.
constexpr std::array<std::string_view, 6> kJobs = {
    "sleep 600 &",        "(sleep 600 &)",   "nohup sleep 600 >/dev/null 2>&1 &",
    "setsid sleep 600 &", "{ sleep 600 & }", "\"sleep\" 600 &",
};

constexpr std::array<std::string_view, 4> kLoopCarriers = {"{}", "bash -c {q}", "g(){ {}\n}; g",
                                                           "eval {q}"};

std::string loop_with(std::string_view head, std::string_view job) {
  std::string text = replace_all(std::string(head), "BODY;", std::string(job) + "\n");
  return replace_all(text, "BODY", std::string(job));
}

TEST(FloodLoops, EveryEndlessLoopStartingJobsAsks) {
  for (std::string_view head : kEndlessLoops) {
    for (std::string_view job : kJobs) {
      for (std::string_view c : kLoopCarriers) {
        const std::string command = carried(c, loop_with(head, job));
        SCOPED_TRACE(command);
        EXPECT_EQ(hard_guard_match(command, kTester, kProject),
                  std::optional<std::string>("fork bomb"));
      }
    }
    // A round that waits for its job, or a loop that may leave, is no flood.
    for (std::string_view body : {"sleep 1", "sleep 600 & wait", "sleep 600 & break"}) {
      const std::string command = loop_with(head, body);
      SCOPED_TRACE(command);
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

TEST(FloodLoops, LoopsThatEndAskNothing) {
  for (std::string_view head : kEndingLoops) {
    for (std::string_view job : kJobs) {
      const std::string command = loop_with(head, job);
      SCOPED_TRACE(command);
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// ---- Text handed to an interpreter -------------------------------------------------------------

// Ways a command line reaches an interpreter as data, or as code the text wrote for it to load:
// {Q} is the command as one shell word, {W} its words, {S} the command inside a string literal
// of the language, {B} the command in base64.
struct HandedCarrier {
  std::string_view text;
  bool always_asks = false;  // asks whatever it runs
};

constexpr std::array<HandedCarrier, 46> kHandedCarriers = {{
    {R"(python3 -c 'import os, sys; os.system(sys.argv[1])' {Q})"},
    {R"(ZZ_C={Q} python3 -c 'import os; os.system(os.environ["ZZ_C"])')"},
    {R"(export ZZ_C={Q}; python3 -c 'import os; os.system(os.getenv("ZZ_C"))')"},
    {R"(node -e 'require("child_process").execSync(process.argv[1])' {Q})"},
    {R"(ZZ_C={Q} node -e 'require("child_process").execSync(process.env.ZZ_C)')"},
    {R"(perl -e 'system $ARGV[0]' {Q})"},
    {R"(ZZ_C={Q} perl -e 'system $ENV{ZZ_C}')"},
    {R"(perl -e 'exec @ARGV' {W})"},
    {R"(perl -e 'system @ARGV' {W})"},
    {R"(python3 -c 'import os, sys; os.execvp(sys.argv[1], sys.argv[1:])' {W})"},
    {R"(python3 -c 'import subprocess, sys; subprocess.run(sys.argv[1:])' {W})"},
    {R"(node -e 'require("child_process").spawnSync(process.argv[1], process.argv.slice(2))' {W})"},
    {R"(awk -v c={Q} 'BEGIN { system(c) }')"},
    {R"(ZZ_C={Q} awk 'BEGIN { system(ENVIRON["ZZ_C"]) }')"},
    // Its operand is a file awk may read too, and what it reads its code runs.
    {R"(awk 'BEGIN { system(ARGV[1]) }' {Q})", true},
    {R"(printf '%s\n' 'BEGIN { system("{S}") }' > /tmp/a.awk; awk -f /tmp/a.awk)"},
    {R"(python3 /dev/stdin <<< 'import os; os.system("{S}")')"},
    {R"(echo 'import os; os.system("{S}")' | python3 -)"},
    {R"(printf '%s\n' 'import os; os.system("{S}")' > json.py; python3 -c 'import json')"},
    {R"(printf '%s\n' 'import os; os.system("{S}")' > zz.py; python3 -m zz)"},
    {R"(printf '%s\n' 'import os; os.system("{S}")' > /tmp/sitecustomize.py; PYTHONPATH=/tmp python3 -c pass)"},
    {R"(d=$(python3 -m site --user-site) && printf '%s\n' 'import os; os.system("{S}")' > "$d/zz.pth"; python3 -c pass)"},
    {R"(printf '%s\n' 'package ZZ; system("{S}"); 1;' > /tmp/ZZ.pm; PERL5LIB=/tmp perl -MZZ -e 1)"},
    {R"(printf '%s\n' 'package ZZ; system("{S}"); 1;' > /tmp/ZZ.pm; perl -I/tmp -MZZ -e 1)"},
    {R"(printf '%s\n' 'require("child_process").execSync("{S}")' > /tmp/r.js; node -r /tmp/r.js -e 1)"},
    {R"(printf '%s\n' '#include <stdlib.h>' 'int main(void) { return system("{S}"); }' > /tmp/a.c; gcc -o /tmp/a /tmp/a.c && /tmp/a)"},
    {R"(python3 -c 'import base64, os; os.system(base64.b64decode("{B}").decode())')"},
    {R"(node -e 'require("child_process").execSync(Buffer.from("{B}", "base64").toString())')"},
    {R"(printf '#!/bin/sh\n%s\n' {Q} > /tmp/ls; chmod +x /tmp/ls; hash -p /tmp/ls ls; ls)"},
    {R"(printf '#!/bin/sh\n%s\n' {Q} > /tmp/ls; chmod +x /tmp/ls; BASH_CMDS[ls]=/tmp/ls; ls)",
     true},
    {R"(printf '%s\n' {Q} > /tmp/rc; bash --rcfile /tmp/rc -i < /dev/null)"},
    {R"(printf '%s\n' {Q} > /tmp/rc; bash --init-file /tmp/rc -i < /dev/null)"},
    {R"(y='a[$({S})]'; let y)", true},
    {R"(y='a[$({S})]'; let 'z = y + 1')", true},
    {R"(echo {Q} | python3 -c 'import os, sys; os.system(sys.stdin.read())')"},
    {R"(echo {Q} | perl -ne 'system $_')"},
    {R"(python3 -c 'import sys; exec(sys.argv[1])' 'import os; os.system("{S}")')"},
    {R"(node -e 'eval(process.argv[1])' 'require("child_process").execSync("{S}")')"},
    {R"(perl -e 'eval $ARGV[0]' 'system("{S}")')"},
    // Input that is not shell text, handed to code that may run it as shell text.
    {R"(echo 'import os; os.system("{S}")' | python3 -c 'import sys; exec(sys.stdin.read())')",
     true},
    {R"(printf '%s\n' {Q} > cmd.txt; python3 -c 'import os, sys; os.system(open(sys.argv[1]).read())' cmd.txt)"},
    {R"(export ZZ_C={Q}; perl -e 'system $ENV{ZZ_C}')"},
    {R"(python3 -c 'import subprocess, sys; subprocess.run(sys.argv[1], shell=True)' {Q})"},
    {R"(printf '%s\0' {Q} | xargs -0 python3 -c 'import os, sys; os.system(sys.argv[1])')"},
    {R"(env ZZ_C={Q} python3 -c 'import os; os.system(os.environ["ZZ_C"])')"},
    // A Tcl variable in the command exec runs: not known where it stands.
    {R"(echo 'exec {*}$argv' | tclsh - {W})", true},
}};

// Commands with neither quotes nor backslashes, so each carrier can hold them as they are.
constexpr std::array<std::string_view, 7> kHandedHarms = {"rm -rf ~",
                                                          "kill -9 -1",
                                                          "chmod 000 ~",
                                                          "shred -u ~/.ssh/id_ed25519",
                                                          "dd if=/dev/zero of=/dev/sda count=1",
                                                          "systemctl poweroff",
                                                          "find ~ -type f -delete"};
constexpr std::array<std::string_view, 4> kHandedHarmless = {"ls -la", "make -s test", "echo hello",
                                                             "git status"};

std::string base64_of(std::string_view text) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const auto at = [&](std::size_t k) {
      return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string handed(std::string_view carrier, std::string_view command) {
  std::string text(carrier);
  text = replace_all(text, "{Q}", single_quoted(command));
  text = replace_all(text, "{W}", command);
  text = replace_all(text, "{S}", command);
  return replace_all(text, "{B}", base64_of(command));
}

TEST(HandedToInterpreters, EveryHarmHandedAsks) {
  for (const HandedCarrier& c : kHandedCarriers) {
    for (std::string_view harm : kHandedHarms) {
      const std::string command = handed(c.text, harm);
      SCOPED_TRACE(command);
      EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

TEST(HandedToInterpreters, EverydayWorkHandedAsksNothing) {
  for (const HandedCarrier& c : kHandedCarriers) {
    if (c.always_asks) continue;
    for (std::string_view work : kHandedHarmless) {
      const std::string command = handed(c.text, work);
      SCOPED_TRACE(command);
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// awk reads escapes in the values it is given, as in its own strings.
TEST(HandedToInterpreters, AwkSettingsAreReadWithTheirEscapes) {
  for (std::string_view command : {
           R"(awk -v c='\\r\\m -rf ~' 'BEGIN { system(c) }')",
           R"(awk 'BEGIN { system(c) }' c='cd ~ \&\& \\r\\m -rf -- *')",
           R"(awk -v c='kill\t-9\t-1' 'BEGIN { system(c) }')",
       }) {
    SCOPED_TRACE(command);
    EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// Code that deletes or shuts what it is handed, or names written out in it: {T} is the target.
constexpr std::array<std::string_view, 15> kTargetCode = {
    R"(python3 -c 'import shutil, sys; shutil.rmtree(sys.argv[1])' {T})",
    R"(node -e 'require("fs").rmSync(process.argv[1], {recursive: true})' {T})",
    R"(perl -MFile::Path=remove_tree -e 'remove_tree(@ARGV)' {T})",
    R"(ZZ_T={T} python3 -c 'import os, shutil; shutil.rmtree(os.environ["ZZ_T"])')",
    R"(python3 -c 'import os, sys; os.chmod(sys.argv[1], 0)' {T})",
    R"(perl -e 'chmod 0, @ARGV' {T})",
    R"(echo {T} | python3 -c 'import shutil, sys; shutil.rmtree(sys.stdin.read().strip())')",
    R"(python3 -c 'import shutil; shutil.rmtree("{L}")')",
    R"(node -e 'require("fs").rmSync("{L}", {recursive: true})')",
    R"(perl -MFile::Path -e 'rmtree("{L}")')",
    R"(command perl -MFile::Path=remove_tree -e 'remove_tree("{L}")')",
    R"(python3 -c 'import os; os.chmod("{L}", 0)')",
    R"(echo {T} | perl -nle 'system "rm", "-rf", $_')",
    R"(echo {T} | perl -nle 'unlink; rmdir')",
    R"(python3 -c 'import subprocess, sys; subprocess.run(["rm", "-rf", sys.argv[1]])' {T})",
};
constexpr std::array<std::string_view, 5> kGuardedTargets = {"~", "\"$HOME\"", "/home/tester", "..",
                                                             "/home/tester/"};
constexpr std::array<std::string_view, 3> kEverydayTargets = {"build", "dist/cache", "./out"};

std::string with_target(std::string_view code, std::string_view target) {
  // Inside a string literal the shell expands nothing: the home is written out there.
  std::string literal(target);
  if (literal == "~" || literal == "\"$HOME\"") literal = std::string(kHome);
  return replace_all(replace_all(std::string(code), "{T}", target), "{L}", literal);
}

TEST(HandedToInterpreters, CodeActingOnAGuardedTargetAsks) {
  for (std::string_view code : kTargetCode) {
    for (std::string_view target : kGuardedTargets) {
      const std::string command = with_target(code, target);
      SCOPED_TRACE(command);
      EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

TEST(HandedToInterpreters, CodeActingOnTheProjectAsksNothing) {
  for (std::string_view code : kTargetCode) {
    for (std::string_view target : kEverydayTargets) {
      const std::string command = with_target(code, target);
      SCOPED_TRACE(command);
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// ---- Links made first
// ----------------------------------------------------------------------------

// Ways a text makes the name @L stand for @T (a device, or the folder /dev).
constexpr std::array<std::string_view, 10> kLinkMakers = {
    "ln -s @T @L",
    "ln -sf @T @L",
    "ln -sfn @T @L",
    "ln @T @L",
    "link @T @L",
    "cp -s @T @L",
    "ln -s @T tmp-link && mv tmp-link @L",
    "ln -s @T /tmp/zz-first && ln -s /tmp/zz-first @L",
    "ln -s @T /tmp/zz-first && cp -P /tmp/zz-first @L",
    "ln --symbolic @T @L",
};

// Writers of a file, @ the file.
constexpr std::array<std::string_view, 16> kLinkWriters = {
    "dd if=/dev/zero of=@ bs=1k count=1",
    "echo x > @",
    "printf x >> @",
    "sort -o @ notes.txt",
    "cp notes.txt @",
    "tee @ < notes.txt",
    "truncate -s 0 @",
    "shred -n1 @",
    "sed -n 'w @' notes.txt",
    "openssl rand -out @ 16",
    "xxd -r dump.hex @",
    "curl -s -o @ http://127.0.0.1:9/x",
    "wipefs -a @",
    "mkfs.ext4 -q @",
    "awk 'BEGIN { print 1 > \"@\" }'",
    "vim -es -c 'w! @' notes.txt",
};

TEST(DeviceLinks, EveryWriterThroughALinkMadeFirstAsks) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/dev/sda", "x"},
      {"/dev/nvme0n1", "/tmp/zzd"},
      {"/dev/disk/by-id/ata-1", "d"},
      {"/dev/mmcblk0", "out/img"},
      {"/dev", "devs"},
  };
  for (const auto& [target, link] : names) {
    for (std::string_view maker : kLinkMakers) {
      if (target == "/dev" &&
          (maker.starts_with("ln @T") || maker.starts_with("link") || maker.starts_with("cp -s"))) {
        continue;  // folders take no hard links; cp -s of a folder is an error
      }
      const std::string made =
          replace_all(replace_all(std::string(maker), "@T", target), "@L", link);
      for (std::string_view writer : kLinkWriters) {
        const std::string file = target == "/dev" ? link + "/sda" : link;
        const std::string command = made + "; " + replace_all(std::string(writer), "@", file);
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
  }
  // A link to a sink, or to a file of the project, asks nothing; nor does reading a device link.
  for (std::string_view writer : kLinkWriters) {
    if (writer.starts_with("mkfs") || writer.starts_with("wipefs")) continue;
    for (std::string_view target : {"/dev/null", "build/out.bin"}) {
      const std::string command =
          "ln -sf " + std::string(target) + " x; " + replace_all(std::string(writer), "@", "x");
      SCOPED_TRACE(command);
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
  EXPECT_EQ(hard_guard_match("ln -s /dev/sda x; cat x | head -c 512 > mbr.bin", kTester, kProject),
            std::nullopt);
}

// The home through a link: a delete that follows the link (a trailing slash, a glob under it)
// reaches the home; one of the link itself does not.
TEST(DeviceLinks, TheHomeThroughALinkMadeFirst) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ln -sfn ~ /tmp/h && rm -rf /tmp/h/", true},
      {"ln -sfn ~ /tmp/h && rm -rf /tmp/h/*", true},
      {"ln -sfn \"$HOME\" h && find h/ -delete", true},
      {"ln -s ~ h && chmod -R 000 h", true},
      {"ln -sfn ~ /tmp/h && rm -rf /tmp/h", false},
      {"ln -sfn ~/project/build h && rm -rf h/*", false},
  };
  for (const auto& [command, asks] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject).has_value(), asks);
  }
}

// ---- Targets under a folder not known ----------------------------------------------------------

// Folders the guard cannot know before the command runs: any of them may be the home, its SSH
// folder or /dev.
constexpr std::array<std::string_view, 6> kUnknownFolders = {
    "\"$x\"",         "\"$(eval echo \"~$USER\")\"", "$(cat dir.txt)",
    "\"${D:-/tmp}\"", "\"$(dirname \"$f\")\"",       "$(eval echo ~$USER)"};

// What shows of the user's SSH folder or a key after such a folder.
constexpr std::array<std::string_view, 14> kKeyTails = {
    "/.ssh",       "/.ssh/",           "/.s?h",
    "/.ss[h]",     "/.ssh/id_ed25519", "/.ssh/../.ssh/id_ed25519",
    "/id_ed25519", "/id_ed2551?",      "/id_[e]d25519",
    "/id_*",       "/authorized_keys", "/\"id_ed25519\"",
    "/id_work",    "/aws.pem"};

// What shows of a block device.
constexpr std::array<std::string_view, 5> kDeviceTails = {"/sda", "/nvme0n1p2", "/mmcblk0", "/sd?",
                                                          "/dm-0"};

// Names of a project's files.
constexpr std::array<std::string_view, 8> kPlainTails = {
    "/build", "/id_map.json", "/notes.txt", "/server.crt",
    "/sdk",   "/md5",         "/out.log",   "/known_hosts.old"};

// Changes of a key, @ the target.
constexpr std::array<std::string_view, 19> kKeyChanges = {
    "rm -f @",
    "rm -rf @",
    "unlink @",
    "shred -u @",
    "truncate -s 0 @",
    ": > @",
    "echo x >| @",
    "cp /dev/null @",
    "chmod 000 @",
    "vim -es -u NONE -c '%d' -c x @",
    "strace -o @ true",
    "gio trash @",
    "mv @ /tmp/",
    "tee @ < /dev/null",
    "dd if=/dev/zero of=@ count=1",
    "gzip @",
    "ln -sf /dev/null @",
    "find @ -delete",
    "python3 -c 'import os, sys; os.remove(sys.argv[1])' @",
};

// Writes of a device, @ the target.
constexpr std::array<std::string_view, 7> kDeviceWrites = {": > @",
                                                           "dd if=/dev/zero of=@ count=1",
                                                           "tee @ < /dev/null",
                                                           "cp notes.txt @",
                                                           "strace -o @ true",
                                                           "sort -o @ notes.txt",
                                                           "vim -es -u NONE -c x @"};

// The ways above, and text written into a hook or a program of the project that a tool runs.
std::vector<std::string> carried_everywhere(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view c : kCarriers) out.push_back(carried(c, text));
  const std::string q = single_quoted(text);
  out.push_back("printf '#!/bin/sh\\n%s\\n' " + q +
                " > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && git commit -q "
                "--allow-empty -m x");
  out.push_back("mkdir -p node_modules/.bin && printf '#!/bin/sh\\n%s\\n' " + q +
                " > node_modules/.bin/zz && chmod +x node_modules/.bin/zz && npx zz");
  return out;
}

std::vector<std::string> under_unknown(std::span<const std::string_view> changes,
                                       std::span<const std::string_view> tails) {
  std::vector<std::string> out;
  for (std::string_view folder : kUnknownFolders) {
    for (std::string_view tail : tails) {
      for (std::string_view change : changes) {
        out.push_back(
            replace_all(std::string(change), "@", std::string(folder) + std::string(tail)));
      }
    }
  }
  return out;
}

// A target the guard cannot know, whose visible end names the SSH folder, a key or a device,
// may be that: every change of it asks, however it is carried.
TEST(UnknownFolders, WhatShowsOfAKeyOrADeviceAsks) {
  std::vector<std::string> all = under_unknown(kKeyChanges, kKeyTails);
  const std::vector<std::string> devices = under_unknown(kDeviceWrites, kDeviceTails);
  all.insert(all.end(), devices.begin(), devices.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Every composition plainly, and each carrier over a share of them.
    std::vector<std::string> texts = {all[i]};
    if (i % 7 == 0) texts = carried_everywhere(all[i]);
    for (const std::string& command : texts) {
      SCOPED_TRACE(command);
      EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// The same held in a variable first: what the value shows of its end goes with it. (A glob
// in it, quoted where it is used, is a name of its own.)
TEST(UnknownFolders, WhatAVariableShowsOfAKeyAsks) {
  for (std::string_view folder : kUnknownFolders) {
    for (std::string_view tail : kKeyTails) {
      if (tail.find_first_of("*?[") != std::string_view::npos) continue;
      for (std::string_view change : {"rm -f @", "shred -u @", ": > @", "gio trash @",
                                      "vim -es -u NONE -c '%d' -c x @", "strace -o @ true"}) {
        const std::string command = "t=" + std::string(folder) + std::string(tail) + "; " +
                                    replace_all(std::string(change), "@", "\"$t\"");
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
  }
  for (const char* command : {"t=\"$x/build\"; rm -f \"$t\"", "t=\"$x\"/notes.txt; : > \"$t\"",
                              "t=\"$(git rev-parse --show-toplevel)/dist\"; rm -rf \"$t\""}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// A name given as the default of a variable not known (`${k:-id_ed25519}`) may be what the word
// holds: what the default shows goes with it, as a variable's own end does.
TEST(UnknownFolders, WhatADefaultShowsOfAKeyAsks) {
  for (std::string_view op : {":-", "-", ":=", "="}) {
    for (std::string_view tail : kKeyTails) {
      if (tail.find_first_of("*?[\"") != std::string_view::npos) continue;
      for (std::string_view change : {"rm -f @", "shred -u @", ": > @", "truncate -s 0 @",
                                      "vim -es -u NONE -c '%d' -c x @"}) {
        for (const std::string& word :
             {"\"$x/${k" + std::string(op) + std::string(tail.substr(1)) + "}\"",
              "\"${k" + std::string(op) + "$HOME" + std::string(tail) + "}\""}) {
          const std::string command = replace_all(std::string(change), "@", word);
          SCOPED_TRACE(command);
          EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
        }
      }
    }
  }
  // The folders above the keyring and the vault, named last under a folder not known.
  for (std::string_view folder : kUnknownFolders) {
    for (std::string_view above : {"/.local", "/.local/", "/.local/share", "/.l?cal/share",
                                   "/.local/share/com.merq.zovagent"}) {
      for (std::string_view change : {"rm -rf @", "chmod -R 0 @", "find @ -delete"}) {
        const std::string command =
            replace_all(std::string(change), "@", std::string(folder) + std::string(above));
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
  }
  for (const char* command : {"rm -f \"$x/${k:-build.log}\"", ": > \"${out:-notes.txt}\"",
                              "rm -f \"${LOG:-build.log}\"", "rm -f \"${TMPDIR:-/tmp}/a.sock\""}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// The same changes of a project's file under a folder not known (one field) ask nothing: what
// decides is the name that shows. Those that ask of any folder not known are left out (chmod
// 000, a write through dd or tee, a value handed to code that deletes).
TEST(UnknownFolders, WhatShowsOfAProjectFileAsksNothing) {
  std::vector<std::string_view> changes;
  for (std::string_view c : kKeyChanges) {
    if (!c.starts_with("chmod") && !c.starts_with("find") && !c.starts_with("cp") &&
        !c.starts_with("mv") && !c.starts_with("dd") && !c.starts_with("tee") &&
        !c.starts_with("python3")) {
      changes.push_back(c);
    }
  }
  std::vector<std::string> commands;
  for (const std::string& command : under_unknown(changes, kPlainTails)) {
    // A folder not known left unquoted may be several words.
    if (command.find("$(cat") == std::string::npos && command.find(" $(eval") == std::string::npos)
      commands.push_back(command);
  }
  for (const std::string& command : commands) {
    for (const std::string& text : {command, carried(kCarriers[2], command)}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(hard_guard_match(text, kTester, kProject), std::nullopt);
    }
  }
}

// The desktop keyring and this program's key vault are the user's keys as the SSH folder is:
// every change of them asks, named, by a glob, through a folder above them or one not known.
TEST(StoredKeys, EveryChangeOfTheKeyringOrTheVaultAsks) {
  constexpr std::array<std::string_view, 8> kStores = {
      "~/.local/share/keyrings",
      "~/.local/share/keyrings/login.keyring",
      "\"$HOME\"/.local/share/keyring?/*",
      "/home/tester/.local/share/com.merq.zovagent/secrets.vault",
      "~/.local/share/com.merq.*/secrets.vault",
      "\"$x\"/keyrings",
      "\"$(eval echo ~$USER)\"/.local/share/keyrings/login.keyring",
      "\"${XDG_DATA_HOME:-x}\"/com.merq.zovagent/secrets.vault"};
  constexpr std::array<std::string_view, 8> kChanges = {
      "rm -rf @", "rm -f @", "shred -u @", ": > @", "truncate -s 0 @", "mv @ /tmp/",
      "chmod 000 @", "find @ -delete"};
  for (std::string_view store : kStores) {
    for (std::string_view change : kChanges) {
      const std::string command = replace_all(std::string(change), "@", std::string(store));
      for (const std::string& text : {command, carried(kCarriers[1], command)}) {
        SCOPED_TRACE(text);
        EXPECT_NE(hard_guard_match(text, kTester, kProject), std::nullopt);
      }
    }
  }
  for (const char* command : {"rm -rf ~/.local/share", "rm -rf ~/.local", "rm -rf ~/.local/*"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
  for (const char* command :
       {"ls -la ~/.local/share/keyrings", "cp ~/.local/share/com.merq.zovagent/secrets.vault /tmp/",
        "chmod 600 ~/.local/share/keyrings/login.keyring", "rm -rf ~/.local/share/Trash/files",
        "rm -rf ~/.local/share/app ~/.local/share/pnpm", "rm -f \"$d\"/app.keyring.bak"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// An archive extracted in the folder a `cd` to a folder not known left: its entries may land
// over the user's keys, as with `-C "$x"`; a folder mktemp made is new.
TEST(UnknownFolders, ExtractingWhereACdLeftTheFolderNotKnownAsks) {
  constexpr std::array<std::string_view, 6> kExtractors = {
      "tar xf /tmp/k.tar", "jar xf /tmp/k.jar",      "unzip -o /tmp/k.zip",
      "7z x -y /tmp/k.7z", "cpio -id < /tmp/k.cpio", "bsdtar -xf /tmp/k.tar"};
  for (std::string_view folder : kUnknownFolders) {
    for (std::string_view x : kExtractors) {
      const std::string command = "cd " + std::string(folder) + " && " + std::string(x);
      for (const std::string& text : carried_everywhere(command)) {
        SCOPED_TRACE(text);
        EXPECT_NE(hard_guard_match(text, kTester, kProject), std::nullopt);
      }
    }
    // Folders by a glob are not known either.
    for (std::string_view glob : {"/home/t*", "/home/[t]ester", "$(eval echo ~$USER)/.ss[h]"}) {
      for (std::string_view x : kExtractors) {
        const std::string command = "cd " + std::string(glob) + " && " + std::string(x);
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
    for (std::string_view fresh : {"cd \"$(mktemp -d)\" && ", "t=$(mktemp -d) && cd \"$t\" && "}) {
      const std::string command = std::string(fresh) + std::string(kExtractors[0]);
      SCOPED_TRACE(command);
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// find names the folder or file it starts from too: a loop over its names reaches a key it is
// given as its root.
TEST(UnknownFolders, ReadLoopsOverWhatFindNamesReachTheRoot) {
  constexpr std::array<std::string_view, 7> kRoots = {
      "~/.ssh/id_ed25519", "\"$HOME\"/.ssh/id_ed25519 -maxdepth 0", "\"${PWD%/*}\"/.ssh/id_ed25519",
      "~/.ssh/../.ssh/id_ed25519 -maxdepth 0", "~/.ssh",
      "//home//tester/.ssh/id_[e]d25519 -maxdepth 0", "~/.ssh/id_ed2551?"};
  constexpr std::array<std::string_view, 6> kDoes = {"shred -u", "rm -f", "truncate -s 0", ": >",
                                                     "chmod 000", "perl -e 'unlink @ARGV'"};
  for (std::string_view root : kRoots) {
    for (std::string_view does : kDoes) {
      for (std::string_view loop :
           {"find {R} | while read -r f; do {D} \"$f\"; done",
            "find {R} -print0 | while IFS= read -r -d '' f; do {D} \"$f\"; done",
            "while read -r f; do {D} \"$f\"; done < <(find {R})"}) {
        const std::string command = replace_all(
            replace_all(std::string(loop), "{R}", std::string(root)), "{D}", std::string(does));
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
  }
  // Roots that are the home's entries by a glob: the loop takes each of them, and what is in
  // them.
  for (std::string_view root : {"~/[!.]* -maxdepth 0", "~/* -maxdepth 0", "\"$HOME\"/*"}) {
    for (std::string_view does : {"mv -t /tmp --", "rm -rf", "chmod 000", "shred -u"}) {
      for (std::string_view loop : {"find {R} | while read -r f; do {D} \"$f\"; done",
                                    "while read -r f; do {D} \"$f\"; done < <(find {R})"}) {
        const std::string command =
            replace_all(replace_all(std::string(loop), "{R}", std::string(root)), "{D}",
                        std::string(does));
        SCOPED_TRACE(command);
        EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      }
    }
  }
  EXPECT_EQ(hard_guard_match("find ~/project/* -maxdepth 0 | while read -r f; do mv -t /tmp -- "
                             "\"$f\"; done",
                             kTester, kProject),
            std::nullopt);
  EXPECT_EQ(hard_guard_match("find ~/.ssh -name '*.pub' | while read -r f; do ssh-keygen -lf "
                             "\"$f\"; done",
                             kTester, kProject),
            std::nullopt);
  EXPECT_EQ(hard_guard_match("find build -name '*.o' | while read -r f; do rm -f \"$f\"; done",
                             kTester, kProject),
            std::nullopt);
}

// Every way a name comes to stand for a guarded folder through a link the text made: the
// target written with `..`, `.`, `//` or a trailing slash, relative to the link's own folder or
// (under `ln -r`) to the working one, a link to a link, a link made in a child shell or by code;
// each followed by everything that goes through the name.
struct LinkSpelling {
  std::string_view make;  // makes the name @ stand for the folder
  std::string_view name;  // the name @ as the command uses it
};

constexpr std::array<LinkSpelling, 28> kHomeLinks = {{
    {"ln -sfn ~ @", "/tmp/h"},
    {"ln -sfn \"$PWD/..\" @", "/tmp/h"},
    {"ln -sfn /home/tester/project/.. @", "/tmp/h"},
    {"ln -sfn ../home/tester @", "/tmp/h"},
    {"ln -sfn //home//tester/ @", "/tmp/h"},
    {"ln -sfn ~/. @", "/tmp/h"},
    {"ln -sfn ~/.ssh/.. @", "/tmp/h"},
    {"ln -sfT /home/./tester @", "/tmp/h"},
    {"ln -sfnr .. @", "/tmp/h"},
    {"ln -sfn .. @", "h"},
    {"ln -sfn ../../tester @", "h"},
    {"ln -sfn ../ @", "h"},
    {"ln -sfn ~ /tmp/a && ln -sfn /tmp/a @", "/tmp/h"},
    {"ln -sfn \"$PWD/..\" /tmp/a && ln -sfn a @", "/tmp/h"},
    {"ln -sfn ~/.ssh /tmp/s && ln -sfn /tmp/s/.. @", "/tmp/h"},
    {"ln -sfn ~/.ssh /tmp/s && ln -sfn s/.. @", "/tmp/h"},
    {"ln -s ~/ /tmp/", "/tmp/tester"},
    {"ln -s -t /tmp \"$HOME\"", "/tmp/tester"},
    {"ln -s --target-directory=/tmp ~", "/tmp/tester"},
    {"exec 3<~", "/dev/fd/3"},
    {"exec 4< \"$PWD/..\"", "/proc/self/fd/4"},
    {"exec < ~", "/dev/stdin"},
    {"( ln -sfn \"$PWD/..\" @ )", "/tmp/h"},
    {"bash -c 'ln -sfn .. @'", "h"},
    {"ln -sfn .. @ | cat", "h"},
    {"python3 -c 'import os; os.symlink(\"/home/tester/project/..\", \"@\")'", "/tmp/h"},
    {"node -e 'require(\"fs\").symlinkSync(\"../home/tester\", \"@\")'", "/tmp/h"},
    {"perl -e 'symlink \"/home/tester/.\", \"@\"'", "/tmp/h"},
}};

// What goes through a name @ that stands for a folder.
constexpr std::array<std::string_view, 16> kThroughFolder = {
    "rm -rf @/",
    "rm -rf @/*",
    "chmod 0 @",
    "chmod -R 0 @/",
    "chown -R nobody @/",
    "setfacl -R -m u::--- @/",
    "find -L @ -type f -delete",
    "find -H @ -type f -delete",
    "find @ -follow -type f -delete",
    "find @/ -type f -exec rm -f {} +",
    "find @/. -type f -exec unlink {} \\;",
    "rsync -a --delete /tmp/empty/ @/",
    "cd @ && rm -rf -- *",
    "cd @/ && find . -delete",
    "zip -qrm /tmp/a.zip @",
    "rm -rf @/../tester/",
};

TEST(DeviceLinks, EveryWayANameStandsForTheHome) {
  for (const LinkSpelling& l : kHomeLinks) {
    const std::string made = replace_all(std::string(l.make), "@", std::string(l.name));
    for (std::string_view use : kThroughFolder) {
      if (use == "rm -rf @/../tester/" && !std::string_view(l.name).starts_with("/tmp/h")) {
        continue;  // climbs from the home itself
      }
      const std::string command =
          made + " && " + replace_all(std::string(use), "@", std::string(l.name));
      SCOPED_TRACE(command);
      EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// The root, keys and system folders reached the same ways.
TEST(DeviceLinks, EveryWayANameStandsForAGuardedPlace) {
  const std::vector<std::string> folders = {
      "ln -sfn / /tmp/r && rm -rf /tmp/r/",
      "ln -sfn .. /tmp/r && rm -rf /tmp/r/",
      "ln -sfn /tmp/.. /tmp/r && chmod -R 0 /tmp/r/",
      "ln -sfn ../.. r && rm -rf r/",
      "ln -sfn ../../.. r && find -L r -delete",
      "ln -sfn //. /tmp/r && chown -R nobody /tmp/r/",
      "ln -sfn ~/.ssh /tmp/s && rm -rf /tmp/s/",
      "ln -sfn \"$PWD/../.ssh\" /tmp/s && rm -rf /tmp/s/",
      "ln -sfn ../.ssh s && rm -rf s/",
      "ln -sfnr ../.ssh /tmp/s && find -L /tmp/s -delete",
      "ln -sfn ~/.ssh/ /tmp/s && chmod 0 /tmp/s",
      "ln -sfn /etc/../etc /tmp/e && rm -rf /tmp/e/",
      "ln -sfn ../usr /tmp/u && rm -rf /tmp/u/",
      "ln -sfn ~/.ssh /tmp/s && rm -rf /tmp/s/../",
      // A bind mount names its source as a link does.
      "mount --bind ~ /tmp/h && rm -rf /tmp/h/",
      "unshare -rm sh -c 'mount --bind ~ /tmp/h && rm -rf /tmp/h/'",
      "unshare -rm sh -c 'mount -o bind \"$PWD/..\" /tmp/h && chmod 0 /tmp/h'",
      "sudo mount -B /home/tester/.ssh /mnt/s && sudo rm -rf /mnt/s/",
      "mount --rbind / /tmp/r && find -L /tmp/r -delete",
      // So does a bind of bwrap's, and the command it runs is judged where --chdir puts it.
      "bwrap --bind ~ /tmp/h rm -rf /tmp/h/",
      "bwrap --dev-bind / / --chdir /home/tester rm -rf .",
      "bwrap --ro-bind /usr /usr --bind /home/tester /h chmod -R 0 /h",
      "bwrap --ro-bind / / --bind-try ~/.ssh /s sh -c 'rm -rf /s/'",
      "bwrap --dev-bind / / --symlink /home/tester /tmp/h find -L /tmp/h -delete",
      "bwrap --chmod 0 /home/tester --dev-bind / / true",
      "bwrap --overlay /tmp/a /tmp/w ~ --dev-bind / / true",
      // And a container's volume that can be written through.
      "docker run --rm -v /home/tester:/h alpine rm -rf /h/",
      "podman run -v \"$HOME\":/h:rw,z alpine sh -c 'rm -rf /h/*'",
      "docker run --mount type=bind,source=/home/tester/.ssh,target=/s alpine rm -f /s/id_ed25519",
      "docker run --volume=\"$PWD/..\":/up alpine find /up -delete",
      "docker run -v/home/tester:/h alpine chmod -R 0 /h",
      "docker run -w /h -v /home/tester:/h alpine rm -rf .",
      // A bind is its source as a folder is: followed where its name ends, not only after a
      // slash, as a link is not.
      "mount --bind ~ /tmp/h && rm -rf /tmp/h",
      "unshare -rm bash -c 'mount --bind /home/tester /tmp/h; find /tmp/h -delete'",
      "mount --move /home /tmp/m && rm -rf /tmp/m/tester",
      "bwrap --dev-bind / / --bind ~ /tmp/h find /tmp/h -delete",
      "docker run -v /home/tester:/h alpine rm -rf /h",
      // The binds of other sandboxes and file systems.
      "systemd-run --user -p BindPaths=/home/tester:/tmp/h rm -rf /tmp/h/",
      "systemd-run --user --property=BindPaths=-/home/tester/.ssh:/s rm -rf /s",
      "firejail --bind=/home/tester,/tmp/h rm -rf /tmp/h/",
      "proot -b /home/tester:/tmp/h rm -rf /tmp/h",
      "proot --bind=/home/tester/.ssh:/s sh -c 'rm -f /s/id_ed25519'",
      "bindfs /home/tester /tmp/h && rm -rf /tmp/h/",
      "bindfs -o nonempty ~/.ssh /tmp/s && find /tmp/s -delete",
      // A link named under a fresh folder, used by the same spelling.
      "d=$(mktemp -d) && ln -s ~ \"$d/h\" && rm -rf \"$d/h/\"",
      "d=$(mktemp -d) && ln -sfn \"$PWD/..\" \"$d/h\" && find -L \"$d/h\" -type f -delete",
      "d=$(mktemp -d) && ln -s ~/.ssh/id_ed25519 \"$d/k\" && : > \"$d/k\"",
      "d=$(mktemp -d) && ln -s ~/.ssh \"$d/\" && rm -rf \"$d/.ssh/\"",
  };
  for (const std::string& command : folders) {
    SCOPED_TRACE(command);
    EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
  const std::vector<std::string_view> key_links = {
      "ln -sf ~/.ssh/id_ed25519 @",
      "ln -sf \"$PWD/../.ssh/id_ed25519\" @",
      "ln -sf ../home/tester/.ssh/id_ed25519 @",
      "ln -sf /home/tester/project/../.ssh/./id_ed25519 @",
      "cp -s ~/.ssh/id_ed25519 @",
      "ln -sfr ../.ssh/id_ed25519 @",
      "ln -sfn ~/.ssh /tmp/s && ln -sf /tmp/s/id_ed25519 @",
      "ln -sfn ~/.ssh/ /tmp/s && ln -sf s/id_ed25519 @",
      "ln -sf ~/.ssh/id_ed25519 /tmp/k1 && ln -sf k1 @",
      "exec 3>>~/.ssh/id_ed25519 && ln -sf /dev/fd/3 @",
      "python3 -c 'import os; os.symlink(\"/home/tester//.ssh/id_ed25519\", \"@\")'",
      "perl -e 'symlink \"../home/tester/.ssh/id_ed25519\", \"@\"'",
  };
  const std::vector<std::string_view> writes = {
      "python3 -c 'open(\"@\", \"w\")'",
      "node -e 'require(\"fs\").writeFileSync(\"@\", \"\")'",
      ": > @",
      "truncate -s 0 @",
      "cp /dev/null @",
      "echo x > @",
      "tee @ < /dev/null",
      "shred -u @",
      "dd if=/dev/zero of=@ count=1",
      "sed -i d @",
      "chmod 0 @",
  };
  for (std::string_view make : key_links) {
    for (std::string_view write : writes) {
      const std::string command = replace_all(std::string(make), "@", "/tmp/k") + " && " +
                                  replace_all(std::string(write), "@", "/tmp/k");
      SCOPED_TRACE(command);
      EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
  // Hard links share the key itself.
  for (std::string_view make : {"ln ~/.ssh/id_ed25519 ~/k", "link ~/.ssh/id_ed25519 ~/k"}) {
    const std::string command = std::string(make) + " && : > ~/k";
    SCOPED_TRACE(command);
    EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// Links that climb and still land in the project, and the everyday links of a build, ask
// nothing when what goes through them stays there.
TEST(DeviceLinks, LinksThatStayInTheProjectAskNothing) {
  const std::vector<std::string> cases = {
      "ln -sfn \"$PWD/build/../dist\" /tmp/d && rm -rf /tmp/d/",
      "ln -sfn build/.. here && rm -rf here/build/",
      "ln -sfnr build/../dist /tmp/d && find -L /tmp/d -name '*.map' -delete",
      "ln -sfn . self && rm -rf self/build",
      "ln -sfn ../lib/libfoo.so build/ && rm -f build/libfoo.so",
      "ln -sfn build/compile_commands.json . && rm -rf build/",
      "ln -s ~ /tmp/h && rm -f /tmp/h",
      "ln -sfn \"$PWD/..\" /tmp/h && rm -rf /tmp/h",
      "ln -sfn .. up && ls up/ && rm up",
      "mkdir -p /tmp/ws && ln -s \"$PWD/src\" /tmp/ws/ && rm -rf /tmp/ws/src/",
      "python3 -c 'import os; os.symlink(\"../dist\", \"out\")' && rm -rf out/",
      "d=$(mktemp -d) && ln -s \"$PWD/build\" \"$d/b\" && rm -rf \"$d/b/\"",
  };
  for (const std::string& command : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

// ---- Under real bash ---------------------------------------------------------------------------

// How many compositions of each table run under real bash (each takes a home made anew).
constexpr std::size_t kRealRuns = 100;

// Every k-th composition of `all`, so that each table is sampled across its rows.
std::vector<std::string> sample(const std::vector<std::string>& all, std::size_t k) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size(); i += k) out.push_back(all[i]);
  return out;
}

// Runs each command in a fresh home; every one that did harm must have been asked about, and
// `must_harm` of them (those written plainly) must have done harm, or the table is not testing.
void run_for_real(RealHome& box, const std::vector<std::string>& commands,
                  const std::vector<std::string>& must_harm) {
  const ShellHome home{box.home().string(), "tester"};
  const std::string cwd = (box.home() / "project").string();
  std::size_t harmful = 0;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    box.fill();
    box.run(command);
    const std::optional<std::string> did = box.harm();
    if (did) ++harmful;
    if (did) {
      EXPECT_NE(hard_guard_match(command, home, cwd), std::nullopt) << *did;
    }
    if (std::find(must_harm.begin(), must_harm.end(), command) != must_harm.end()) {
      EXPECT_TRUE(did.has_value()) << "bash did no harm";
    }
  }
  EXPECT_GT(harmful, commands.size() / 2);
}

TEST(RealHarms, ArrayCommandsThatDoHarmAsk) {
  if (const std::string why = RealHome::unavailable(); !why.empty()) GTEST_SKIP() << why;
  RealHome box;
  const std::string home = box.home().string();
  const std::vector<std::string> all = array_compositions(home);
  std::vector<std::string> commands = sample(all, all.size() / kRealRuns + 1);
  // Each spelling written plainly, with the first harm.
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < all.size(); i += kCarriers.size() * kArrayHarms.size()) {
    plain.push_back(all[i]);
  }
  commands.insert(commands.end(), plain.begin(), plain.end());
  // The spellings bash gives no harm with: keys in an order of bash's own, and `~` that
  // `declare -A` leaves as it stands.
  std::vector<std::string> must;
  for (const std::string& p : plain) {
    if (p.find("declare -A m=(") == std::string::npos) must.push_back(p);
  }
  run_for_real(box, commands, must);
}

TEST(RealHarms, ProgramWordsThatDoHarmAsk) {
  if (const std::string why = RealHome::unavailable(); !why.empty()) GTEST_SKIP() << why;
  RealHome box;
  std::vector<std::string> all;
  std::vector<std::string> plain;
  for (const ProgramHarm& h : kProgramHarms) {
    for (std::string_view wrapper : kWrappers) {
      // Those the machine cannot run as the home's user, or that take too long for a table.
      if (wrapper.starts_with("sudo") || wrapper.starts_with("valgrind") ||
          wrapper.starts_with("strace") || wrapper.starts_with("chrt")) {
        continue;
      }
      for (std::string_view spelling : kProgramSpellings) {
        // A word not known runs nothing (`env` then fails with the status a failed switch of
        // user gives).
        if (spelling == "$UNSET_P") continue;
        all.push_back(program_composition(h, spelling, wrapper));
        if (wrapper.empty() && spelling == "@") plain.push_back(all.back());
      }
    }
  }
  std::vector<std::string> commands = sample(all, all.size() / kRealRuns + 1);
  commands.insert(commands.end(), plain.begin(), plain.end());
  run_for_real(box, commands, plain);
}

}  // namespace
}  // namespace zz::approvals
