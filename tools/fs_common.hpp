// Pieces the file tools share: argument access, the target a call works on (the folder it was
// resolved under, opened as a descriptor, and the path below it), the check that an execute
// still touches what its preflight described, and reading a file's current text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/preflight.hpp"
#include "platform/os/fd.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {

using platform::os::Fd;
using platform::os::os_error_text;
using platform::runtime::CancelToken;

// The largest current text the writing tools read: their preflights show a diff of a file up to
// this size and a summary for a larger one, and fs_edit changes files up to this size only. It
// bounds what a preflight reads, holds and diffs, whatever the file's size.
// One entry of a folder: its name's bytes and the type its listing reports (a DT_ value,
// DT_UNKNOWN where the file system reports none).
struct FolderEntry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder but "." and "..", sorted by name bytes, read from its start
// straight from the descriptor (no second one is opened). The error is an errno value.
Result<std::vector<FolderEntry>, int> list_folder(int dir_fd);

inline constexpr std::size_t kMaxCurrentTextBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kMaxCurrentTextShown = "4 MiB";

// The "path" argument: "missing `path`" when absent or not a string; a text holding a NUL is
// refused, since the system would only see the part before it.
Result<std::string, std::string> path_argument(const nlohmann::json& args);

// The named member when it is a string; otherwise nothing.
const std::string* string_argument(const nlohmann::json& args, std::string_view name);

// True when the arguments are an object with that member (any value).
bool has_argument(const nlohmann::json& args, std::string_view name);

// A resolved path as a descriptor of the folder it lies under (the workspace root holding it, or
// the file-system root for a path outside every root) and the rest of the path below it. The
// resolved path holds no symbolic link, so every open below `base` refuses one: a link that
// appears later is a change, never followed. A path longer than one system call takes is
// entered piece by piece (still without a link), so `rel` stays short; with `missing_ok` a piece
// that does not exist ends that early, leaving the rest in `rel` for a caller that creates it.
struct Anchored {
  Fd base;
  std::string rel;  // "" names base itself
};
Result<Anchored, int> anchor_path(const std::vector<std::filesystem::path>& roots,
                                  const std::filesystem::path& resolved, bool missing_ok = false);

// The target of a file tool: the path resolved, where a regular file with other hard links counts
// as lying outside the roots, since its other names may lie anywhere.
ResolvedPath resolve_target(const ToolContext& ctx, std::string_view text, const CancelToken& stop);

// True for a regular file that other names share.
bool shared_by_hard_links(const struct stat& st);

// The path the approval showed for a call: the diff's path for a write, else the key.
std::string approved_path_text(const approvals::ToolPreflight& approved);

// Nothing when `now` is the target the approval saw (same path as shown, same inside flag; the
// shown form stands for exactly one byte string, so names that differ never compare alike);
// otherwise the refusal the model reads, ending in "not {verb}".
std::optional<std::string> approval_mismatch(const ResolvedPath& now,
                                             const approvals::ToolPreflight& approved,
                                             std::string_view verb);

// The refusal for a target that changed while it was opened: a symbolic link met on the way
// (ELOOP), or another file found where one was looked at (ESTALE).
std::string changed_while_opening_text(const std::filesystem::path& p, std::string_view verb);
bool is_change_error(int err);

// Opens a regular file below `dir` (`flags`: O_RDONLY, or O_WRONLY with O_APPEND) without
// following any link and without blocking. The kind is checked on a path descriptor first, so a
// pipe or device is never opened; the descriptor keeps O_NONBLOCK, so a read that would block
// returns EAGAIN (see read_some).
struct OpenedFile {
  Fd fd;
  struct stat st {};
};
enum class OpenFailure { system, not_regular };
struct OpenError {
  OpenFailure kind;
  int err = 0;        // errno for kind system
  struct stat st {};  // for not_regular: what is there
};
Result<OpenedFile, OpenError> open_regular_beneath(int dir, std::string_view rel,
                                                   int flags = O_RDONLY);

// "`{shown}` is a FIFO, not a regular file", and likewise for a socket, a device or a folder.
std::string not_regular_text(std::string_view shown, mode_t mode);

// Reads up to `size` bytes into `buf`, waiting while the file has nothing to give, but only until
// `stop` is cancelled; the count (0 at the end), or -1 with errno set (ECANCELED for the stop).
ssize_t read_some(int fd, char* buf, std::size_t size, const CancelToken& stop);

// Writes every byte; false with errno on failure.
bool write_all(int fd, std::string_view data);

// The current text of a file, as the writing tools see it before and while they change it.
struct CurrentText {
  enum class State {
    text,         // read, valid UTF-8: `bytes` holds it
    not_utf8,     // read, but not valid UTF-8: `bytes` holds the raw bytes
    missing,      // nothing there (or a dangling link, or a parent that is not a folder)
    not_regular,  // a folder, device, pipe or socket: not opened for reading
    too_large,    // more than the limit: not read (`size` holds its size)
    unreadable,   // something is there but could not be read (err ECANCELED: the stop came)
  };
  State state = State::missing;
  std::string bytes;
  std::string error;       // the failure text: the system's description, or the UTF-8 complaint
  int err = 0;             // the errno behind a missing or unreadable state
  mode_t mode = 0;         // the kind found, for not_regular
  std::uint64_t size = 0;  // for too_large: the size by the metadata; 0 when it showed less
};
// Reads at most `limit` bytes; a larger file is too_large and is not read whole.
CurrentText read_current_text(int dir, std::string_view rel, std::size_t limit,
                              const CancelToken& stop);

}  // namespace zz::tools
