#include "platform/os/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace zz::platform::os {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool path_starts_with(std::string_view path, std::string_view root) {
  const bool p_abs = !path.empty() && path.front() == '/';
  const bool r_abs = !root.empty() && root.front() == '/';
  if (p_abs != r_abs) return false;
  const auto pc = path_components(path);
  const auto rc = path_components(root);
  if (rc.size() > pc.size()) return false;
  return std::equal(rc.begin(), rc.end(), pc.begin());
}

std::string join_path(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base += '/';
  base += name;
  return base;
}

Result<Entered, int> enter(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return Entered{std::move(fd), EntryKind::folder};
  if (errno != ENOTDIR) return zz::err(errno);
  // A link or a file: which one, the object itself says.
  fd = Fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) return zz::err(errno);
  if (::fstat(fd.get(), &st) != 0) return zz::err(errno);
  if (S_ISDIR(st.st_mode)) return Entered{std::move(fd), EntryKind::folder};  // made meanwhile
  return Entered{std::move(fd), S_ISLNK(st.st_mode) ? EntryKind::link : EntryKind::other};
}

namespace {

// The components of `rel` as owned names; false when one is ".." and that is not allowed.
bool split_relative(std::string_view rel, std::vector<std::string>& out,
                    bool allow_dot_dot = false) {
  for (std::string_view c : path_components(rel)) {
    if (c == ".." && !allow_dot_dot) return false;
    out.emplace_back(c);
  }
  return true;
}

Result<Fd, int> walk_open(int dir, const std::vector<std::string>& parts, int flags, mode_t mode) {
  if (parts.empty()) {
    Fd fd(::openat(dir, ".", flags | O_CLOEXEC, mode));
    if (!fd) return zz::err(errno);
    return fd;
  }
  Fd held;
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = enter(at, parts[i]);
    if (!next) return zz::err(next.error());
    if (next->kind != EntryKind::folder) {
      return zz::err(next->kind == EntryKind::link ? ELOOP : ENOTDIR);
    }
    held = std::move(next->fd);
    at = held.get();
  }
  const std::string& last = parts.back();
  Fd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return zz::err(errno);
  if ((flags & O_PATH) != 0) {
    // A path descriptor with O_NOFOLLOW names the link itself rather than failing.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) return zz::err(ELOOP);
  }
  return fd;
}

std::atomic<bool> kernel_lacks_openat2{false};

}  // namespace

Result<Fd, int> open_beneath(int dir, std::string_view rel, int flags, mode_t mode, Lookup lookup) {
  std::vector<std::string> parts;
  if (!split_relative(rel, parts)) return zz::err(EXDEV);
  const bool creates = (flags & (O_CREAT | O_TMPFILE)) != 0;
  if (lookup == Lookup::automatic && !parts.empty() && !kernel_lacks_openat2.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    std::string path;
    for (const std::string& p : parts) {
      if (!path.empty()) path += '/';
      path += p;
    }
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int e = errno;
    if (e != ENOSYS && e != EPERM) return zz::err(e);
    // Old kernels lack the call; some sandboxes refuse it. The walk gives the same answer.
    if (e == ENOSYS) kernel_lacks_openat2.store(true);
  }
  return walk_open(dir, parts, flags, creates ? mode : 0);
}

Result<Fd, FolderError> make_folders_at(int dir, std::string_view rel, mode_t mode, Links links,
                                        const std::filesystem::path& shown_base) {
  std::vector<std::string> parts;
  if (!split_relative(rel, parts, links == Links::follow)) {
    return zz::err(FolderError{shown_base / std::string(rel), EXDEV});
  }
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  Fd held;
  int at = dir;
  std::filesystem::path shown = shown_base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    shown /= name;
    auto open_folder = [&]() -> Fd {
      return Fd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC));
    };
    Fd next = open_folder();
    if (!next && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
        return zz::err(FolderError{shown, errno});
      }
      next = open_folder();  // made, or made by someone else meanwhile
    }
    if (!next) {
      int e = errno;
      if (e == ENOTDIR) {
        struct stat st {};
        const bool is_link =
            ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (links == Links::refuse && is_link) {
          e = ELOOP;
        } else if (last) {
          e = EEXIST;
        }
      } else if (e == ENOENT) {
        e = EEXIST;  // a link to nothing stands where the folder belongs
      }
      return zz::err(FolderError{shown, e});
    }
    held = std::move(next);
    at = held.get();
  }
  // The caller may want to flush the folder, which needs a descriptor opened for reading.
  Fd readable(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) return readable;
  if (held) return held;
  Fd self(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!self) return zz::err(FolderError{shown, errno});
  return self;
}

