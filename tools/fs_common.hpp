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
#include "platform/os/files.hpp"
#include "platform/os/paths.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {

using platform::os::Fd;
using platform::os::os_error_text;
using platform::runtime::CancelToken;

using platform::os::Anchored;
using platform::os::FolderEntry;
using platform::os::list_folder;
using platform::os::open_regular_beneath;
using platform::os::OpenedFile;
using platform::os::OpenError;
using platform::os::OpenFailure;
using platform::os::read_some;
using platform::os::write_all;

// The largest current text the writing tools read: their preflights show a diff of a file up to
// this size and a summary for a larger one, and fs_edit changes files up to this size only. It
// bounds what a preflight reads, holds and diffs, whatever the file's size.
inline constexpr std::size_t kMaxCurrentTextBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kMaxCurrentTextShown = "4 MiB";

// The "path" argument: "missing `path`" when absent or not a string; a text holding a NUL is
// refused, since the system would only see the part before it.
Result<std::string, std::string> path_argument(const nlohmann::json& args);

// The named member when it is a string; otherwise nothing.
const std::string* string_argument(const nlohmann::json& args, std::string_view name);

// True when the arguments are an object with that member (any value).
bool has_argument(const nlohmann::json& args, std::string_view name);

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

// The one text every file tool gives for a path through a symbolic link that leads round in a
// loop (a -> b -> a), or through more links than a lookup follows.
std::string link_loop_text(const std::filesystem::path& link);

// What a writing tool records of its target at the preflight and checks at the execute (kept in
// ToolPreflight::seen_state): nothing there, or the size and a hash of the content. For an
// append only the end counts: the hash covers the last line (at most kSeenTailBytes of it), and
// what comes before it may have changed. A file too large to diff is never read whole for it:
// its identity stands for its content (device, inode, size, modification and change times; the
// kernel sets the change time on every write, and no program can set it back).
inline constexpr std::size_t kSeenTailBytes = 4096;
enum class SeenScope { whole, tail };
std::string seen_missing();
std::string seen_bytes(std::string_view bytes, SeenScope scope);
// Records the open file `fd` without reading it whole: its identity, or for the tail scope the
// hash of its end; nothing when it cannot be read.
std::optional<std::string> seen_file(int fd, SeenScope scope, const CancelToken& stop);
// The identity record of a file with status `st`.
std::string seen_identity(const struct stat& st);
// True when the open file `fd` (or nothing, for fd < 0) is what `recorded` describes.
bool still_as_seen(const std::string& recorded, int fd, const CancelToken& stop);
// "{shown} changed since it was approved ...; not {verb}".
std::string changed_since_approval_text(std::string_view shown, std::string_view verb);

// "`{shown}` is a FIFO, not a regular file", and likewise for a socket, a device or a folder.
std::string not_regular_text(std::string_view shown, mode_t mode);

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
// The same for a regular file already open as `fd` (at its start), `st` its status.
CurrentText read_open_text(int fd, const struct stat& st, std::size_t limit,
                           const CancelToken& stop);

}  // namespace zz::tools
