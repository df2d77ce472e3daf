// Writing a file so that a write that cannot complete leaves it as it was: a new file is written
// aside and linked into place only once complete (never over anything that appeared meanwhile),
// an existing one is replaced through a temporary file renamed over it, or, where a rename would
// split it from its other names or lose its owner, changed in place only after the room for the
// new text is reserved, with the old bytes put back on a failure; an append that fails is cut
// back to the old end.
//
// Temporary files are named kTempPrefix and 32 hexadecimal digits and are locked while they are
// written; ones a killed program left behind (unlocked) are removed when the next write in the
// same folder starts.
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

// Removes the temporary files of ours that a killed write left in the folder `dir` (a descriptor
// open for reading): regular files named as ours, of our user, with one link, that no live
// write holds locked. Failures only leave a file where it is.
void remove_leftover_temporaries(int dir);

// Why a write did not happen or did not complete. In every case but `not_restored` the file is
// as it was before (a new file: nothing under its name).
struct WriteFailure {
  enum class Kind {
    system,              // `err` says why
    exists,              // create: something stands under the name
    size_limit,          // the new size passes file_size_limit(); `size` and `limit` say how far
    changed,             // the file is no longer the one that was checked (`still_same` said no, or
                         // another file stands under the name now)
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
    no_temporary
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
  // Asked right before the file changes: false when it is no longer what the caller checked.
  std::function<bool(int old_fd)> still_same;
};

// Replaces the file's whole content with `content`, keeping its permissions, owner, group,
// extended attributes and ACLs, and every other name it has.
WriteResult replace_file(const ReplaceTarget& t, std::string_view content);

// Appends `content` to the file open as `fd` (with O_APPEND); on a failure the file is cut back
// to the size it had.
WriteResult append_file(int fd, std::string_view content);

}  // namespace zz::platform::os
