#include "tools/workspace_path.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/text/utf8.hpp"
#include "tools/display_name.hpp"

namespace zz::tools {
namespace {

namespace text = zz::platform::text;

// The components of a path text: empty components (repeated or trailing separators) and "."
// are dropped, as the comparison by components treats them.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view c = s.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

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
  for (std::string_view c : components(absolute_or_relative)) {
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

std::string join(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base += '/';
  base += name;
  return base;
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
  // A name the tools showed quoted stands for its bytes (after the trim: quotes keep blanks).
  const std::string given = path_from_shown(text::trim_white_space(text_in));
  std::string_view trimmed = given;
  std::string absolute;
  if (!trimmed.empty() && trimmed.front() == '/') {
    absolute = std::string(trimmed);
  } else {
    std::string base = roots.empty() ? current_folder() : roots.front().native();
    absolute = base.empty() ? std::string(trimmed) : join(base, trimmed);
  }
  std::string normalized = normalize(absolute);

  ResolvedPath out;
  // A NUL would cut the text short at the system call, so the file touched would not be the
  // one shown; such a text is never resolved and never counts as inside.
  if (normalized.find('\0') != std::string::npos) {
    out.path = std::move(normalized);
    return out;
  }

  std::vector<std::string_view> set_aside;  // innermost first
  std::string_view current = normalized;
  std::optional<std::string> resolved;
  while (true) {
    if (auto r = real_path(std::string(current))) {
      resolved = std::move(r);
      break;
    }
    if (current.empty() || current == "/") break;
    const std::size_t slash = current.rfind('/');
    if (slash == std::string_view::npos) {
      set_aside.push_back(current);
      current = {};
    } else {
      set_aside.push_back(current.substr(slash + 1));
      current = slash == 0 ? std::string_view("/") : current.substr(0, slash);
    }
  }
  if (resolved) {
    std::string p = std::move(*resolved);
    for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) p = join(std::move(p), *it);
    out.path = std::move(p);
  } else {
    out.path = std::move(normalized);
  }
  out.inside = inside_any_root(roots, out.path);
  return out;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  const bool p_abs = !p.empty() && p.front() == '/';
  const bool r_abs = !r.empty() && r.front() == '/';
  if (p_abs != r_abs) return false;
  const auto pc = components(p);
  const auto rc = components(r);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (pc[i] != rc[i]) return false;
  }
  return true;
}

bool inside_any_root(const std::vector<std::filesystem::path>& roots,
                     const std::filesystem::path& path) {
  for (const auto& root : roots) {
    if (path_starts_with(path, root)) return true;
  }
  return false;
}

std::string display_path(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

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
