// Writing a file so that a write that cannot complete leaves it as it was: a new file is written
// aside and linked into place only once complete (never over anything that appeared meanwhile),
// an existing one is replaced through a temporary file renamed over it, or, where a rename would
// split it from its other names, lose its owner, or cannot replace it at all (a file mounted
// over its name, a folder whose entries may only be added), changed in place only after the
// room for the new text is reserved, with the old bytes put back on a failure; an append that
// fails is cut back to the old end.
//
// The new content stays unnamed while it is written. Only right before the rename is it given a
// name, temporary_name_for(the target's name), and a write killed in that instant leaves a
// complete copy under that one name, which the next write of the same file removes: no folder
// is ever listed. Where the file system has no unnamed files, the copy is written under that
// name, locked so that no other write takes it for a leftover.
//
// A replace holds an exclusive lock (flock) on the old file from its last check to its rename,
// so two writes of one file, in threads or processes, never both pass the check before either
// lands: the second one then finds the file changed and is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::platform::os {

inline constexpr std::string_view kTempPrefix = ".zz-write-";

// Makes a write past the file-size limit fail with EFBIG instead of ending the program with
// SIGXFSZ. Process-wide; done once. Child processes started with their signals reset get the
// default back.
void ignore_file_size_signal();

// The process's file-size limit (RLIMIT_FSIZE) in bytes; nothing when there is none.
std::optional<std::uint64_t> file_size_limit();

// The name a write of the file `name` gives its new content right before the rename (kTempPrefix
// and 32 hexadecimal digits from the name's bytes).
std::string temporary_name_for(std::string_view name);

// What tells one state of a file from another without reading it: the file (device and inode),
// its size, and its change and modification times. The change time is set by the kernel on
// every change of content or metadata and cannot be set back by a program, so an equal identity
// means an unchanged file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

// Why a write did not happen or did not complete. In every case but `not_restored` the file is
// as it was before (a new file: nothing under its name).
struct WriteFailure {
  enum class Kind {
    system,              // `err` says why
    exists,              // create: something stands under the name
    size_limit,          // the new size passes file_size_limit(); `size` and `limit` say how far
    changed,             // the file is no longer the one that was checked (`still_same` said no, or
                         // another file stands under the name now)
    locked,              // another write held the file locked for longer than a write waits
    in_place_too_large,  // only a change in place would keep the file whole, and the old text
                         // was not given to put back on a failure
    cannot_reserve,      // only a change in place would do, and the file system cannot reserve room
    not_restored,        // a change in place failed (`err`) and the old bytes could not be put back
  };
  Kind kind = Kind::system;
  int err = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  // Why only a change in place would do (for in_place_too_large and cannot_reserve).
  enum class InPlaceReason {
    none,
    hard_links,
    owner,
    attributes,
    no_temporary,
    mount_point,  // a file mounted over its name: a rename cannot replace it
    fixed_folder  // its folder lets entries be added only: a rename cannot replace it
  } reason = InPlaceReason::none;
};
using WriteResult = Result<void, WriteFailure>;

// Writes `content` as a new file `name` in the folder `dir` with `mode` less the umask. Nothing
// appears under the name until the file is complete and flushed; EEXIST-like: when anything
// stands under the name (a dangling link included) the result is Kind::exists.
WriteResult create_file(int dir, const std::string& name, std::string_view content,
                        mode_t mode = 0666);

// What replace_file works on: the existing regular file `name` of `dir`, opened as `old` (for
// writing where `writable`; a running program can only be opened for reading, and is then only
// replaced by a rename), and its text when the caller holds it (needed to change it in place).
struct ReplaceTarget {
  int dir = -1;
  std::string name;
  int old = -1;
  bool writable = true;
  std::optional<std::string_view> old_bytes;
  // Asked with the file locked, first and again right before it changes: false when it is no
  // longer what the caller checked. Called more than once, so it should be cheap (see
  // FileIdentity).
  std::function<bool(int old_fd)> still_same;
};

// Replaces the file's whole content with `content`, keeping its permissions, owner, group,
// extended attributes and ACLs (exactly: none that its folder would give a new file), and every
// other name it has. Reads nothing of the old file; its cost does not grow with the folder.
WriteResult replace_file(const ReplaceTarget& t, std::string_view content);

// Puts `content` under `name` in `dir` as a private file of the program's own (a key file): a
// new file with exactly `mode` whatever the umask, renamed over whatever stands there. Unlike
// replace_file it keeps nothing of an old file (its mode, owner or other names are no reason to
// write in place: a key file is only ever whole). Whatever is left under temporary_name_for(name),
// a link included, is taken for a killed write's and removed, never written through. The file
// and then the folder are flushed before it returns.
WriteResult put_private_file(int dir, const std::string& name, std::string_view content,
                             mode_t mode = 0600);

// Appends `content` to the file open as `fd` (with O_APPEND); on a failure the file is cut back
// to the size it had.
WriteResult append_file(int fd, std::string_view content);

}  // namespace zz::platform::os
