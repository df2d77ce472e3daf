#include "tools/workspace_path.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/os/fd.hpp"
#include "platform/os/paths.hpp"
#include "platform/text/utf8.hpp"
#include "tools/display_name.hpp"

namespace zz::tools {
namespace {

namespace text = zz::platform::text;
namespace os = zz::platform::os;
using platform::runtime::CancelToken;

std::string current_folder() {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Step 3: "." and repeated separators vanish; ".." drops the last kept component.
std::string normalize(std::string_view absolute_or_relative) {
  const bool absolute = !absolute_or_relative.empty() && absolute_or_relative.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view c : os::path_components(absolute_or_relative)) {
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(c);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::optional<std::string> real_path(const std::string& p) {
  if (p.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

}  // namespace

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.find('\0') != std::string::npos) return std::nullopt;
  auto r = real_path(s);
  if (!r) return std::nullopt;
  return std::filesystem::path(std::move(*r));
}

ResolvedPath resolve_workspace_path(const std::vector<std::filesystem::path>& roots,
                                    std::string_view text_in) {
  return resolve_workspace_path(roots, text_in, CancelToken());
}

ResolvedPath resolve_workspace_path(const std::vector<std::filesystem::path>& roots,
                                    std::string_view text_in, const CancelToken& stop) {
  // Every path text the model gives reaches the file system through here. A name the tools
  // showed quoted stands for its bytes (after the trim: quotes keep blanks).
  const std::string given = path_from_shown(text::trim_white_space(text_in));
  std::string_view trimmed = given;
  std::string absolute;
  if (!trimmed.empty() && trimmed.front() == '/') {
    absolute = std::string(trimmed);
  } else {
    std::string base = roots.empty() ? current_folder() : roots.front().native();
    absolute = base.empty() ? std::string(trimmed) : os::join_path(base, trimmed);
  }
  std::string normalized = normalize(absolute);

  ResolvedPath out;
  // A NUL would cut the text short at the system call, so the file touched would not be the
  // one shown; such a text is never resolved and never counts as inside.
  if (normalized.find('\0') != std::string::npos) {
    out.path = std::move(normalized);
    return out;
  }
  // A path that stayed relative has no folder to resolve it under: it stays as normalized.
  if (!normalized.empty() && normalized.front() == '/') {
    os::ResolvedLinks links = os::resolve_links(normalized, stop);
    out.path = std::move(links.path);
    out.stopped = links.stopped;
    if (links.link_loop) out.link_loop = std::move(*links.link_loop);
  } else {
    out.path = std::move(normalized);
  }
  out.inside = inside_any_root(roots, out.path);
  return out;
}

bool inside_any_root(const std::vector<std::filesystem::path>& roots,
                     const std::filesystem::path& path) {
  for (const auto& root : roots) {
    if (os::path_starts_with(path.native(), root.native())) return true;
  }
  return false;
}

// The same quoted form the listings use, so two names that differ only in bytes that are not
// text never show (or key an approval) alike.
std::string display_path(const std::filesystem::path& path) { return shown_path(path.native()); }

approvals::ToolPreflight preflight_for_path(std::string_view tool, const ResolvedPath& resolved) {
  approvals::ToolPreflight p;
  p.tool = std::string(tool);
  p.key = display_path(resolved.path);
  p.outside_workspace = !resolved.inside;
  p.risk = approvals::ActionClass::read_only;
  return p;
}

approvals::ToolPreflight preflight_for_write(std::string_view tool, const ResolvedPath& resolved) {
  approvals::ToolPreflight p;
  p.tool = std::string(tool);
  p.risk = approvals::ActionClass::write;
  p.outside_workspace = !resolved.inside;
  if (!resolved.inside) {
    p.hard_guard =
        fmt::format("write outside the workspace roots: {}", display_path(resolved.path));
  }
  if (resolved.path.has_relative_path()) {
    p.key = display_path(resolved.path.parent_path()) + "/";
  }
  return p;
}

}  // namespace zz::tools
