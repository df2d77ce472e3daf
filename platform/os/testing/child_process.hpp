// Test support: running a real program, or this test program again, as a child process with a
// guard on how long it may run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zz::platform::os::testing {

struct ProcessResult {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // -1 when killed by a signal
};

// Runs argv (searched on PATH) with this process's environment, each of `extra_env` ("NAME=value")
// in place of a variable of the same name; stdout and stderr go to `output` when given. Kills the
// child when it outlives `limit`.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::optional<std::filesystem::path>& output = {},
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& mine : extra_env) replaced = replaced || name_of(mine) == name_of(*e);
    if (!replaced) env_store.emplace_back(*e);
  }
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawnp failed for " + argv[0]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.finished = true;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs the test `full_test_name` of this test program again in a child process with `env`,
// started through `prefix` (a command that runs the rest). Prints the child's output and
// returns 0 when the child ran exactly that test and it passed; otherwise its exit code (or -2
// when it hung).
inline int rerun_test(const std::string& full_test_name, const std::vector<std::string>& env,
                      std::vector<std::string> prefix = {}) {
  prefix.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  prefix.push_back("--gtest_filter=" + full_test_name);
  char log_name[] = "/tmp/zz-rerun-XXXXXX";
  const int fd = ::mkstemp(log_name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  const auto r = run_process(prefix, env, std::filesystem::path(log_name));
  std::stringstream out;
  out << std::ifstream(log_name).rdbuf();
  std::filesystem::remove(log_name);
  std::fprintf(stderr, "child:\n%s\n", out.str().c_str());
  if (r.finished && r.exit_code == 0 &&
      out.str().find("[  PASSED  ] 1 test.") != std::string::npos) {
    return 0;
  }
  return r.finished ? (r.exit_code == 0 ? 1 : r.exit_code) : -2;
}

}  // namespace zz::platform::os::testing
