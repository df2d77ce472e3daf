/*
 * Turns tool arguments into resolved targets, checks a target against its approval, and reads file
 * text under a size limit. A file's state is kept as a short text record that opens with one of
 * four words: `missing`, `file`, `whole` or `tail`. The seen_* functions write these records, and
 * still_as_seen picks its check by that word, so a change of format must be made on both sides.
 * Content checks read at explicit offsets and leave the descriptor's position alone, whereas
 * read_open_text reads on from where the descriptor stands. Failures come back as values: an error
 * text, an empty optional, or a CurrentText state.
 */
#include "tools/fs_common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/os/file_write.hpp"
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

// The pointer leads into `args` itself, so it holds only while that JSON value lives and is not
// modified.
const std::string* string_argument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool has_argument(const nlohmann::json& args, std::string_view name) {
  return args.is_object() && args.contains(name);
}

bool shared_by_hard_links(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

// A path already outside, or one that cannot be anchored, is returned as resolved. The hard-link
// check can only turn `inside` off, never on, and a target that does not exist keeps its flag
// because fstatat fails.
ResolvedPath resolve_target(const ToolContext& ctx, std::string_view text,
                            const CancelToken& stop) {
  ResolvedPath r = resolve_workspace_path(ctx.workspace_roots, text, stop);
  if (!r.inside) return r;
  auto anchored = os::anchor_beneath(ctx.workspace_roots, r.path);
  if (!anchored) return r;
  struct stat st {};
  // An empty `rel` means the anchor folder itself, which fstatat must be given as ".", since an
  // empty path fails without AT_EMPTY_PATH. A link at the end is not followed, so the status is
  // that of the name itself.
  if (::fstatat(anchored->base.get(), anchored->rel.empty() ? "." : anchored->rel.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      shared_by_hard_links(st)) {
    r.inside = false;
  }
  return r;
}

std::string approved_path_text(const approvals::ToolPreflight& approved) {
  if (const auto* diff = std::get_if<approvals::DiffDetail>(&approved.detail)) return diff->path;
  // Without a key the result is empty, which approval_mismatch then treats as a different path
  // from any that displays as non-empty text.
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
  // The two flags have opposite senses, so equal values mean disagreement: inside = true with
  // outside_workspace = true is a target approved as outside that now lies inside.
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

std::string link_loop_text(const std::filesystem::path& link) {
  return fmt::format(
      "{} is a symbolic link in a loop: following it leads round without reaching a file or "
      "folder",
      display_path(link));
}

namespace {

constexpr std::string_view kSeenMissing = "missing";

// Writes two digits a byte, high half first, so 0x4f gives "4f". still_as_seen compares digests as
// text, so the lower case matters.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string digest_of(std::string_view bytes) {
  // libsodium must be initialised before use; the function-local static runs that once, even with
  // several threads arriving together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return hex(digest, sizeof digest);
}

// The length of the end an append attaches to: the last line with its line feed, at most
// kSeenTailBytes.
std::size_t tail_length(std::string_view bytes) {
  const std::size_t window = std::min(bytes.size(), kSeenTailBytes);
  const std::string_view w = bytes.substr(bytes.size() - window);
  if (w.size() < 2) return w.size();
  // The search starts at the last byte but one, so a line feed ending the text is not taken for
  // the start of the last line. For "ab\ncd\n" (6 bytes) it finds index 2, and 6 - 2 - 1 = 3
  // covers "cd\n".
  const std::size_t nl = w.rfind('\n', w.size() - 2);
  return nl == std::string_view::npos ? w.size() : w.size() - nl - 1;
}

// Reads `n` bytes of `fd` from `at` on; nothing when they cannot all be read.
std::optional<std::string> read_range(int fd, std::uint64_t at, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd, buf.data() + have, n - have, static_cast<off_t>(at + have));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `n` bytes, for instance because it shrank after its size
    // was taken; a partial range is never returned.
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return buf;
}

// The digest of all of `fd`, `size` bytes, read in pieces.
std::optional<std::string> digest_of_file(int fd, std::uint64_t size, const CancelToken& stop) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES);
  std::string buf(256 * 1024, '\0');
  std::uint64_t at = 0;
  while (at < size) {
    // A stop gives no digest, which still_as_seen counts as a mismatch, so a cancelled check never
    // passes as unchanged.
    if (stop.is_cancelled()) return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_final(&h, digest, sizeof digest);
  return hex(digest, sizeof digest);
}

// "whole {size} {digest}" or "tail {length} {digest of the last length bytes}".
std::string seen_text(SeenScope scope, std::uint64_t n, const std::string& digest) {
  // still_as_seen parses these three fields with sscanf, so their order and the single words must
  // stay as they are.
  return fmt::format("{} {} {}", scope == SeenScope::whole ? "whole" : "tail", n, digest);
}

}  // namespace

std::string seen_missing() { return std::string(kSeenMissing); }

std::string seen_bytes(std::string_view bytes, SeenScope scope) {
  if (scope == SeenScope::whole) return seen_text(scope, bytes.size(), digest_of(bytes));
  const std::size_t n = tail_length(bytes);
  return seen_text(scope, n, digest_of(bytes.substr(bytes.size() - n)));
}

