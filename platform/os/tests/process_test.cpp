#include "platform/os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/testing/altered_signals.hpp"

extern char** environ;

namespace zz::platform::os {
namespace {

using namespace std::chrono_literals;
using runtime::CancelToken;

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Everything the pipe delivers until every writer is gone.
std::string drain(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The first line the pipe delivers.
std::string first_line(Fd& fd) {
  std::string line;
  char c = 0;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// True while `pid` runs: there, and no zombie waiting for a reaper that is not ours.
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// True once `pid` no longer runs, checked until a guard well past any real end.
bool process_gone(pid_t pid) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < guard) {
    if (!is_running(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One `sh -c` command with its own output pipes, run to its end or to a wait's end.
struct Started {
  Pipe out;
  Pipe err;
  std::unique_ptr<ProcessTree> tree;
};

Result<Started, int> start_sh(const std::string& command, std::string cwd = "/") {
  auto out = make_pipe();
  if (!out) return zz::err(out.error());
  auto err = make_pipe();
  if (!err) return zz::err(err.error());
  auto tree = ProcessTree::start(ProcessSpec{find_on_path("sh"),
                                             {"sh", "-c", command},
                                             own_environment(),
                                             std::move(cwd),
                                             out->write.get(),
                                             err->write.get()});
  out->write.reset();
  err->write.reset();
  if (!tree) return zz::err(tree.error());
  return Started{std::move(*out), std::move(*err), std::move(*tree)};
}

TEST(Process, ExitStatusAndBothOutputs) {
  struct Case {
    const char* command;
    int exit_code;  // -1: ended by SIGKILL
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"true", 0, "", ""},
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"pwd", 0, "/\n", ""},
      {"kill -9 $$", -1, "", ""},
      {"read line; echo \"[$line]\"", 0, "[]\n", ""},  // stdin is at its end at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto run = start_sh(c.command);
    ASSERT_TRUE(run.ok()) << run.error();
    const ProcessWait waited = run->tree->wait(runtime::kNoDeadline, CancelToken());
    ASSERT_EQ(waited.end, ProcessWait::End::exited) << waited.error;
    if (c.exit_code < 0) {
      EXPECT_TRUE(WIFSIGNALED(waited.status));
      EXPECT_EQ(WTERMSIG(waited.status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(waited.status));
      EXPECT_EQ(WEXITSTATUS(waited.status), c.exit_code);
    }
    run->tree->end();
    EXPECT_EQ(drain(run->out.read), c.out);
    EXPECT_EQ(drain(run->err.read), c.err);
  }
}

TEST(Process, StartFailuresAreTheErrnoOfWhatFailed) {
  struct Case {
    const char* name;
    std::string path;
    std::string cwd;
    int err;
  };
  const Case cases[] = {
      {"missing folder", find_on_path("sh"), "/no/such/folder", ENOENT},
      {"missing program", "/no/such/program", "/", ENOENT},
      {"not a program", "/etc/passwd", "/", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = make_pipe();
    ASSERT_TRUE(out.ok());
    auto tree = ProcessTree::start(
        ProcessSpec{c.path, {"x", "-c", "true"}, {}, c.cwd, out->write.get(), out->write.get()});
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error(), c.err);
  }
}

// A wait ends at the stop or the deadline with the command still running; end() then takes the
// command and what it left behind in a session of its own.
TEST(Process, WaitEndsAtTheStopOrTheDeadlineAndEndKillsTheTree) {
  struct Case {
    const char* name;
    bool stop;
    ProcessWait::End end;
  };
  const Case cases[] = {{"stop", true, ProcessWait::End::stopped},
                        {"deadline", false, ProcessWait::End::timed_out}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start_sh(
        "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; echo $$; exec sleep 1000");
    ASSERT_TRUE(run.ok()) << run.error();
    const pid_t detached = std::stoi(first_line(run->out.read));
    const pid_t command = std::stoi(first_line(run->out.read));
    EXPECT_EQ(command, run->tree->command_pid());
    CancelToken stop;
    if (c.stop) stop.cancel();
    const auto deadline = c.stop ? runtime::kNoDeadline : runtime::deadline_after(50ms);
    EXPECT_EQ(run->tree->wait(deadline, stop).end, c.end);
    EXPECT_TRUE(is_running(command)) << "a wait alone must not end the command";
    run->tree->end();
    EXPECT_TRUE(process_gone(command));
    EXPECT_TRUE(process_gone(detached)) << "the detached sleep survived";
    ::kill(detached, SIGKILL);  // never leave it behind, whatever the outcome
    EXPECT_EQ(drain(run->out.read), "");
  }
}

TEST(Process, SignalDispositionsAndMaskAreReset) {
  auto run = [] {
    const testing::AlteredSignals altered;
    return start_sh("grep -E '^Sig(Blk|Ign):' /proc/self/status; ls /proc/self/fd");
  }();
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->tree->wait(runtime::kNoDeadline, CancelToken()).end, ProcessWait::End::exited);
  run->tree->end();
  // ls's own listing descriptor is the one above the three standard ones.
  EXPECT_EQ(drain(run->out.read), std::string(testing::kResetSignalStatus) + "0\n1\n2\n3\n");
}

TEST(Process, FindOnPath) {
  const std::string sh = find_on_path("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh.front(), '/');
  EXPECT_EQ(::access(sh.c_str(), X_OK), 0);
  EXPECT_EQ(find_on_path("zz-no-such-program"), "");
  EXPECT_EQ(find_on_path("./relative/name"), "./relative/name");
}

}  // namespace
}  // namespace zz::platform::os