Result<void, FolderError> make_folders(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  const bool absolute = path.is_absolute();
  Fd start(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start) return zz::err(FolderError{absolute ? "/" : ".", errno});
  const std::string& p = path.native();
  const std::size_t from = absolute ? p.find_first_not_of('/') : 0;
  const std::string_view rel =
      from == std::string::npos ? std::string_view() : std::string_view(p).substr(from);
  auto made = make_folders_at(start.get(), rel, mode, Links::follow,
                              absolute ? std::filesystem::path("/") : std::filesystem::path());
  if (!made) return zz::err(std::move(made).error());
  return {};
}

namespace {

using runtime::CancelToken;

// Why following a link failed.
enum class Failed { none, missing, loop, stopped };

// A walk from the file-system root, one component at a time, each opened from the folder
// descriptor before it: every step costs the same however deep the path goes, where asking
// for each ancestor's canonical form would cost the whole prefix again at every level.
struct LinkWalk {
  Fd at;                   // the object reached so far, as a path descriptor
  std::string path = "/";  // its canonical path
  bool is_folder = true;   // false once a file (or other non-folder) was reached
  int links = 0;           // links followed so far, against kMaxLinks
  Failed failed = Failed::none;

  bool start_at_root() {
    at = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    path = "/";
    is_folder = true;
    return static_cast<bool>(at);
  }

  std::optional<LinkWalk> copy() const {
    LinkWalk w;
    w.at = Fd(::fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
    if (!w.at) return std::nullopt;
    w.path = path;
    w.is_folder = is_folder;
    w.links = links;
    return w;
  }

  bool fail(Failed why) {
    if (failed == Failed::none) failed = why;
    return false;
  }

  // One component: ".." goes to the parent folder, a link is followed to its end. False when
  // the path stops existing here (missing, not a folder, unsearchable, too many links).
  bool step(std::string_view name, const CancelToken& stop) {
    if (!is_folder) return fail(Failed::missing);
    if (name == "..") {
      if (path == "/") return true;
      Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return fail(Failed::missing);
      at = std::move(up);
      path.resize(std::max<std::size_t>(path.rfind('/'), 1));
      return true;
    }
    Fd link;
    if (!step_into(std::string(name), link)) return fail(Failed::missing);
    return !link || follow(link.get(), stop);
  }

  // Moves into `name` of the current folder. A link is not entered but handed back in `link`;
  // false when there is nothing to enter.
  bool step_into(const std::string& name, Fd& link) {
    auto e = enter(at.get(), name);
    if (!e) return false;
    if (e->kind == EntryKind::link) {
      link = std::move(e->fd);
      return true;
    }
    at = std::move(e->fd);
    path = join_path(std::move(path), name);
    is_folder = e->kind == EntryKind::folder;
    return true;
  }

  // Follows the link `link` (a path descriptor of it) found in the current folder.
  bool follow(int link, const CancelToken& stop) {
    if (stop.is_cancelled()) return fail(Failed::stopped);
    if (++links > kMaxLinks) return fail(Failed::loop);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return fail(Failed::missing);
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/' && !start_at_root()) return fail(Failed::missing);
    for (std::string_view c : path_components(target)) {
      if (!step(c, stop)) return false;
    }
    return true;
  }
};

// Enters parts[from, to) in one lookup, refusing any link on the way, so the canonical path
// grows by exactly those names. False when the run holds a link or stops early: the caller then
// walks it one component at a time, which finds where.
bool enter_run(LinkWalk& walk, const std::vector<std::string_view>& parts, std::size_t from,
               std::size_t to) {
  std::string rel;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) rel += '/';
    rel += parts[k];
  }
  auto fd = open_beneath(walk.at.get(), rel, O_PATH | O_DIRECTORY);
  if (!fd) return false;
  walk.at = std::move(*fd);
  walk.path = join_path(std::move(walk.path), rel);
  return true;
}

