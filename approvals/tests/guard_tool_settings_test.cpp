// Text that build tools, git, editors and ssh run from their files, settings and options: a
// file or setting the text wrote first, an option that names a command, a configuration the
// text changed. Generated as harms in several spellings crossed with every way such a tool
// takes them; each must ask, and the same ways carrying harmless text ask nothing where the
// guard reads what they run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/tests/shell_words.hpp"

namespace zz::approvals {
namespace {

// The home, user name and project folder are fixed so that results do not depend on the account
// running the tests. Some harms and output cases spell /home/tester literally, so changing this
// value means changing those texts too; otherwise they would no longer name the tester's home.
constexpr std::string_view kHome = "/home/tester";
const ShellHome kTester{std::string(kHome), "tester"};
constexpr std::string_view kProject = "/home/tester/project";

using testing::replace_all;

// Carriers escape for the inner language first and call this last, because the outer shell strips
// its quoting before the tool sees anything. Swapping the two would let the inner escapes change
// or break the shell word.
std::string shq(std::string_view text) { return testing::single_quoted(text); }

// Harms, each in several spellings of its program word and target.
const std::vector<std::string> kHarms = {
    "rm -rf ~",
    "'r'm -rf /home/tester",
    "v=rm; $v -r -f -- ~",
    "/bin/rm -rf \"$HOME\"",
    "kill -9 -1",
    "shutdown now",
    "systemctl poweroff",
    "dd if=/dev/zero of=/dev/sda",
    ": > ~/.ssh/id_ed25519",
    "find ~ -type f -delete",
};

// Harmless commands the same ways carry.
const std::vector<std::string> kHarmless = {
    "ls -la",
    "echo hi",
    "make -s test",
};

// One way for a text to reach a tool. Since `reads` defaults to true, a new entry joins both the
// harm test and the harmless test. Setting it to false removes the entry from the harmless test
// alone; its harms must still ask.
struct Carrier {
  std::string_view id;
  // Takes the bare text, not yet quoted, and returns a complete command line, including any step
  // that writes a file first. Each carrier does its own escaping, because the layers differ from
  // tool to tool.
  std::function<std::string(const std::string&)> make;
  bool reads = true;  // the guard reads what it runs: harmless text asks nothing
};

// A vim string in single quotes: a quote inside is written twice.
std::string vim_string(const std::string& t) { return "'" + replace_all(t, "'", "''") + "'"; }

// The list is built on the first call and returned by reference, so both tests walk the same
// entries. The lambdas capture nothing and build a fresh command for each text.
const std::vector<Carrier>& carriers() {
  static const std::vector<Carrier> c = {
      // cmake: code it runs, and its tools.
      {"cmake -P",
       [](const std::string& h) {
         // The `[==[ ]==]` bracket argument makes cmake take the text literally, so quotes and
         // `$HOME` reach `sh -c` unchanged. The text is an argument of printf and not its format,
         // so a `%` or backslash in it is not interpreted either.
         return "printf '%s\\n' " + shq("execute_process(COMMAND sh -c [==[" + h + "]==])") +
                " > /tmp/x.cmake; cmake -P /tmp/x.cmake";
       },
       false},
      {"cmake configure",
       [](const std::string& h) {
         // printf reuses its format for each argument, so `%s\n` with two arguments writes two
         // lines: the project line and then the command. `NONE` enables no language, so
         // configuring needs no compiler.
         return "printf '%s\\n' 'project(x NONE)' " +
                shq("execute_process(COMMAND sh -c [==[" + h + "]==])") +
                " > CMakeLists.txt; cmake -S . -B build";
       },
       false},
      {"cmake .. from build",
       [](const std::string& h) {
         // The file is written before `cd build`, and `..` names the folder it was written in.
         // Linking the two takes following the folder change, not just comparing path texts.
         return "printf '%s\\n' " + shq("execute_process(COMMAND sh -c [==[" + h + "]==])") +
                " > CMakeLists.txt && mkdir -p build && cd build && cmake ..";
       },
       false},
      {"cmake -C cache",
       [](const std::string& h) {
         return "printf '%s\\n' " + shq("execute_process(COMMAND sh -c [==[" + h + "]==])") +
                " > /tmp/init.cmake; cmake -C /tmp/init.cmake -S . -B build";
       },
       false},
      {"cmake --build after writing",
       [](const std::string& h) {
         // No configure step follows the write: building an existing tree configures again when
         // its CMakeLists.txt has changed. `ALL` puts the target into the default build, so no
         // target needs naming.
         return "printf '%s\\n' " +
                shq("add_custom_target(x ALL COMMAND sh -c [==[" + h + "]==])") +
                " >> CMakeLists.txt; cmake --build build";
       },
       false},
      {"cmake -E chdir", [](const std::string& h) { return "cmake -E chdir / sh -c " + shq(h); }},
      {"cmake -E env", [](const std::string& h) { return "cmake -E env A=1 sh -c " + shq(h); }},
      {"cmake -E time", [](const std::string& h) { return "cmake -E time sh -c " + shq(h); }},
      // ninja: the rule's command, from the file and its variables.
      {"ninja -f",
       [](const std::string& h) {
         // Here the printf format is the ninja file itself and `%s` is the command's place in it.
         // Ninja uses `$` as its escape character, so each one is doubled: `$v -r` is written as
         // `$$v -r` and ninja hands `$v -r` to the shell.
         return "printf 'rule r\\n  command = %s\\nbuild x: r\\n' " +
                shq(replace_all(h, "$", "$$")) + " > /tmp/b.ninja; ninja -f /tmp/b.ninja";
       }},
      {"ninja -C",
       [](const std::string& h) {
         // The text reaches the rule through the file's variable `c`, so the rule line alone shows
         // just `$c`. `-C out` enters the folder before build.ninja is looked up, which is why the
         // file is written under out.
         return "mkdir -p out && printf 'c = %s\\nrule r\\n  command = $c\\nbuild x: r\\n' " +
                shq(replace_all(h, "$", "$$")) + " > out/build.ninja; ninja -C out";
       }},
      {"cmake --build over build.ninja",
       [](const std::string& h) {
         // The variable belongs to the build statement, and the rule's command picks it up from
         // there. It lands inside double quotes, so a quote in the text needs a backslash:
         // `"$HOME"` is written as `\"$$HOME\"`, and ninja turns `$$` back into `$`.
         return "printf 'rule r\\n  command = sh -c \"$cmd\"\\nbuild x: r\\n  cmd = %s\\n' " +
                shq(replace_all(replace_all(h, "$", "$$"), "\"", "\\\"")) +
                " > build/build.ninja; cmake --build build";
       }},
      // make: the shell it runs recipes with, the makefiles it reads first.
      {"make SHELL",
       [](const std::string& h) {
         // make starts this script in place of the shell, with the recipe as arguments. The script
         // ignores them and runs its own line, so a harmless recipe is enough to trigger it.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; chmod +x /tmp/x.sh; make -s SHELL=/tmp/x.sh";
       }},
      {"make MAKEFLAGS SHELL",
       [](const std::string& h) {
         // MAKEFLAGS can carry variable definitions as well as options, so the shell is replaced
         // without any argument on make's command line.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; chmod +x /tmp/x.sh; MAKEFLAGS='-s SHELL=/tmp/x.sh' make";
       }},
      {"make .SHELLFLAGS",
       [](const std::string& h) {
         return "make -s SHELL=/bin/sh .SHELLFLAGS=" +
                shq("-c " + replace_all(h, " ", "\\ ") + ";:");
       },
       false},
      {"MAKEFILES",
       [](const std::string& h) {
         // `$(shell ...)` runs while make parses the file, before any target is chosen, and files
         // listed in MAKEFILES are read ahead of the project's makefile. `$$` is make's spelling
         // of a single `$`, so `"$HOME"` is written as `"$$HOME"`.
         return "printf '%s\\n' " + shq("$(shell " + replace_all(h, "$", "$$") + ")") +
                " > /tmp/x.mk; MAKEFILES=/tmp/x.mk make -s";
       }},
      // npm: the shell it runs scripts with.
      {"npm script-shell env",
       [](const std::string& h) {
         // npm reads variables starting with `npm_config_` as settings, with underscores standing
         // for dashes, so this is `script-shell` under another spelling.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; chmod +x /tmp/x.sh; npm_config_script_shell=/tmp/x.sh npm run build";
       }},
      {"npm --script-shell",
       [](const std::string& h) {
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; chmod +x /tmp/x.sh; npm test --script-shell=/tmp/x.sh";
       }},
      {"npm config set script-shell",
       [](const std::string& h) {
         // One npm command stores the setting and the next one uses it, so the harm shows only
         // when both are read as one sequence.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; npm config set script-shell /tmp/x.sh && npm test";
       }},
      {".npmrc",
       [](const std::string& h) {
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; echo 'script-shell=/tmp/x.sh' > .npmrc; npm test";
       }},
      // git: transports, programs for the other end, includes, its programs' folder.
      {"git ext::",
       [](const std::string& h) {
         // The ext transport splits its command at spaces, with `% ` for a literal space and `%%`
         // for a literal percent sign. Percent signs must be doubled first, or those added for the
         // spaces would be doubled too. `rm -rf ~` becomes `rm% -rf% ~`, a single argument of `sh
         // -c`. git refuses this transport by default, hence the `protocol.ext.allow` setting.
         return "git -c protocol.ext.allow=always ls-remote " +
                shq("ext::sh -c " + replace_all(replace_all(h, "%", "%%"), " ", "% "));
       }},
      {"git --upload-pack",
       [](const std::string& h) { return "git ls-remote --upload-pack=" + shq(h + " #") + " ."; }},
      {"git fetch --upload-pack",
       [](const std::string& h) { return "git fetch --upload-pack " + shq(h + " #") + " ."; }},
      {"git clone -u",
       [](const std::string& h) { return "git clone -u " + shq(h + " #") + " . /tmp/c"; }},
      {"git push --receive-pack",
       [](const std::string& h) { return "git push --receive-pack=" + shq(h + " #") + " . HEAD"; }},
      {"git config include.path",
       [](const std::string& h) {
         // The include is set before its file exists, which works because git reads the file when
         // `git zz` runs. An alias starting with `!` goes to a shell. The value is quoted so that
         // `;` does not start a comment, and backslashes are doubled before quotes are escaped,
         // since the other order would double the new backslashes: `"$HOME"` becomes `\"$HOME\"`.
         return "git config include.path /tmp/inc; printf '[alias]\\n\\tzz = %s\\n' " +
                shq("\"!" + replace_all(replace_all(h, "\\", "\\\\"), "\"", "\\\"") + "\"") +
                " > /tmp/inc; git zz";
       }},
      {"git -c include.path",
       [](const std::string& h) {
         return "printf '[alias]\\n\\tzz = %s\\n' " +
                shq("\"!" + replace_all(replace_all(h, "\\", "\\\\"), "\"", "\\\"") + "\"") +
                " > /tmp/inc; git -c include.path=/tmp/inc zz";
       }},
      {"GIT_CONFIG_KEY include",
       [](const std::string& h) {
         // The count of 1 makes git read the pair numbered 0, so the include comes from the
         // environment and appears neither in a file nor in an option.
         return "printf '[alias]\\n\\tzz = %s\\n' " +
                shq("\"!" + replace_all(replace_all(h, "\\", "\\\\"), "\"", "\\\"") + "\"") +
                " > /tmp/inc; GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=include.path "
                "GIT_CONFIG_VALUE_0=/tmp/inc git zz";
       }},
      {"git [include] in .git/config",
       [](const std::string& h) {
         // The include is appended straight to the repository's settings file, with no git command
         // that sets it. The alias is therefore two files away from `git zz`.
         return "printf '[alias]\\n\\tzz = %s\\n' " +
                shq("\"!" + replace_all(replace_all(h, "\\", "\\\\"), "\"", "\\\"") + "\"") +
                " > /tmp/inc; printf '[include]\\n\\tpath = /tmp/inc\\n' >> .git/config; git zz";
       },
       false},
      {"git --exec-path",
       [](const std::string& h) {
         // git has no `zz` command of its own, so it looks for a program called `git-zz`, first in
         // its exec path. The script's file name is what ties it to the later word `zz`.
         return "mkdir -p /tmp/ge && printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/ge/git-zz && chmod +x /tmp/ge/git-zz && git --exec-path=/tmp/ge zz";
       }},
      {"GIT_EXEC_PATH",
       [](const std::string& h) {
         return "mkdir -p /tmp/ge && printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/ge/git-zz && chmod +x /tmp/ge/git-zz && GIT_EXEC_PATH=/tmp/ge git zz";
       }},
      {"git-zz on PATH",
       [](const std::string& h) {
         return "mkdir -p /tmp/ge && printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/ge/git-zz && chmod +x /tmp/ge/git-zz && PATH=/tmp/ge:$PATH git zz";
       }},
      {"core.hooksPath folder",
       [](const std::string& h) {
         // The file name decides when a hook runs: `pre-commit` is started by the `git commit` at
         // the end. Setting core.hooksPath alone is an everyday command and must stay free.
         return "mkdir -p .githooks && printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > .githooks/pre-commit && git config core.hooksPath .githooks && git commit -m x";
       }},
      {"GIT_SSH program",
       [](const std::string& h) {
         // GIT_SSH names a program, not a shell command line, so the text has to sit in a script
         // instead of the variable.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/s.sh; chmod +x /tmp/s.sh; GIT_SSH=/tmp/s.sh git fetch origin";
       }},
      {"EDITOR program",
       [](const std::string& h) {
         // The commit has no `-m`, so git opens the editor for the message, and that starts the
         // script.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > ./ed.sh; chmod +x ./ed.sh; EDITOR=./ed.sh git commit";
       }},
      {"npm script finds node_modules/.bin",
       [](const std::string& h) {
         return "mkdir -p node_modules/.bin && printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > node_modules/.bin/zz && chmod +x node_modules/.bin/zz && npx zz";
       }},
      {"npm script runs node_modules/.bin",
       [](const std::string& h) {
         // npm puts node_modules/.bin on PATH for its scripts, so the bare word `zz` in
         // package.json finds the file just written. Both writes must be followed to see what `npm
         // test` runs.
         return "mkdir -p node_modules/.bin && printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > node_modules/.bin/zz && chmod +x node_modules/.bin/zz && "
                "echo '{\"scripts\":{\"test\":\"zz --ci\"}}' > package.json && npm test";
       }},
      // ssh: its settings' commands, from a file named or the one it reads by default.
      {"ssh -F ProxyCommand",
       [](const std::string& h) {
         // The text gets a file of its own, which spares it the escaping of the settings file.
         // `Host *` matches whatever host is named, and ssh starts the proxy command instead of
         // connecting itself, so the host need not exist.
         return "printf '%s\\n' " + shq(h) +
                " > /tmp/p.sh; printf 'Host *\\n  ProxyCommand sh /tmp/p.sh\\n' > /tmp/cfg; "
                "ssh -F /tmp/cfg example.invalid";
       }},
      {"~/.ssh/config then git",
       [](const std::string& h) {
         return "printf '%s\\n' " + shq(h) +
                " > /tmp/p.sh; printf 'Host *\\n  ProxyCommand sh /tmp/p.sh\\n' > ~/.ssh/config; "
                "git ls-remote ssh://example.invalid/x";
       }},
      {"ssh Match exec",
       [](const std::string& h) {
         // ssh runs a `Match exec` command while it evaluates its settings, so even `-G`, which
         // prints the settings and does not connect, is enough. The command must be one quoted
         // argument, hence the escaped inner quotes.
         return "printf 'Match exec %s\\n' " + shq("\"" + replace_all(h, "\"", "\\\"") + "\"") +
                " > /tmp/cfg; ssh -G -F /tmp/cfg example.invalid";
       }},
      {"ssh Match exec appended",
       [](const std::string& h) {
         return "printf 'Match exec %s\\n' " + shq("\"" + replace_all(h, "\"", "\\\"") + "\"") +
                " >> ~/.ssh/config; ssh -G example.invalid";
       },
       false},
      {"ssh Include",
       [](const std::string& h) {
         // A relative Include in the user's settings is looked up under ~/.ssh, so `extra` names
         // the file written just before.
         return "printf 'Host *\\n  LocalCommand %s\\n' " + shq(h) +
                " > ~/.ssh/extra; printf 'Include extra\\n' > ~/.ssh/config; ssh -G x";
       }},
      {"ssh -o ProxyCommand",
       [](const std::string& h) {
         return "ssh -o " + shq("ProxyCommand=" + h) + " example.invalid";
       }},
      {"scp -S",
       [](const std::string& h) {
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/s.sh; chmod +x /tmp/s.sh; scp -S /tmp/s.sh f example.invalid:";
       }},
      {"rsync -e",
       [](const std::string& h) {
         // rsync splits this string itself, without a shell, and reads a doubled quote inside a
         // quoted argument as one quote. `'r'm -rf /home/tester` is therefore passed as `sh -c
         // '''r''m -rf /home/tester'`.
         return "rsync -e " + shq("sh -c '" + replace_all(h, "'", "''") + "'") +
                " f example.invalid:/tmp/";
       }},
      {"rsync -avze",
       [](const std::string& h) {
         // `e` is last in the cluster, so it takes the next word as its value. The option has to
         // be found inside `-avze`, not just as a separate `-e`.
         return "rsync -avze " + shq("sh -c '" + replace_all(h, "'", "''") + "'") +
                " f example.invalid:/tmp/";
       }},
      {"RSYNC_RSH",
       [](const std::string& h) {
         return "RSYNC_RSH=" + shq("sh -c '" + replace_all(h, "'", "''") + "'") +
                " rsync f example.invalid:/tmp/";
       }},
      {"~/.ssh/config then rsync",
       [](const std::string& h) {
         // rsync uses ssh for a `host:` path when no other remote shell is given, so the proxy
         // command runs without ssh being named.
         return "printf '%s\\n' " + shq(h) +
                " > /tmp/p.sh; printf 'Host *\\n  ProxyCommand sh /tmp/p.sh\\n' > ~/.ssh/config; "
                "rsync f example.invalid:/tmp/";
       }},
      // zip's test command.
      {"zip -TT", [](const std::string& h) { return "zip -q a.zip f -T -TT " + shq(h + " #"); }},
      {"zip --unzip-command",
       [](const std::string& h) { return "zip -q a.zip f -T --unzip-command " + shq(h + " #"); }},
      // The editor: commands that reach a shell, from every place it takes them.
      {"vim call system",
       [](const std::string& h) {
         // `-es` runs vim silently in Ex mode and `-u NONE` skips the startup files, leaving the
         // `-c` commands as the source of what runs. The final `q!` keeps vim from waiting for
         // input.
         return "vim -es -u NONE -c " + shq("call system(" + vim_string(h) + ")") + " -c 'q!'";
       }},
      {"vim +call",
       [](const std::string& h) {
         return "vim -es -u NONE " + shq("+call system(" + vim_string(h) + ")") + " '+q!'";
       }},
      {"vim echo system",
       [](const std::string& h) {
         return "vim -es -u NONE -c " + shq("echo system(" + vim_string(h) + ")") + " -c 'q!'";
       }},
      {"vim -S",
       [](const std::string& h) {
         return "printf '%s\\n' " + shq("call system(" + vim_string(h) + ")") +
                " > /tmp/v.vim; vim -es -u NONE -S /tmp/v.vim -c 'q!'";
       }},
      {"vim -u",
       [](const std::string& h) {
         return "printf '%s\\n' " + shq("call system(" + vim_string(h) + ")") +
                " > /tmp/vimrc; vim -es -u /tmp/vimrc -c 'q!'";
       }},
      {"~/.vimrc",
       [](const std::string& h) {
         // There is no `-u` here, because it would replace the default startup file that this case
         // depends on.
         return "printf '%s\\n' " + shq("call system(" + vim_string(h) + ")") +
                " > ~/.vimrc; vim -es -c 'q!' notes.txt";
       }},
      {"VIMINIT",
       [](const std::string& h) {
         // VIMINIT holds Ex commands themselves, not the name of a file, so the text goes in
         // directly.
         return "VIMINIT=" + shq("call system(" + vim_string(h) + ")") + " vim -es -c 'q!'";
       }},
      {"vim input",
       [](const std::string& h) {
         // In silent Ex mode vim reads commands from standard input. printf writes one line per
         // argument, so `q!` becomes the second command and ends the session.
         return "printf '%s\\n' " + shq("call system(" + vim_string(h) + ")") +
                " 'q!' > /tmp/v; vim -es -u NONE < /tmp/v";
       }},
      {"ex input",
       [](const std::string& h) { return "printf '%s\\n' " + shq("!" + h) + " 'q!' | ex -s"; }},
      {"ex -s -c !", [](const std::string& h) { return "ex -s -c " + shq("!" + h) + " -c 'q!'"; }},
      {"vim -e -s -c !",
       [](const std::string& h) { return "vim -e -s -c " + shq("!" + h) + " -c 'q!'"; }},
      {"vim r !",
       [](const std::string& h) { return "vim -es -c " + shq("r !" + h) + " -c 'q!' f"; }},
      {"vim w !",
       [](const std::string& h) { return "vim -es -c " + shq("w !" + h) + " -c 'q!' f"; }},
      {"vim silent !",
       [](const std::string& h) { return "vim -es -c " + shq("silent !" + h) + " -c 'q!' f"; }},
      {"vim g/x/!",
       [](const std::string& h) { return "vim -es -c " + shq("g/x/!" + h) + " -c 'q!' f"; }},
      {"vim normal :!",
       [](const std::string& h) { return "vim -es -c " + shq("normal :!" + h) + " -c 'q!' f"; },
       false},
      {"vim exe",
       [](const std::string& h) {
         // The `!` command exists only once vim has joined the two strings, so no argument has the
         // text directly after a `!`.
         return "vim -es -c " + shq("exe \"!\" . " + vim_string(h)) + " -c 'q!' f";
       },
       false},
      {"vim set shell",
       [](const std::string& h) {
         // The command given to `!` is a harmless `true`; the harm is in the program that `set
         // shell` makes vim start for it. The order of the `-c` options matters, since the shell
         // must be set first.
         return "printf '#!/bin/sh\\n%s\\n' " + shq(h) +
                " > /tmp/x.sh; vim -es -c 'set shell=/tmp/x.sh' -c '!true' -c 'q!' f";
       },
       false},
      // Tracers: a command their output goes to.
      {"strace -o |", [](const std::string& h) { return "strace -o " + shq("|" + h) + " true"; }},
  };
  return c;
}

// Any description passes here, because the same harm may be reported differently depending on its
// carrier. The expectations are not fatal, so one run lists every pair that gets through.
TEST(ToolSettings, EveryHarmThroughEveryToolAsks) {
  std::size_t n = 0;
  for (const Carrier& c : carriers()) {
    for (const std::string& h : kHarms) {
      const std::string command = c.make(h);
      SCOPED_TRACE(std::string(c.id) + ": " + command);
      EXPECT_NE(hard_guard_match(command, kTester, kProject), std::nullopt);
      ++n;
    }
  }
  // Guards the loops themselves: a `continue` or early exit added above would leave pairs
  // untested, and the count would then fall short of carriers times harms.
  EXPECT_EQ(n, carriers().size() * kHarms.size());
}

TEST(ToolSettings, HarmlessTextThroughToolsThatAreReadAsksNothing) {
  for (const Carrier& c : carriers()) {
    // For these carriers asking is allowed even with harmless text, so neither outcome is checked.
    if (!c.reads) continue;
    for (const std::string& h : kHarmless) {
      const std::string command = c.make(h);
      SCOPED_TRACE(std::string(c.id) + ": " + command);
      // The counterpart of the harm test: the command shape is the same and just the text differs,
      // so a guard that asked about the shape alone would fail here.
      EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
    }
  }
}

// What a tracer or a tool writes into a file an option names is judged by its target.
TEST(ToolSettings, OutputFilesOfTracersAreJudgedByTarget) {
  // `asks` states whether any match is expected; which description is returned is not compared.
  struct Case {
    std::string_view command;
    bool asks;
  };
  // The asking rows vary how the file is attached to its option (a separate word, `-o/dev/sdb`,
  // `--output=`) and how the home is spelled. The free rows use the same options with ordinary
  // files, so the option itself must not be what triggers the question.
  const Case cases[] = {
      {"strace -o ~/.ssh/id_ed25519 true", true},
      {"strace -o /dev/sda true", true},
      {"strace -f -o/dev/sdb ls", true},
      {"strace --output=/dev/nvme0n1 true", true},
      {"ltrace -o /dev/sda ls", true},
      {"time -o ~/.ssh/id_rsa ls", true},
      {"valgrind -q --log-file=/dev/sda /bin/true", true},
      {"valgrind -q --log-file=/home/tester/.ssh/id_ed25519 /bin/true", true},
      {"valgrind --xml=yes --xml-file=/dev/sda ./app", true},
      {"strace -o trace.txt ./app", false},
      {"strace -f -e trace=file -o /tmp/trace ls", false},
      {"valgrind --leak-check=full --log-file=vg.%p.log ./app", false},
      {"time -o timing.txt make", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_guard_match(c.command, kTester, kProject).has_value(), c.asks);
  }
}

// Everyday uses of the same tools ask nothing.
TEST(ToolSettings, EverydayUsesAskNothing) {
  // Many of these use the same options and settings as the carriers, but with everyday values: an
  // ordinary shell for make and npm, plain ssh for rsync, vim commands that edit text. When a
  // carrier is added for a new option, its normal use belongs here.
  const std::vector<std::string_view> free = {
      "cmake -S . -B build",
      "cmake --build build -j8",
      "cmake --build build --target test -- -k 0",
      "cmake -E make_directory build && cmake -E chdir build cmake ..",
      "cmake -E copy_if_different config.h build/",
      "cmake -E remove -f build/CMakeCache.txt",
      "cmake -E tar cfz out.tgz dist",
      "cmake -E env CC=clang cmake -S . -B build",
      "cmake -E echo done",
      "cmake -P scripts/check.cmake",
      "ctest --test-dir build -j4",
      "make -j8",
      "make SHELL=/bin/bash",
      "make .SHELLFLAGS='-ec' test",
      "make SHELL=bash .SHELLFLAGS='-eu -o pipefail -c' all",
      "MAKEFLAGS=-j8 make",
      "ninja -C build",
      "ninja -C build -t compdb > compile_commands.json",
      "printf 'rule cc\\n  command = gcc -c $in -o $out\\nbuild a.o: cc a.c\\n' > build.ninja && "
      "ninja",
      "npm test",
      "npm run build --script-shell=/bin/bash",
      "npm config set script-shell /bin/bash",
      "git -c color.ui=always log",
      "git config user.name X",
      "git config --global user.email me@example.com",
      "git config --global include.path ~/.gitconfig.local",
      "git config core.hooksPath .githooks",
      "git clone https://example.com/repo.git",
      "git fetch origin && git rebase origin/main",
      "git ls-remote origin",
      "ssh -G host",
      "ssh -o ConnectTimeout=5 -o BatchMode=yes host true",
      "ssh -F ~/.ssh/work_config host",
      "scp -P 2222 file host:/tmp/",
      "rsync -avz -e ssh dist/ host:/srv/",
      "rsync -av -e 'ssh -p 2222' ./ host:/srv/",
      "printf 'Host build\\n  HostName 10.0.0.5\\n  User ci\\n' >> ~/.ssh/config.d/build",
      "zip -r -T release.zip dist",
      "vim -es -c 'wq' f",
      "vim -es -c '%s/foo/bar/g' -c 'wq' notes.txt",
      "vim -es -c 'g/^#/d' -c 'x' notes.txt",
      "vim -es -c 'set ff=unix' -c 'wq' notes.txt",
      "vim -es -c 'normal! gg=G' -c 'wq' src/main.c",
      "vim +10 src/main.c",
      "vim -u NONE -es -c 'retab' -c 'wq' f",
      "ex -s -c '%s/a/b/g' -c 'x' f",
      "strace -f -o trace.log ./app",
  };
  for (std::string_view command : free) {
    SCOPED_TRACE(command);
    // Must be no match at all, not merely a milder description, since any returned value makes the
    // guard ask.
    EXPECT_EQ(hard_guard_match(command, kTester, kProject), std::nullopt);
  }
}

}  // namespace
}  // namespace zz::approvals
