// Helpers for the tools tests: a real temporary folder and running a real program with a guard.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <thread>
#include <vector>

extern char** environ;

namespace zz::tools::testing {

// A fresh folder under /tmp, removed with everything in it at the end. Canonical, so tests can
// compare resolved paths with it directly.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/zz-tools-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore search permission that a test may have taken away, so removal can see inside.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ProcessResult {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // -1 when killed by a signal
};

// Runs argv (searched on PATH) with optional extra environment entries, stdout and stderr
// redirected to `output` when given; kills it when it outlives `limit`.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::optional<std::filesystem::path>& output = {},
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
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

// The environment variable that marks a test program started as `nobody` by as_nobody().
inline constexpr const char* kAsNobodyEnv = "ZZ_TOOLS_TEST_AS_NOBODY";

inline bool running_as_nobody_child() { return std::getenv(kAsNobodyEnv) != nullptr; }

// Runs the test `full_test_name` of this test program again in a child process with `env`,
// started through `prefix` (a command that runs the rest). Prints the child's output and
// returns 0 when the child ran exactly that test and it passed; otherwise its exit code (or -2
// when it hung).
inline int rerun_test(const std::string& full_test_name, const std::vector<std::string>& env,
                      std::vector<std::string> prefix = {}) {
  prefix.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  prefix.push_back("--gtest_filter=" + full_test_name);
  TempDir logs;
  const auto log = logs.path() / "child.log";
  const auto r = run_process(prefix, env, log);
  const std::string out = read_file(log);
  std::fprintf(stderr, "child:\n%s\n", out.c_str());
  if (r.finished && r.exit_code == 0 && out.find("[  PASSED  ] 1 test.") != std::string::npos) {
    return 0;
  }
  return r.finished ? (r.exit_code == 0 ? 1 : r.exit_code) : -2;
}

// Runs the current test again in a child that dropped to nobody (tests run as root, for whom
// permissions never deny anything); the answer is rerun_test's.
inline int rerun_current_test_as_nobody(const std::string& full_test_name,
                                        const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = extra_env;
  env.push_back(std::string(kAsNobodyEnv) + "=1");
  return rerun_test(full_test_name, env,
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
}

}  // namespace zz::tools::testing