// How many components a walk takes between looks at the stop: a short path always resolves.
constexpr std::size_t kStopCheckEvery = 64;

}  // namespace

ResolvedLinks resolve_links(std::string_view absolute, const CancelToken& stop) {
  ResolvedLinks out;
  const std::vector<std::string_view> parts = path_components(absolute);
  LinkWalk walk;
  if (!walk.start_at_root()) {
    out.path = std::string(absolute);
    return out;
  }
  std::size_t i = 0;
  std::size_t one_by_one_until = 0;  // the end of a run that failed as a whole
  std::size_t next_stop_check = kStopCheckEvery;
  while (i < parts.size()) {
    if (i >= next_stop_check) {
      next_stop_check = i + kStopCheckEvery;
      if (stop.is_cancelled()) {
        out.stopped = true;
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
    if (!walk.step_into(name, link)) break;
    ++i;
    if (!link) continue;
    // A link counts only when its whole target exists; otherwise the link's own name stays.
    auto trial = walk.copy();
    if (!trial || !trial->follow(link.get(), stop)) {
      if (trial && trial->failed == Failed::stopped) out.stopped = true;
      if (trial && trial->failed == Failed::loop) out.link_loop = join_path(walk.path, name);
      --i;
      break;
    }
    walk = std::move(*trial);
  }
  out.path = std::move(walk.path);
  for (; i < parts.size(); ++i) out.path = join_path(std::move(out.path), parts[i]);
  return out;
}

namespace {

// Enters the leading folders of a long `rel` piece by piece, so what is left fits one lookup.
Result<void, int> enter_long_path(Anchored& a, bool missing_ok) {
  while (a.rel.size() > kLookupPieceBytes) {
    const std::size_t cut = a.rel.rfind('/', kLookupPieceBytes);
    if (cut == std::string::npos || cut == 0) break;
    auto next =
        open_beneath(a.base.get(), std::string_view(a.rel).substr(0, cut), O_PATH | O_DIRECTORY);
    if (!next) {
      if (missing_ok && next.error() == ENOENT) break;
      return zz::err(next.error());
    }
    a.base = std::move(*next);
    a.rel.erase(0, cut + 1);
  }
  return {};
}

}  // namespace

Result<Anchored, int> anchor_beneath(const std::vector<std::filesystem::path>& roots,
                                     const std::filesystem::path& path, bool missing_ok) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return zz::err(EINVAL);
  if (p.empty() || p.front() != '/') {
    Fd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cwd) return zz::err(errno);
    return Anchored{std::move(cwd), p};
  }
  Fd fs_root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fs_root) return zz::err(errno);
  Anchored out{std::move(fs_root), p.substr(1)};
  for (const auto& root : roots) {
    const std::string& r = root.native();
    if (r.empty() || r.front() != '/' || !path_starts_with(p, r)) continue;
    // Roots are canonical, so the root itself is reached without a link too.
    auto base = open_beneath(out.base.get(), std::string_view(r).substr(1), O_PATH | O_DIRECTORY);
    if (!base) return zz::err(base.error());
    std::string rel = path.lexically_relative(root).native();
    if (rel == ".") rel.clear();
    out = Anchored{std::move(*base), std::move(rel)};
    break;
  }
  if (auto entered = enter_long_path(out, missing_ok); !entered) return zz::err(entered.error());
  return out;
}

}  // namespace zz::platform::os
