// Paths as components, and opening, creating and resolving them one component at a time from a
// folder descriptor, so that a symbolic link swapped into the path between a check and the use
// cannot move the use elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::os {

// Kernel path lookups stop at PATH_MAX bytes: a longer path is entered in pieces of at most this
// many bytes, each one lookup.
inline constexpr std::size_t kLookupPieceBytes = 2048;

// As many symbolic links as the kernel's own lookup follows for one path.
inline constexpr int kMaxLinks = 40;

// The components of a path text, as views into it: empty components (repeated, leading or
// trailing separators) and "." are dropped; ".." stays. Every path the program splits goes
// through here.
std::vector<std::string_view> path_components(std::string_view path);

// True when `path` equals `root` or lies below it, compared component by component (an absolute
// path never lies below a relative root, nor the other way round).
bool path_starts_with(std::string_view path, std::string_view root);

// `base` and `name` with one "/" between them.
std::string join_path(std::string base, std::string_view name);

// What one component of a folder is, entered without following a link.
enum class EntryKind { folder, link, other };
struct Entered {
  Fd fd;  // a path descriptor of the folder, the link itself, or the other file
  EntryKind kind = EntryKind::other;
};
// Enters `name` (one component) of the folder `dir`: one system call for a folder or for
// nothing there, three for anything else (the open as a folder that fails, the open of the
// entry itself, and a look at what it is). The error is an errno value (ENOENT for nothing
// there).
Result<Entered, int> enter(int dir, const std::string& name);

// How open_beneath gets there: the kernel's own resolver (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) where it has one, or a walk of O_NOFOLLOW opens, one per component.
enum class Lookup { automatic, per_component };

// Opens `rel` (relative; "" names `dir` itself; no ".." component) beneath the folder `dir`.
// A symbolic link in any component, the last one included, fails the open with ELOOP, so the
// file opened is the one the path names with no link followed. The error is an errno value.
Result<Fd, int> open_beneath(int dir, std::string_view rel, int flags, mode_t mode = 0,
                             Lookup lookup = Lookup::automatic);

// Where creating folders stopped: the folder being created or entered, and the errno value.
// An existing component that is no folder gives EEXIST when it is the last and ENOTDIR before,
// as mkdir would report for the whole path.
struct FolderError {
  std::filesystem::path folder;
  int err = 0;
};

enum class Links { follow, refuse };

// Walks from `dir` along `rel`, creating each missing folder with `mode` (less the umask), and
// returns the last folder, opened for reading where allowed (else as a path descriptor). With
// Links::refuse a symbolic link on the way fails with ELOOP. `shown_base` prefixes the folder
// named in an error.
Result<Fd, FolderError> make_folders_at(int dir, std::string_view rel, mode_t mode, Links links,
                                        const std::filesystem::path& shown_base = {});

// mkdir -p: `path` (absolute, or relative to the current folder) and every missing ancestor,
// with `mode` less the umask; an existing folder is fine, links are followed.
Result<void, FolderError> make_folders(const std::filesystem::path& path, mode_t mode);

// An absolute path with its symbolic links resolved as far as it exists.
struct ResolvedLinks {
  std::string path;      // the longest existing prefix in canonical form, then the rest as given
  bool stopped = false;  // the stop ended the walk early: the rest stayed as written
  // The first symbolic link met that leads round in a loop (or through more than kMaxLinks
  // links), as it was reached; such a link stays in `path` as its own name.
  std::optional<std::string> link_loop;
};

// Resolves `absolute` (absolute, already free of "." and "..") link by link, walking once from
// the file-system root so that the cost grows with the path's length only. A link counts only
// when its whole target exists; otherwise its own name stays and the rest follows as written.
// A long walk looks at `stop` as it goes (a short one finishes regardless).
ResolvedLinks resolve_links(std::string_view absolute, const runtime::CancelToken& stop);

// A path as a descriptor of the folder it lies under and the rest of the path below it: the
// first of `roots` (absolute, canonical) that holds it, or the file-system root. The path holds
// no symbolic link, so every open below `base` refuses one: a link that appears later is a
// change, never followed. A path longer than one system call takes is entered piece by piece
// (still without a link), so `rel` stays short; with `missing_ok` a piece that does not exist
// ends that early, leaving the rest in `rel` for a caller that creates it. A relative path is
// taken under the current folder.
struct Anchored {
  Fd base;
  std::string rel;  // "" names base itself
};
Result<Anchored, int> anchor_beneath(const std::vector<std::filesystem::path>& roots,
                                     const std::filesystem::path& path, bool missing_ok = false);

}  // namespace zz::platform::os
