// fs_search: the tool's definition, preflight and execute, and the notes a search ends with. The
// walk itself is in search_walk.cpp.
#include "tools/fs_search.hpp"

#include <fmt/format.h>

#include "tools/fs_common.hpp"
#include "tools/search_pattern.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;

}  // namespace

// Drops the whole run of leading stars, so "**.rs" also gives ".rs". A glob of stars alone, or an
// empty one, gives an empty suffix; a star further in is kept as an ordinary character.
std::string glob_name_suffix(std::string_view glob) {
  const std::size_t first = glob.find_first_not_of('*');
  return first == std::string_view::npos ? std::string() : std::string(glob.substr(first));
}

// Turns the counters into text in a fixed order: named hard-linked files, the count of the unnamed
// ones, one line for all folders, one for files that met the open-file limit. A counter at zero
// adds nothing, so a search that left nothing out gives an empty vector.
std::vector<std::string> SearchOmissions::notes() const {
  std::vector<std::string> out;
  for (const std::string& name : hard_linked) {
    out.push_back(fmt::format(
        "[file left out, it has several hard links (fs_read asks before reading it): {}]", name));
  }
  // hard_linked_count includes the files already named: with 23 counted and 20 named, the note
  // speaks of 3 more. The comparison also keeps the unsigned subtraction from wrapping.
  if (hard_linked_count > hard_linked.size()) {
    out.push_back(fmt::format("[{} more files with several hard links left out]",
                              hard_linked_count - hard_linked.size()));
  }
  // Folder reasons are gathered before any text is made, because the wording depends on how many
  // of them apply.
  std::vector<std::pair<std::size_t, std::string>> reasons;
  if (folders_too_deep > 0) {
    reasons.emplace_back(folders_too_deep,
                         fmt::format("more than {} levels deep", FsSearchTool::kMaxFolderDepth));
  }
  if (folders_too_many_open > 0) {
    reasons.emplace_back(folders_too_many_open, "not opened (too many open files)");
  }
  if (folders_unreadable > 0) reasons.emplace_back(folders_unreadable, "unreadable");
  if (!reasons.empty()) {
    std::size_t total = 0;
    for (const auto& r : reasons) total += r.first;
    std::string why;
    for (const auto& [count, reason] : reasons) {
      if (!why.empty()) why += ", ";
      // A lone reason needs no count of its own, as the total already gives it: "[2 folders left
      // out: unreadable]". With 3 too deep and 2 unreadable it reads "[5 folders left out: 3 more
      // than 256 levels deep, 2 unreadable]".
      why += reasons.size() == 1 ? reason : fmt::format("{} {}", count, reason);
    }
    out.push_back(fmt::format("[{} folder{} left out: {}]", total, total == 1 ? "" : "s", why));
  }
  if (files_too_many_open > 0) {
    out.push_back(fmt::format("[{} file{} left out: not opened (too many open files)]",
                              files_too_many_open, files_too_many_open == 1 ? "" : "s"));
  }
  return out;
}
ToolDefinition FsSearchTool::definition() const {
  return ToolDefinition{
      "fs_search",
      "Search files under a directory for a regex (max 500 matches). Optional `glob` like "
      "`*.rs`.",
      json{{"type", "object"},
           {"properties",
            {{"path", {{"type", "string"}}},
             {"regex", {{"type", "string"}}},
             {"glob", {{"type", "string"}}}}},
           {"required", json::array({"path", "regex"})},
           {"additionalProperties", false}}};
}

// The regex is only quoted in the summary, not compiled, so an invalid one passes here and is
// reported by the execute. A missing one shows as "//".
Result<ToolPreflight, std::string> FsSearchTool::preflight(const json& args,
                                                           const ToolContext& ctx) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  ToolPreflight p = preflight_for_path("fs_search", resolved);
  const std::string* regex = string_argument(args, "regex");
  p.summary = fmt::format("Search {} for /{}/", display_path(resolved.path),
                          regex ? *regex : std::string());
  p.detail = approvals::GenericDetail{args};
  return p;
}

ToolResult FsSearchTool::execute(json args, const ToolContext& ctx,
                                 const platform::runtime::CancelToken& stop,
                                 const ToolPreflight& approved) const {
  auto path = path_argument(args);
  if (!path) return ToolResult::error(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  // The path was resolved afresh above, so this comparison ties the search to the target that was
  // approved. It must stay ahead of run_search, which is handed that path both as its root and as
  // an allowed root.
  if (auto changed = approval_mismatch(resolved, approved, "searched")) {
    return ToolResult::error(std::move(*changed), ToolErrorKind::refused);
  }
  if (resolved.link_loop) return ToolResult::error(link_loop_text(*resolved.link_loop));
  const std::string* regex = string_argument(args, "regex");
  // Compiled before the job is filled, so a bad pattern ends the call without touching the tree.
  // kPatternMemory caps what the compiled form may take.
  auto pattern = compile_search_pattern(regex ? *regex : std::string(), kPatternMemory);
  if (!pattern) return ToolResult::error(fmt::format("invalid regex: {}", pattern.error()));

  SearchJob job;
  job.root = resolved.path;
  job.pattern = std::move(*pattern);
  // Without a `glob` the suffix stays unset, which is distinct from the empty suffix that "*"
  // produces.
  if (const std::string* glob = string_argument(args, "glob")) {
    job.name_suffix = glob_name_suffix(*glob);
  }
  job.stop = stop;
  job.workspace_roots = ctx.workspace_roots;
  // Files under the workspace roots may be read, and files under the path the call names,
  // which is the one approved (checked above); a link out of both is skipped.
  job.allowed_roots = ctx.workspace_roots;
  // Needed when the approved path lies outside the workspace: with the workspace roots alone, the
  // files found under it would all be skipped.
  job.allowed_roots.push_back(resolved.path);
  int open_error = 0;
  const SearchOutput found = run_search(job, &open_error);
  // Tested before the output is built, so a root that changed between the check and the opening is
  // reported as a refusal and not as a search without matches.
  if (is_change_error(open_error)) {
    return ToolResult::error(changed_while_opening_text(resolved.path, "searched"),
                             ToolErrorKind::refused);
  }
  // The notes follow even when nothing matched, so the reader can tell an incomplete search from a
  // full one: "no matches", then "[1 folder left out: unreadable]" on the next line.
  std::string out = found.lines.empty() ? std::string("no matches") : std::string();
  for (std::size_t i = 0; i < found.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += found.lines[i];
  }
  for (const std::string& note : found.left_out.notes()) {
    // The text so far never ends in a line feed added here, so each note brings its own in front.
    out += '\n';
    out += note;
  }
  return ToolResult::text(std::move(out));
}

}  // namespace zz::tools
