#include "platform/webhost/testing/process_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zz::platform::webhost::testing {

namespace fs = std::filesystem;

namespace {

// The parent of `pid` from /proc/PID/stat; 0 when it cannot be read. The command name in
// parentheses may hold spaces and parentheses itself, so the fields are read after the last ')'.
pid_t parent_of(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  // One line; read through the stream (not its buffer), so a process that exits meanwhile gives
  // a failed read instead of an exception from the buffer.
  std::string stat;
  std::getline(in, stat);
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  bool found = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    found = found || pid == root;
    children[parent_of(entry.path())].push_back(pid);
  }
  if (!found) return {};
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

std::string executable_name(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  return ec ? std::string() : exe.filename().string();
}

std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> out;
  for (pid_t p : process_tree(root)) {
    if (p != root && executable_name(p) == kWebProcessName) out.push_back(p);
  }
  return out;
}

}  // namespace zz::platform::webhost::testing
