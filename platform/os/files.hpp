// Files and folders through descriptors: listing a folder, opening a regular file beneath a
// folder without following a link or blocking, reading with a stop, writing everything, and
// where an open file really lies.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::os {

// One entry of a folder: its name's bytes and its type (a DT_ value).
struct FolderEntry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder but "." and "..", sorted by name bytes, read from its start
// straight from the descriptor (no second one is opened). The type is the one the listing
// reports or, on a file system that reports none, the entry's own, read without following a
// link; an entry gone before it could be read is left out. The error is an errno value.
Result<std::vector<FolderEntry>, int> list_folder(int dir_fd);

// The descent step of a walk: opens the folder `name` of the open folder `dir_fd` for listing.
// A link is never followed, so an entry swapped for a link since it was listed fails with ELOOP
// (ENOTDIR for something else, ENOENT once gone). The error is an errno value.
Result<Fd, int> open_subfolder(int dir_fd, const std::string& name);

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
  int err = 0;        // errno for kind system (ESTALE: another file was found on opening)
  struct stat st {};  // for not_regular: what is there
};
Result<OpenedFile, OpenError> open_regular_beneath(int dir, std::string_view rel,
                                                   int flags = O_RDONLY);

// Reads up to `size` bytes into `buf`, waiting while the file has nothing to give, but only until
// `stop` is cancelled; the count (0 at the end), or -1 with errno set (ECANCELED for the stop).
ssize_t read_some(int fd, char* buf, std::size_t size, const runtime::CancelToken& stop);

// Writes every byte; false with errno on failure.
bool write_all(int fd, std::string_view data);

// Writes every byte at `offset` on; false with errno on failure.
bool write_all_at(int fd, std::string_view data, off_t offset);

// The real path of an open file as the kernel knows it; nothing when it cannot be read.
std::optional<std::string> real_path_of(int fd);

}  // namespace zz::platform::os
