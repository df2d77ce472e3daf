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
using platform::os::Fd;
using platform::runtime::CancelToken;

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

// As many symbolic links as the kernel's own lookup follows for one path.
constexpr int kMaxLinks = 40;

// A walk from the file-system root, one component at a time, each opened from the folder
// descriptor before it: every step costs the same however deep the path goes, where asking
// for each ancestor's canonical form would cost the whole prefix again at every level.
struct Walk {
  Fd at;                   // the object reached so far, as a path descriptor
  std::string path = "/";  // its canonical path
  bool is_folder = true;   // false once a file (or other non-folder) was reached
  int links = 0;           // links followed so far, against kMaxLinks
  bool stopped = false;    // the stop ended the walk

  bool start_at_root() {
    at = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    path = "/";
    is_folder = true;
    return static_cast<bool>(at);
  }

  std::optional<Walk> copy() const {
    Walk w;
    w.at = Fd(::fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
    if (!w.at) return std::nullopt;
    w.path = path;
    w.is_folder = is_folder;
    w.links = links;
    w.stopped = stopped;
    return w;
  }

  // One component: ".." goes to the parent folder, a link is followed to its end. False when
  // the path stops existing here (missing, not a folder, unsearchable, too many links).
  bool step(std::string_view name, const CancelToken& stop) {
    if (!is_folder) return false;
    if (name == "..") {
      if (path == "/") return true;
      Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return false;
      at = std::move(up);
      path.resize(std::max<std::size_t>(path.rfind('/'), 1));
      return true;
    }
    const std::string n(name);
    Fd link;
    if (!enter(n, link)) return false;
    return !link || follow(link.get(), stop);
  }

  // Moves into `name` of the current folder, one system call for a folder. A link is not entered
  // but handed back in `link`; false when there is nothing to enter.
  bool enter(const std::string& name, Fd& link) {
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      at = std::move(next);
      path = join(std::move(path), name);
      return true;
    }
    if (errno != ENOTDIR) return false;
    // A link or a file: which one, the object itself says.
    next = Fd(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next || ::fstat(next.get(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      link = std::move(next);
      return true;
    }
    at = std::move(next);
    path = join(std::move(path), name);
    is_folder = S_ISDIR(st.st_mode);
    return true;
  }

  // Follows the link `link` (a path descriptor of it) found in the current folder.
  bool follow(int link, const CancelToken& stop) {
    if (stop.is_cancelled()) {
      stopped = true;
      return false;
    }
    if (++links > kMaxLinks) return false;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/' && !start_at_root()) return false;
    for (std::string_view c : components(target)) {
      if (!step(c, stop)) return false;
    }
    return true;
  }
};

// Enters parts[from, to) in one lookup, refusing any link on the way, so the canonical path
// grows by exactly those names. False when the run holds a link or stops early: the caller then
// walks it one component at a time, which finds where.
bool enter_run(Walk& walk, const std::vector<std::string_view>& parts, std::size_t from,
               std::size_t to) {
  std::string rel;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) rel += '/';
    rel += parts[k];
  }
  auto fd = platform::os::open_beneath(walk.at.get(), rel, O_PATH | O_DIRECTORY);
  if (!fd) return false;
  walk.at = std::move(*fd);
  walk.path = join(std::move(walk.path), rel);
  return true;
}

// How many components a walk takes between looks at the stop: a short path always resolves.
constexpr std::size_t kStopCheckEvery = 64;

// Step 4 for an absolute normalized path: the longest prefix that exists, in canonical form,
// followed by the rest of the components as they stand. `stopped` tells that the stop ended it.
std::string resolve_links(std::string_view normalized, const CancelToken& stop, bool& stopped) {
  const std::vector<std::string_view> parts = components(normalized);
  Walk walk;
  if (!walk.start_at_root()) return std::string(normalized);
  std::size_t i = 0;
  std::size_t one_by_one_until = 0;  // the end of a run that failed as a whole
  std::size_t next_stop_check = kStopCheckEvery;
  while (i < parts.size()) {
    if (i >= next_stop_check) {
      next_stop_check = i + kStopCheckEvery;
      if (stop.is_cancelled()) {
        stopped = true;
        break;
      }
    }
    if (!walk.is_folder) break;
    if (i >= one_by_one_until) {
      // Every folder before the last component, in runs.
      std::size_t j = i;
      for (std::size_t bytes = 0;
           j + 1 < parts.size() && bytes + parts[j].size() + 1 <= kLookupPieceBytes; ++j) {
        bytes += parts[j].size() + 1;
      }
      if (j - i >= 2) {
        if (enter_run(walk, parts, i, j)) {
          i = j;
          continue;
        }
        one_by_one_until = j;
      }
    }
    const std::string name(parts[i]);
    Fd link;
    if (!walk.enter(name, link)) break;
    ++i;
    if (!link) continue;
    // A link counts only when its whole target exists; otherwise the link's own name stays.
    auto trial = walk.copy();
    if (!trial || !trial->follow(link.get(), stop)) {
      stopped = trial && trial->stopped;
      --i;
      break;
    }
    walk = std::move(*trial);
  }
  std::string out = std::move(walk.path);
  for (; i < parts.size(); ++i) out = join(std::move(out), parts[i]);
  return out;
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
  // A path that stayed relative has no folder to resolve it under: it stays as normalized.
  if (!normalized.empty() && normalized.front() == '/') {
    out.path = resolve_links(normalized, stop, out.stopped);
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
