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
// in place of a variable of the same name; stdout and stderr go to `output` when given, and it
// starts in `working_dir` when given. Kills the child when it outlives `limit`.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::optional<std::filesystem::path>& output = {},
                                 std::chrono::seconds limit = std::chrono::seconds(30),
                                 const std::optional<std::filesystem::path>& working_dir = {}) {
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
  if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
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
                      std::vector<std::string> prefix = {},
                      const std::optional<std::filesystem::path>& program = {},
                      const std::optional<std::filesystem::path>& working_dir = {}) {
  prefix.push_back(program ? program->string()
                           : std::filesystem::read_symlink("/proc/self/exe").string());
  prefix.push_back("--gtest_filter=" + full_test_name);
  char log_name[] = "/tmp/zz-rerun-XXXXXX";
  const int fd = ::mkstemp(log_name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  const auto r = run_process(prefix, env, std::filesystem::path(log_name), std::chrono::seconds(30),
                             working_dir);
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

// Runs the test `full_test_name` again as nobody (uid and gid 65534), through setpriv, with
// `env` added; the answer is rerun_test's. Root is needed to drop to nobody, and nobody may be
// unable to reach anything inside the clone (a clone in a 0700 folder): the child runs a copy of
// this program from a fresh world-readable folder under /tmp, which is also its working folder,
// and every sanitizer suppressions file named in the environment is read from a copy there.
// Returns -3, saying why, when that folder cannot be prepared.
inline int rerun_test_as_nobody(const std::string& full_test_name, std::vector<std::string> env) {
  namespace fs = std::filesystem;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "cannot run the test as nobody: %s\n", why.c_str());
    return -3;
  };
  char dir_name[] = "/tmp/zz-nobody-XXXXXX";
  if (::mkdtemp(dir_name) == nullptr) return fail("cannot make a folder under /tmp for nobody");
  const fs::path dir(dir_name);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{dir};
  std::error_code ec;
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path program = dir / self.filename();
  if (ec || !fs::copy_file(self, program, ec) || ec) {
    return fail("cannot copy the test program to " + dir.string());
  }
  fs::permissions(program,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);

  // Each `suppressions=PATH` of the sanitizers' options points at a readable copy instead.
  int copies = 0;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string rewritten;
    std::string_view rest(value);
    while (true) {
      const auto end = rest.find(':');
      std::string_view option = rest.substr(0, end);
      std::string replaced;
      constexpr std::string_view kKey = "suppressions=";
      if (option.substr(0, kKey.size()) == kKey) {
        const fs::path from(std::string(option.substr(kKey.size())));
        const fs::path to = dir / (std::to_string(++copies) + "-" + from.filename().string());
        if (!fs::copy_file(from, to, ec) || ec) {
          return fail("cannot copy the suppressions file " + from.string());
        }
        fs::permissions(to,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
        replaced = std::string(kKey) + to.string();
        option = replaced;
      }
      if (!rewritten.empty()) rewritten += ':';
      rewritten += option;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    env.push_back(std::string(name) + "=" + rewritten);
  }
  return rerun_test(full_test_name, env,
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, program, dir);
}

}  // namespace zz::platform::os::testing
