// Helpers for the tools tests: a real temporary folder and running a real program with a guard.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/testing/child_process.hpp"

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

using platform::os::testing::ProcessResult;
using platform::os::testing::rerun_test;
using platform::os::testing::run_process;

// The environment variable that marks a test program started as `nobody` by as_nobody().
inline constexpr const char* kAsNobodyEnv = "ZZ_TOOLS_TEST_AS_NOBODY";

inline bool running_as_nobody_child() { return std::getenv(kAsNobodyEnv) != nullptr; }

// Runs the current test again in a child that dropped to nobody (tests run as root, for whom
// permissions never deny anything); the answer is rerun_test_as_nobody's.
inline int rerun_current_test_as_nobody(const std::string& full_test_name,
                                        const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = extra_env;
  env.push_back(std::string(kAsNobodyEnv) + "=1");
  return platform::os::testing::rerun_test_as_nobody(full_test_name, env);
}

}  // namespace zz::tools::testing
