/*
 * Builds the results that tools return, the context a run lends them, and the name-keyed registry
 * they are looked up in. The two preflight forms feed into each other by virtual dispatch: a plain
 * tool's stop-aware form falls back to its two-argument one, while a stoppable tool sends both
 * forms to a single hook. The registry shares ownership of its tools, and its listings follow the
 * map's key order.
 */
#include "tools/tool.hpp"

#include <utility>

#include "platform/text/utf8.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

constexpr std::size_t kSummaryCodePoints = 160;

}  // namespace

ToolResult ToolResult::error(std::string text, ToolErrorKind kind) {
  ToolResult r;
  r.parts.push_back(providers::Part::text(std::move(text)));
  r.is_error = true;
  r.error_kind = kind;
  return r;
}

ToolResult ToolResult::cancelled() {
  return error(std::string(kCancelledText), ToolErrorKind::cancelled);
}

ToolResult ToolResult::text(std::string text) {
  ToolResult r;
  r.parts.push_back(providers::Part::text(std::move(text)));
  return r;
}

std::string ToolResult::summary() const {
  std::string joined;
  bool first = true;
  for (const std::string_view t : providers::text_parts(parts)) {
    if (!first) joined += ' ';
    joined += t;
    first = false;
  }
  std::string_view line = joined;
  // The parts are joined before this cut, so a newline in an early part hides all later ones:
  // "a\r\nb" and "c" give "a". A '\r' is dropped only when a '\n' followed it.
  if (const std::size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // Parts from tools are UTF-8; a stray invalid byte must not make the cut land mid-character.
  const std::string valid = platform::text::lossy_utf8(line);
  // The prefix goes in front of the already cut text and does not count towards the limit, so an
  // error's summary can reach 7 + 160 = 167 code points.
  std::string out = is_error ? "error: " : "";
  out += platform::text::first_code_points(valid, kSummaryCodePoints);
  return out;
}

ToolContext ToolContext::create(const std::vector<std::filesystem::path>& workspace_roots,
                                std::vector<std::string> allowed_hosts) {
  ToolContext ctx;
  ctx.workspace_roots.reserve(workspace_roots.size());
  for (const auto& root : workspace_roots) {
    auto canonical = canonical_path(root);
    // Falling back to the given path keeps one entry per input root, in the same order.
    ctx.workspace_roots.push_back(canonical ? std::move(*canonical) : root);
  }
  ctx.allowed_hosts = std::move(allowed_hosts);
  ctx.pause = new_pause_signal();
  return ctx;
}

Result<ToolPreflight, std::string> Tool::preflight(
    const nlohmann::json& args, const ToolContext& ctx,
    const platform::runtime::CancelToken& /*stop*/) const {
  return preflight(args, ctx);
}

Result<ToolPreflight, std::string> StoppablePreflightTool::preflight(const nlohmann::json& args,
                                                                     const ToolContext& ctx) const {
  return preflight_until_stopped(args, ctx, platform::runtime::CancelToken());
}

Result<ToolPreflight, std::string> StoppablePreflightTool::preflight(
    const nlohmann::json& args, const ToolContext& ctx,
    const platform::runtime::CancelToken& stop) const {
  return preflight_until_stopped(args, ctx, stop);
}

std::optional<std::chrono::milliseconds> Tool::timeout(const nlohmann::json& args) const {
  return default_tool_timeout(args);
}

std::optional<std::chrono::milliseconds> default_tool_timeout(const nlohmann::json& /*args*/) {
  return std::nullopt;
}

void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
  // `tool` must not be null, as it is dereferenced here. The key is fixed at registration; later
  // lookups do not ask the tool for its name again.
  std::string name = tool->definition().name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const {
  // The map's transparent comparator lets the view be searched for without building a std::string.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

}  // namespace zz::tools
