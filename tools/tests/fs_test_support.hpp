// A small fixture for the file tools: a real temporary tree with one workspace root, and calls
// that go through preflight and execute the way a run makes them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/tests/test_support.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools::testing {

// Joins the text parts of a result.
inline std::string text_of(const ToolResult& r) {
  std::string out;
  for (std::string_view t : providers::text_parts(r.parts)) out += t;
  return out;
}

// The preflight a run would have approved for these arguments. Where the preflight itself fails,
// one describing the resolved path as a write would, so that the execute's own checks are reached.
inline ToolPreflight approval_for(const Tool& tool, const nlohmann::json& args,
                                  const ToolContext& ctx) {
  if (auto p = tool.preflight(args, ctx)) return *p;
  ToolPreflight p;
  if (args.is_object() && args.contains("path") && args["path"].is_string()) {
    const ResolvedPath r =
        resolve_workspace_path(ctx.workspace_roots, args["path"].get<std::string>());
    p = preflight_for_write(tool.definition().name, r);
    p.detail = approvals::DiffDetail{display_path(r.path), "", false};
  }
  return p;
}

class FsToolTest : public ::testing::Test {
 protected:
  FsToolTest() {
    std::filesystem::create_directories(tmp_ / "w");
    std::filesystem::create_directories(tmp_ / "out");
    ctx_ = ToolContext::create({tmp_ / "w"}, {});
  }

  // An absolute path text inside the temporary tree.
  std::string t(const std::string& rel) const { return (tmp_.path() / rel).string(); }

  // Preflight, then execute with that preflight as the approved one (a failed preflight
  // gives its text as an error result, as the run does).
  ToolResult call(const Tool& tool, const nlohmann::json& args) const {
    auto pre = tool.preflight(args, ctx_);
    if (!pre) return ToolResult::error(pre.error());
    return tool.execute(args, ctx_, stop_, *pre);
  }

  // Execute with the approval a run would have got (see approval_for).
  ToolResult execute_only(const Tool& tool, const nlohmann::json& args) const {
    return tool.execute(args, ctx_, stop_, approval_for(tool, args, ctx_));
  }

  // A test rerun as nobody works in the parent's w/: that folder and a context with it as the
  // one root.
  struct NobodyWorkspace {
    std::string dir;
    ToolContext ctx;
  };
  static NobodyWorkspace nobody_workspace() {
    std::string dir = std::getenv("ZZ_TOOLS_DIR");
    ToolContext ctx = ToolContext::create({dir}, {});
    return {std::move(dir), std::move(ctx)};
  }

  // Runs the current test again as nobody (see rerun_current_test_as_nobody) over w/.
  int rerun_as_nobody(const std::string& full_test_name) const {
    return rerun_current_test_as_nobody(full_test_name, {"ZZ_TOOLS_DIR=" + t("w")});
  }

  TempDir tmp_;
  ToolContext ctx_;
  platform::runtime::CancelToken stop_;
};

// `n` nested folders named `name` under `base`, made from descriptors: their path is far
// longer than one system call takes. `at(fd, level)` adds to the folder at each level (1 is
// the first below base).
template <typename At>
void make_chain(const std::filesystem::path& base, int n, const char* name, At at) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= n; ++level) {
    ASSERT_EQ(::mkdirat(fd, name, 0755), 0) << level;
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << level;
    fd = next;
    at(fd, level);
  }
  ::close(fd);
}

inline void add_file_at(int dir, const char* name, const std::string& content) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Removes a tree of any depth from the bottom up, going down by name and back by ".." from
// descriptors, so it needs no long path and no descriptor per level.
inline void remove_tree(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;  // the way down from root
  for (;;) {
    std::string sub;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // A folder (or an entry of unknown type that will not go as a file) is entered.
        if (e->d_type != DT_DIR && ::unlinkat(fd, e->d_name, 0) == 0) continue;
        sub = n;
        break;
      }
      ::closedir(d);
    }
    if (!sub.empty()) {
      const int next = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        ::close(fd);
        fd = next;
        names.push_back(std::move(sub));
        continue;
      }
    }
    if (names.empty()) break;
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (parent < 0) return;
    fd = parent;
    if (::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) break;
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(root.c_str());
}

// A chain of nested folders name/name/... `depth` deep under `base`, with a file f.txt holding
// `content` at its bottom. Its path passes what one system call takes, so it is made and removed
// through descriptors.
class FolderChain {
 public:
  FolderChain(const std::filesystem::path& base, int depth, const std::string& content,
              const std::string& name = "d")
      : base_(base), depth_(depth), name_(name) {
    make_chain(base, depth, name.c_str(), [&](int fd, int level) {
      if (level == depth) add_file_at(fd, "f.txt", content);
    });
  }
  ~FolderChain() { remove_tree(base_ / name_); }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  // "d/d/.../d" of `n` folders.
  std::string folders(int n) const {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += '/';
      out += name_;
    }
    return out;
  }
  // The file's path relative to the base.
  std::string file() const { return folders(depth_) + "/f.txt"; }

 private:
  std::filesystem::path base_;
  int depth_;
  std::string name_;
};

// The process's peak resident memory (VmHWM) in bytes, or 0 when it cannot be read.
inline std::size_t peak_memory_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs the current test again in a fresh child process (not as nobody), so what it measures of
// the process (its peak memory) starts from a small, known state. `env` marks the child.
inline int rerun_current_test_in_child(const std::string& full_test_name, const std::string& env,
                                       const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> all = extra_env;
  all.push_back(env + "=1");
  return rerun_test(full_test_name, all);
}

}  // namespace zz::tools::testing
