// Paths the model names: one absolute, link-resolved form, whether it lies inside a workspace
// root, and the permission half of a file tool's preflight built from it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/preflight.hpp"
#include "platform/os/paths.hpp"
#include "platform/runtime/cancel_token.hpp"

namespace zz::tools {

using platform::os::kLookupPieceBytes;
using platform::os::path_starts_with;

struct ResolvedPath {
  std::filesystem::path path;  // absolute (unless no base folder could be found), normalized
  bool inside = false;         // equal to a workspace root or below one
  bool stopped = false;        // the stop ended the walk early: the rest stayed as written
  // A symbolic link on the way that leads round in a loop: the path stops being resolved there.
  std::optional<std::filesystem::path> link_loop;
};

// Trims the text, makes it absolute against the first root (or the current folder when there is
// none), normalizes "." and ".." lexically, then resolves symbolic links as far as the path
// exists, walking once from the file-system root so the cost grows with the path's length only.
// Never fails and creates nothing. A text holding a NUL byte names no file: it is normalized but
// never handed to the file system, and it is never inside; the tools refuse it. A long walk looks
// at `stop` as it goes (a short one finishes regardless); once it is cancelled the walk ends
// where it is, the rest of the path stays as written and `stopped` is set.
ResolvedPath resolve_workspace_path(const std::vector<std::filesystem::path>& roots,
                                    std::string_view text,
                                    const platform::runtime::CancelToken& stop);
ResolvedPath resolve_workspace_path(const std::vector<std::filesystem::path>& roots,
                                    std::string_view text);

// True when `path` lies inside one of the roots.
bool inside_any_root(const std::vector<std::filesystem::path>& roots,
                     const std::filesystem::path& path);

// The path as the tools show it (see shown_path in display_name.hpp): plain UTF-8 as it is, a
// component that could be misread in its quoted form, so it reads back to the same bytes.
std::string display_path(const std::filesystem::path& path);

// The canonical absolute form of `path` (every link, "." and ".." resolved), or nothing when it
// does not exist or cannot be searched.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Reading tools: key = the resolved path, risk read_only, outside_workspace = !inside.
approvals::ToolPreflight preflight_for_path(std::string_view tool, const ResolvedPath& resolved);

// Writing tools: key = the parent folder followed by "/", risk write, and a hard guard for a
// path outside every root.
approvals::ToolPreflight preflight_for_write(std::string_view tool, const ResolvedPath& resolved);

}  // namespace zz::tools
