// shell_exec: one command line through bash or sh, in a process group of its own, with stdin
// closed and secrets removed from the environment. Output is kept as head and tail per stream;
// the whole group is killed when the command returns, times out or the run stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool.hpp"

namespace zz::tools {

// The shell settings the tool reads (the settings record owns storage and defaults).
struct ShellConfig {
  bool enabled = true;
  std::uint64_t default_timeout_s = 60;
  std::uint64_t max_timeout_s = 600;
  std::size_t output_cap_bytes = 65536;
  std::optional<std::string> default_cwd;
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

enum class ShellKind { bash, sh, powershell, cmd };

// "bash", "sh", "powershell", "cmd".
std::string_view shell_kind_name(ShellKind kind);

// No setting can raise a command's time limit above this.
inline constexpr std::uint64_t kShellTimeoutCeiling = 600;

// The effective bounds: M = 1 for 0, else min(max_timeout_s, 600); D = 1 for 0, else
// min(default_timeout_s, M).
std::uint64_t shell_max_timeout(std::uint64_t max_timeout_s);
std::uint64_t shell_default_timeout(std::uint64_t default_timeout_s, std::uint64_t max_timeout_s);

// The `shell` argument (nothing when absent or not a string): bash for "default" or "bash", sh
// for "sh"; the Windows shells and unknown names are refused with the text the model reads.
Result<ShellKind, std::string> select_shell(std::optional<std::string_view> shell);

// The `timeout_s` argument within the bounds; a value that is no non-negative integer gives the
// default, 0 and values above M are refused.
Result<std::uint64_t, std::string> shell_timeout_secs(std::uint64_t default_timeout_s,
                                                      std::uint64_t max_timeout_s,
                                                      const nlohmann::json& args);

struct ShellCwd {
  std::filesystem::path path;
  bool outside_workspace = false;  // only for an explicit `cwd` outside every root
};

// The working directory: the `cwd` argument resolved against the roots, else default_cwd as
// stored, else the first root, else the current directory. Never fails.
ShellCwd resolve_shell_cwd(const std::optional<std::string>& default_cwd,
                           const nlohmann::json& args,
                           const std::vector<std::filesystem::path>& roots);

// True for names whose variable must not reach a command (keys, tokens, secrets, passwords and
// the application's own variables). ASCII letter case is ignored.
bool is_secret_env_name(std::string_view name);

// This process's environment as "NAME=value" entries, without the secret ones. A name that is
// not UTF-8 is judged in its lossy form; the entry itself is passed on unchanged.
std::vector<std::string> scrubbed_environment();

// One output stream's bounded copy: its first byte_limit / 2 bytes and its last
// byte_limit - byte_limit / 2, and how many bytes it delivered in all.
class OutputCapture {
 public:
  explicit OutputCapture(std::uint64_t byte_limit);

  void push(std::string_view chunk);
  // Head and tail as UTF-8 (lossy, each on its own), with a marker for what was dropped.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t head_limit_;
  std::uint64_t tail_limit_;
  std::uint64_t total_ = 0;
  std::string head_;
  std::string tail_;            // a ring once it holds tail_limit_ bytes
  std::size_t tail_start_ = 0;  // index of the oldest byte in the full ring
};

class ShellTool final : public Tool {
 public:
  explicit ShellTool(ShellConfig config = {}) : config_(std::move(config)) {}

  ToolDefinition definition() const override;
  Result<ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                               const ToolContext& ctx) const override;
  // Blocks until the command has ended and its group is gone; a stop ends it at once.
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;
  // The command's own limit plus 15 seconds, so the tool reports its time-out first.
  std::optional<std::chrono::milliseconds> timeout(const nlohmann::json& args) const override;

  const ShellConfig& config() const { return config_; }

 private:
  ShellConfig config_;
};

}  // namespace zz::tools
