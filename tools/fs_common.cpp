#include "tools/fs_common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os/paths.hpp"
#include "platform/text/utf8.hpp"

namespace zz::tools {

namespace os = platform::os;

Result<std::string, std::string> path_argument(const nlohmann::json& args) {
  const std::string* p = string_argument(args, "path");
  if (p == nullptr) return zz::err(std::string("missing `path`"));
  if (p->find('\0') != std::string::npos) {
    return zz::err(std::string("`path` must not contain a NUL character"));
  }
  return *p;
}

const std::string* string_argument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool has_argument(const nlohmann::json& args, std::string_view name) {
  return args.is_object() && args.contains(name);
}

namespace {

// Enters the leading folders of a long `rel` piece by piece, so what is left fits one lookup.
Result<void, int> enter_long_path(Anchored& a, bool missing_ok) {
  while (a.rel.size() > kLookupPieceBytes) {
    const std::size_t cut = a.rel.rfind('/', kLookupPieceBytes);
    if (cut == std::string::npos || cut == 0) break;
    auto next = os::open_beneath(a.base.get(), std::string_view(a.rel).substr(0, cut),
                                 O_PATH | O_DIRECTORY);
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

Result<Anchored, int> anchor_path(const std::vector<std::filesystem::path>& roots,
                                  const std::filesystem::path& resolved, bool missing_ok) {
  const std::string& p = resolved.native();
  if (p.find('\0') != std::string::npos) return zz::err(EINVAL);
  if (p.empty() || p.front() != '/') {
    // Only a path that found no base folder at all stays relative.
    Fd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cwd) return zz::err(errno);
    return Anchored{std::move(cwd), p};
  }
  Fd fs_root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fs_root) return zz::err(errno);
  Anchored out{std::move(fs_root), p.substr(1)};
  for (const auto& root : roots) {
    const std::string& r = root.native();
    if (r.empty() || r.front() != '/' || !path_starts_with(resolved, root)) continue;
    // Roots are canonical, so the root itself is reached without a link too.
    auto base =
        os::open_beneath(out.base.get(), std::string_view(r).substr(1), O_PATH | O_DIRECTORY);
    if (!base) return zz::err(base.error());
    std::string rel = resolved.lexically_relative(root).native();
    if (rel == ".") rel.clear();
    out = Anchored{std::move(*base), std::move(rel)};
    break;
  }
  if (auto entered = enter_long_path(out, missing_ok); !entered) return zz::err(entered.error());
  return out;
}

bool shared_by_hard_links(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

ResolvedPath resolve_target(const ToolContext& ctx, std::string_view text,
                            const CancelToken& stop) {
  ResolvedPath r = resolve_workspace_path(ctx.workspace_roots, text, stop);
  if (!r.inside) return r;
  auto anchored = anchor_path(ctx.workspace_roots, r.path);
  if (!anchored) return r;
  struct stat st {};
  if (::fstatat(anchored->base.get(), anchored->rel.empty() ? "." : anchored->rel.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      shared_by_hard_links(st)) {
    r.inside = false;
  }
  return r;
}

std::string approved_path_text(const approvals::ToolPreflight& approved) {
  if (const auto* diff = std::get_if<approvals::DiffDetail>(&approved.detail)) return diff->path;
  return approved.key.value_or(std::string());
}

std::optional<std::string> approval_mismatch(const ResolvedPath& now,
                                             const approvals::ToolPreflight& approved,
                                             std::string_view verb) {
  const std::string shown = display_path(now.path);
  const std::string was = approved_path_text(approved);
  if (shown != was) {
    return fmt::format("{} changed after it was approved (it now leads to {}); not {}", was, shown,
                       verb);
  }
  if (now.inside == approved.outside_workspace) {
    return fmt::format("{} now lies {} the workspace roots, but was approved as {} them; not {}",
                       shown, now.inside ? "inside" : "outside", now.inside ? "outside" : "inside",
                       verb);
  }
  return std::nullopt;
}

std::string changed_while_opening_text(const std::filesystem::path& p, std::string_view verb) {
  return fmt::format(
      "{} changed while it was opened (a symbolic link or another file now stands "
      "on the way); not {}",
      display_path(p), verb);
}

bool is_change_error(int err) { return err == ELOOP || err == ESTALE; }

Result<OpenedFile, OpenError> open_regular_beneath(int dir, std::string_view rel, int flags) {
  OpenError e{OpenFailure::system, 0, {}};
  auto probe = os::open_beneath(dir, rel, O_PATH);
  if (!probe) {
    e.err = probe.error();
    return zz::err(e);
  }
  if (::fstat(probe->get(), &e.st) != 0) {
    e.err = errno;
    return zz::err(e);
  }
  if (!S_ISREG(e.st.st_mode)) {
    e.kind = OpenFailure::not_regular;
    return zz::err(e);
  }
  OpenedFile f;
  auto fd = os::open_beneath(dir, rel, flags | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    e.err = fd.error();
    return zz::err(e);
  }
  f.fd = std::move(*fd);
  if (::fstat(f.fd.get(), &f.st) != 0) {
    e.err = errno;
    return zz::err(e);
  }
  if (f.st.st_dev != e.st.st_dev || f.st.st_ino != e.st.st_ino || !S_ISREG(f.st.st_mode)) {
    // Swapped between the look and the open: what is there now was never looked at.
    e.kind = S_ISREG(f.st.st_mode) ? OpenFailure::system : OpenFailure::not_regular;
    e.err = ESTALE;
    e.st = f.st;
    return zz::err(e);
  }
  return f;
}

std::string not_regular_text(std::string_view shown, mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISDIR(mode)  ? "a folder"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : nullptr;
  if (kind == nullptr) return fmt::format("`{}` is not a regular file", shown);
  return fmt::format("`{}` is {}, not a regular file", shown, kind);
}

namespace {

// Waits until `fd` has something to read or `stop` is cancelled; false on the stop.
bool wait_readable(int fd, const CancelToken& stop) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return !stop.wait_for(std::chrono::milliseconds(20));
  auto registration = stop.on_cancel([&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return !stop.is_cancelled();
}

}  // namespace

ssize_t read_some(int fd, char* buf, std::size_t size, const CancelToken& stop) {
  bool waited = false;
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A file that claims to be readable and still has nothing is asked again a little later.
    if (stop.is_cancelled() || (waited && stop.wait_for(std::chrono::milliseconds(20)))) {
      errno = ECANCELED;
      return -1;
    }
    waited = wait_readable(fd, stop);
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

CurrentText read_current_text(int dir, std::string_view rel, std::size_t limit,
                              const CancelToken& stop) {
  CurrentText out;
  auto opened = open_regular_beneath(dir, rel);
  if (!opened) {
    const OpenError& e = opened.error();
    if (e.kind == OpenFailure::not_regular) {
      out.state = CurrentText::State::not_regular;
      out.mode = e.st.st_mode;
      out.error = S_ISDIR(e.st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file");
    } else {
      // A link left at the end of a resolved path leads nowhere: there is no file.
      out.state = (e.err == ENOENT || e.err == ENOTDIR || e.err == ELOOP)
                      ? CurrentText::State::missing
                      : CurrentText::State::unreadable;
      out.err = e.err;
      out.error = os_error_text(e.err);
    }
    return out;
  }
  const auto size = static_cast<std::uint64_t>(opened->st.st_size);
  if (size > limit) {
    out.state = CurrentText::State::too_large;
    out.size = size;
    return out;
  }
  // A file's size can be wrong (procfs files show 0) or grow meanwhile: read one byte past the
  // limit at most.
  out.bytes.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(size, 65536)));
  std::size_t have = 0;
  while (true) {
    if (have == out.bytes.size()) {
      if (have > limit) break;
      out.bytes.resize(std::min(limit + 1, have * 2));
    }
    const ssize_t n =
        read_some(opened->fd.get(), out.bytes.data() + have, out.bytes.size() - have, stop);
    if (n < 0) {
      out.state = CurrentText::State::unreadable;
      out.err = errno;
      out.error = os_error_text(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) {
    out.state = CurrentText::State::too_large;
    out.size = 0;  // how much more there is was never read
    out.bytes.clear();
    out.bytes.shrink_to_fit();
    return out;
  }
  out.bytes.resize(have);
  if (platform::text::is_valid_utf8(out.bytes)) {
    out.state = CurrentText::State::text;
  } else {
    out.state = CurrentText::State::not_utf8;
    out.error = "stream did not contain valid UTF-8";
  }
  return out;
}

Result<std::vector<FolderEntry>, int> list_folder(int dir_fd) {
  if (::lseek(dir_fd, 0, SEEK_SET) < 0) return zz::err(errno);
  std::vector<FolderEntry> entries;
  alignas(8) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zz::err(errno);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), d->d_type});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace zz::tools
