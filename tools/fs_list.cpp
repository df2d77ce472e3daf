/*
 * Lists a folder as text, one entry per line. The preflight resolves the path argument and
 * describes the call for approval; the execute resolves it again, refuses if the result no longer
 * matches what was approved, then opens the folder beneath the workspace roots and walks it by
 * descriptor. walk_directory gives callers that hold a path the same recursion. Both routes fill
 * one vector shared by all levels, so its size carries the entry limit through the whole walk.
 */
#include "tools/fs_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/paths.hpp"
#include "tools/display_name.hpp"
#include "tools/fs_common.hpp"
#include "tools/validate_args.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kTruncationMarker = "\n[truncated at 1000 entries]";

struct Entry {
  std::string name;
  bool folder;
};

// Reads one open folder's entries, sorted by name bytes; a link is never a folder.
std::vector<Entry> read_entries(int dir_fd) {
  std::vector<Entry> out;
  auto listed = list_folder(dir_fd);
  // A folder that cannot be listed counts as empty, so the walk goes on with its siblings.
  if (!listed) return out;
  for (FolderEntry& e : *listed) out.push_back({std::move(e.name), e.type == DT_DIR});
  return out;
}

// Each subfolder is opened by name from its parent's descriptor, so swapping a folder higher up
// cannot redirect the walk. `prefix` is empty or ends in "/". With max_depth 2, `a` is listed at
// level 1 and entered, while `a/b` is listed at level 2 and not entered, since 2 >= 2.
void walk_fd(const Fd& dir, const std::string& prefix, unsigned level, unsigned max_depth,
             std::vector<std::string>& entries, const platform::runtime::CancelToken& stop) {
  for (const Entry& e : read_entries(dir.get())) {
    // Tested before each append, so the size never passes the limit through this walk. The return
    // leaves one level only; the callers' loops meet the same test at their next entry and unwind
    // too.
    if (entries.size() >= FsListTool::kEntryLimit || stop.is_cancelled()) return;
    const std::string rel = prefix + e.name;
    entries.push_back(shown_path(rel) + (e.folder ? "/" : ""));
    if (!e.folder || level >= max_depth || is_skipped_folder_name(e.name)) continue;
    // A folder that fails to open keeps its own line and just has no children below it.
    if (auto sub = platform::os::open_subfolder(dir.get(), e.name)) {
      walk_fd(*sub, rel + "/", level + 1, max_depth, entries, stop);
    }
  }
}

}  // namespace

// Compares the whole name, case included: `targets` and `.github` are still entered.
bool is_skipped_folder_name(std::string_view name) {
  return name == ".git" || name == ".venv" || name == "target" || name == "node_modules";
}

void walk_directory(const std::filesystem::path& base, const std::filesystem::path& folder,
                    unsigned level, unsigned max_depth, std::vector<std::string>& entries,
                    const platform::runtime::CancelToken& stop) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::string prefix = folder.lexically_relative(base).native();
  // The relative path is "." for the base itself and empty when none can be formed; entries then
  // carry bare names. For base /w and folder /w/src the prefix becomes "src/".
  if (prefix == "." || prefix.empty()) {
    prefix.clear();
  } else {
    prefix += '/';
  }
  walk_fd(dir, prefix, level, max_depth, entries, stop);
}

ToolDefinition FsListTool::definition() const {
  return ToolDefinition{"fs_list",
                        "List a directory (depth 1-3; skips .git, node_modules, target).",
                        json{{"type", "object"},
                             {"properties",
                              {{"path", {{"type", "string"}}},
                               {"depth", {{"type", "integer"}, {"minimum", 1}, {"maximum", 3}}}}},
                             {"required", json::array({"path"})},
                             {"additionalProperties", false}}};
}

Result<ToolPreflight, std::string> FsListTool::preflight(const json& args,
                                                         const ToolContext& ctx) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  ToolPreflight p = preflight_for_path("fs_list", resolved);
  p.summary = fmt::format("List {}", display_path(resolved.path));
  p.detail = approvals::GenericDetail{args};
  return p;
}

ToolResult FsListTool::execute(json args, const ToolContext& ctx,
                               const platform::runtime::CancelToken& stop,
                               const ToolPreflight& approved) const {
  auto path = path_argument(args);
  if (!path) return ToolResult::error(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  // Comes before anything is opened, so a path that now resolves elsewhere is refused untouched.
  if (auto changed = approval_mismatch(resolved, approved, "listed")) {
    return ToolResult::error(std::move(*changed), ToolErrorKind::refused);
  }
  if (resolved.link_loop) return ToolResult::error(link_loop_text(*resolved.link_loop));
  unsigned depth = 1;
  if (args.contains("depth")) {
    if (auto d = non_negative_integer(args["depth"])) {
      // The minimum is taken in 64 bits before the cast, so a huge value cannot wrap to a small
      // one: 0 gives 1, 2 stays 2 and 7 gives 3.
      depth = *d == 0 ? 1 : static_cast<unsigned>(std::min<std::uint64_t>(*d, kMaxDepth));
    }
  }
  auto anchored = platform::os::anchor_beneath(ctx.workspace_roots, resolved.path);
  // An anchoring failure is carried into `dir`, so the one check below handles both steps' errors.
  auto dir = anchored ? platform::os::open_beneath(anchored->base.get(), anchored->rel,
                                                   O_RDONLY | O_DIRECTORY)
                      : Result<Fd, int>(zz::err(anchored.error()));
  if (!dir) {
    if (is_change_error(dir.error())) {
      return ToolResult::error(changed_while_opening_text(resolved.path, "listed"),
                               ToolErrorKind::refused);
    }
    return ToolResult::error(fmt::format("{} is not a directory", display_path(resolved.path)));
  }
  std::vector<std::string> entries;
  // The empty prefix makes names relative to the listed folder, not to the workspace.
  walk_fd(*dir, "", 1, depth, entries, stop);
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += '\n';
    text += entries[i];
  }
  if (entries.size() >= kEntryLimit) {
    text += kTruncationMarker;
  } else if (text.empty()) {
    text = "(empty directory)";
  }
  return ToolResult::text(std::move(text));
}

}  // namespace zz::tools
