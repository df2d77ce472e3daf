// fs_search's work on one file: opening it without leaving the allowed folders, reading it into
// a worker's buffer and scanning its text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/os/files.hpp"
#include "tools/search_confinement.hpp"
#include "tools/search_matcher.hpp"
#include "tools/search_places.hpp"

namespace zz::tools::search {

using platform::os::Fd;
using Entry = platform::os::FolderEntry;

// The files of one listed folder, in walk order, with the place of each among the folder's
// items.
struct FileGroup {
  std::vector<std::uint32_t> items;
  std::shared_ptr<const Fd> dir;
  std::shared_ptr<const FolderNode> folder;  // null for the walk's root
  bool check_real = false;  // the folder itself is not allowed: look at each file's own path
  std::string dir_real;     // the folder's real path, only where check_real
  std::vector<Entry> files;
};

// A worker's reading buffer, kept across files so each file costs no allocation and no fresh
// pages.
class ReadBuffer {
 public:
  // The file's bytes, or nothing when it is larger than the limit, cannot be read, or is
  // binary: a large file's first kNulProbe bytes are read and looked at before the rest.
  std::optional<std::string_view> read(int fd, std::uint64_t size_hint);

 private:
  static constexpr std::size_t kCapacity = FsSearchTool::kFileSizeLimit + 1;
  // Files larger than this have their first bytes looked at for a zero before the rest is read.
  static constexpr std::size_t kProbeFirstAbove = 2 * FsSearchTool::kNulProbe;

  // At least `n` bytes, keeping the first `keep`; never shrinks.
  void reserve(std::size_t n, std::size_t keep = 0);

  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

// EMFILE or ENFILE: a place left out for want of descriptors, not for what it is.
bool too_many_open_files(int err);

// Reads and tests one file; nothing when it is larger than the limit, unreadable, binary, or
// (for a link, or in a folder that is not itself allowed) outside the allowed folders. A file
// with several hard links is not read: it comes back as left out.
FileLines search_file(const Matcher& m, const SearchConfinement& confinement, const FileGroup& g,
                      const Entry& e, ReadBuffer& buffer);

}  // namespace zz::tools::search