std::string seen_identity(const struct stat& st) {
  const auto id = platform::os::identity_of(st);
  // Made to be compared as a whole string. The nanoseconds are not zero-padded: "10.5" is 5
  // nanoseconds past second 10, not half a second.
  return fmt::format("file {} {} {} {}.{} {}.{}", static_cast<std::uint64_t>(id.dev),
                     static_cast<std::uint64_t>(id.ino), static_cast<std::int64_t>(id.size),
                     id.mtime_sec, id.mtime_nsec, id.ctime_sec, id.ctime_nsec);
}

std::optional<std::string> seen_file(int fd, SeenScope scope, const CancelToken& stop) {
  (void)stop;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (scope == SeenScope::whole) return seen_identity(st);
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kSeenTailBytes));
  // Only the last window is read, at most kSeenTailBytes, and seen_bytes then narrows it to the
  // last line. If the file shrinks in between, the read falls short and nothing is recorded.
  auto end = read_range(fd, size - window, window);
  if (!end) return std::nullopt;
  return seen_bytes(*end, scope);
}

bool still_as_seen(const std::string& recorded, int fd, const CancelToken& stop) {
  // A record of nothing there matches only when there is still no open file; the next line covers
  // the reverse, a file that has since gone.
  if (recorded == kSeenMissing) return fd < 0;
  if (fd < 0) return false;
  if (recorded.starts_with("file ")) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && seen_identity(st) == recorded;
  }
  char kind[8] = {};
  std::uint64_t n = 0;
  char digest[2 * crypto_generichash_BYTES + 1] = {};
  // The widths keep sscanf within its buffers: 7 characters plus the terminator for the word, 64
  // for the hex of a 32-byte digest. A record that does not yield all three fields counts as
  // changed.
  if (std::sscanf(recorded.c_str(), "%7s %" SCNu64 " %64s", kind, &n, digest) != 3) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const auto now = static_cast<std::uint64_t>(st.st_size);
  if (std::string_view(kind) == "whole") {
    // The size is compared first, so a file of another length is refused without being hashed.
    return now == n && digest_of_file(fd, n, stop) == std::string(digest);
  }
  // An append needs only the end it was shown: the same last line, wherever it now starts.
  if (now < n) return false;
  // A record shorter than the window began at a line start, so when the file is now longer, the
  // byte before it must be a line feed. With n = 20 and a size of 500, 21 bytes are read from
  // offset 479; the first must be a line feed and the other 20 are hashed. Without this, "xxfoo"
  // would match a last line recorded as "foo". At the full window the start may lie mid-line, so
  // nothing is asked of the byte before.
  const bool whole_line = n < kSeenTailBytes && now > n;
  auto end = read_range(fd, now - n - (whole_line ? 1 : 0), n + (whole_line ? 1 : 0));
  if (!end) return false;
  if (whole_line && end->front() != '\n') return false;
  return digest_of(std::string_view(*end).substr(whole_line ? 1 : 0)) == std::string(digest);
}

std::string changed_since_approval_text(std::string_view shown, std::string_view verb) {
  return fmt::format(
      "{} changed since it was approved (it no longer holds what the approval showed); not {}",
      shown, verb);
}

std::string not_regular_text(std::string_view shown, mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISDIR(mode)  ? "a folder"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : nullptr;
  // Reached for a regular file's mode or a kind not listed above.
  if (kind == nullptr) return fmt::format("`{}` is not a regular file", shown);
  return fmt::format("`{}` is {}, not a regular file", shown, kind);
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
  // `opened` owns the descriptor and outlives the call; read_open_text only borrows it.
  return read_open_text(opened->fd.get(), opened->st, limit, stop);
}

CurrentText read_open_text(int fd, const struct stat& st, std::size_t limit,
                           const CancelToken& stop) {
  CurrentText out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refused on the metadata alone, before a buffer is allocated. A file of exactly `limit` bytes
  // is still read.
  if (size > limit) {
    out.state = CurrentText::State::too_large;
    out.size = size;
    return out;
  }
  // A file's size can be wrong (procfs files show 0) or grow meanwhile: read one byte past the
  // limit at most. One byte past the size leaves room for the read that finds the end, so a file
  // as large as it says is read without growing the buffer.
  out.bytes.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(size + 1, 65536)));
  std::size_t have = 0;
  while (true) {
    if (have == out.bytes.size()) {
      // Holding limit + 1 bytes proves the file is too large. Otherwise the buffer grows here, so
      // the read below never asks for zero bytes, whose result of 0 would look like the end of the
      // file.
      if (have > limit) break;
      out.bytes.resize(std::min(limit + 1, have * 2));
    }
    const ssize_t n = read_some(fd, out.bytes.data() + have, out.bytes.size() - have, stop);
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
  // Cuts off the zero-filled rest of the buffer, which would otherwise count as content: a 10-byte
  // file is read into 65536 bytes.
  out.bytes.resize(have);
  if (platform::text::is_valid_utf8(out.bytes)) {
    out.state = CurrentText::State::text;
  } else {
    out.state = CurrentText::State::not_utf8;
    out.error = "stream did not contain valid UTF-8";
  }
  return out;
}

}  // namespace zz::tools
