// The tool interface: what every tool the model can call implements, the records that cross it,
// the run's context, and the registry a run builds its tool list from.
//
// Calling model. A run drives each call from one of its worker threads (never the main thread):
//   1. registry.find(name)                      missing: "unknown tool `{}`"
//   2. validate_args(tool->definition().parameters, args)
//   3. tool->preflight(args, ctx, stop)         error text becomes the result unchanged
//   4. the approval policy on the ToolPreflight
//   5. tool->timeout(args), then tool->execute(args, ctx, stop, approved) under that limit
// preflight and execute are blocking calls. A caller that gives up (time limit, stop) cancels
// `stop` and may stop waiting; the tool then returns soon and releases what it holds. Since
// execute may outlive the wait, a caller that waits on another thread keeps the tool handle and
// the context alive for the whole call (hold the ToolContext in a shared_ptr).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/preflight.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"
#include "providers/records.hpp"
#include "providers/tool_definition.hpp"
#include "tools/pause_signal.hpp"

namespace zz::tools {

using approvals::ToolPreflight;
using providers::ToolDefinition;

// What kind of failure a tool's error is, for a caller that acts on it; the text beside it is
// what the model and the user read.
enum class ToolErrorKind {
  failed,     // anything below does not name: bad arguments, a missing file, a failed command
  cancelled,  // the run's stop ended the call
  refused,    // not done on purpose: the target changed since the approval, a guard said no
  io,         // the system failed it: opening, reading or writing, a start, a lookup, a transfer
};

// The text a call ended by the stop reads as.
inline constexpr std::string_view kCancelledText = "cancelled";

// The outcome of one call: text and image parts in order, whether the call failed, and how.
struct ToolResult {
  std::vector<providers::Part> parts;
  bool is_error = false;
  ToolErrorKind error_kind = ToolErrorKind::failed;  // read only when is_error

  // One text part holding `text`, with the error flag set.
  static ToolResult error(std::string text, ToolErrorKind kind = ToolErrorKind::failed);
  // The error of a call the stop ended: kCancelledText, of kind cancelled.
  static ToolResult cancelled();
  // One text part holding `text`, not an error.
  static ToolResult text(std::string text);

  // The first line of the text parts joined by one blank, cut to 160 code points, with
  // "error: " in front for an error. Image parts are skipped.
  std::string summary() const;
};

// What a run lends to every preflight and execute. Built once per run; read-only afterwards,
// so any thread may read it.
struct ToolContext {
  std::vector<std::filesystem::path> workspace_roots;  // canonical where they existed
  std::vector<std::string> allowed_hosts;              // web_fetch may reach these privately
  PauseSignal pause;                                   // shared with the pause/resume commands

  // Canonicalizes each root (a root that cannot be resolved stays as given, in its place),
  // keeps the hosts as given and creates a new pause signal.
  static ToolContext create(const std::vector<std::filesystem::path>& workspace_roots,
                            std::vector<std::string> allowed_hosts);
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The name, description and argument schema. Does no I/O; a fresh value every call.
  virtual ToolDefinition definition() const = 0;

  // Describes the planned call for the approval step and performs none of it. The error text
  // is what the model reads ("missing `path`").
  virtual Result<ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                                       const ToolContext& ctx) const = 0;

  // The preflight as a run makes it, with the run's stop: a tool whose preflight can meet slow
  // work (a long path, a large file, a read that blocks) ends it once `stop` is cancelled, with
  // the error text kCancelledText. The default ignores the stop.
  virtual Result<ToolPreflight, std::string> preflight(
      const nlohmann::json& args, const ToolContext& ctx,
      const platform::runtime::CancelToken& stop) const;

  // Runs the call. Every failure is a ToolResult with is_error set; nothing is thrown.
  // `approved` is the preflight the approval step allowed, so a tool can check that what it
  // is about to touch is still what was approved. Long work checks `stop` and returns soon
  // once it is cancelled.
  virtual ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                             const platform::runtime::CancelToken& stop,
                             const ToolPreflight& approved) const = 0;

  // The time limit of this call; absent means the run's default limit.
  virtual std::optional<std::chrono::milliseconds> timeout(const nlohmann::json& args) const;
};

// The base of a tool whose preflight heeds the run's stop: it writes preflight_until_stopped
// alone, and the form without a stop runs it with one that never fires.
class StoppablePreflightTool : public Tool {
 public:
  Result<ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                               const ToolContext& ctx) const final;
  Result<ToolPreflight, std::string> preflight(
      const nlohmann::json& args, const ToolContext& ctx,
      const platform::runtime::CancelToken& stop) const final;

 protected:
  // Ends with the error text kCancelledText once `stop` cut the work short.
  virtual Result<ToolPreflight, std::string> preflight_until_stopped(
      const nlohmann::json& args, const ToolContext& ctx,
      const platform::runtime::CancelToken& stop) const = 0;
};

// The default time limit choice: absent for any arguments.
std::optional<std::chrono::milliseconds> default_tool_timeout(const nlohmann::json& args);

// Tools by name, in ascending byte order of the names. Handles are shared: an operation in
// flight keeps its tool alive after the registry is gone.
class ToolRegistry {
 public:
  // Stores the tool under the name of its definition, replacing (and releasing) a tool
  // registered under that name before.
  void register_tool(std::shared_ptr<const Tool> tool);

  // The tool registered under `name`, or null.
  std::shared_ptr<const Tool> find(std::string_view name) const;

  std::vector<std::string> names() const;
  std::vector<ToolDefinition> definitions() const;

 private:
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

}  // namespace zz::tools
