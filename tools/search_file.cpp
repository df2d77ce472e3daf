#include "tools/search_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/paths.hpp"
#include "platform/text/utf8.hpp"
#include "tools/search_text.hpp"

namespace zz::tools::search {
namespace {

namespace text = zz::platform::text;
namespace os = zz::platform::os;

}  // namespace

std::optional<std::string_view> ReadBuffer::read(int fd, std::uint64_t size_hint) {
  // Room for the known size plus one byte, to see a file that grew past it.
  reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, kCapacity)));
  std::size_t have = 0;
  // Most large files in a system's folders are binary (images, fonts, compressed pages), and a
  // zero among the first bytes says so: copying the rest of them cost more than the search.
  // A smaller file is read whole, in one call.
  std::size_t probe_end = size_hint > kProbeFirstAbove ? FsSearchTool::kNulProbe : 0;
  for (;;) {
    if (have == size_) {
      if (size_ >= kCapacity) break;
      reserve(std::min(size_ * 2, kCapacity), have);
    }
    const std::size_t want = probe_end > have ? probe_end - have : size_ - have;
    // By offset: a read of the file position would take its lock, which the threads of a
    // search then contend for.
    const ssize_t n = ::pread(fd, buf_.get() + have, want, static_cast<off_t>(have));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
    if (probe_end != 0 && have >= probe_end) {
      if (std::memchr(buf_.get(), '\0', probe_end) != nullptr) return std::nullopt;
      probe_end = 0;
    }
    // A regular file that gave exactly its size is at its end (no extra call for the zero).
    if (have == size_hint) break;
  }
  if (have > FsSearchTool::kFileSizeLimit) return std::nullopt;
  return std::string_view(buf_.get(), have);
}

void ReadBuffer::reserve(std::size_t n, std::size_t keep) {
  if (n <= size_) return;
  std::unique_ptr<char[]> bigger(new char[n]);  // left uninitialised: it is read into
  if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
  buf_ = std::move(bigger);
  size_ = n;
}

bool too_many_open_files(int err) { return err == EMFILE || err == ENFILE; }

FileLines search_file(const Matcher& m, const SearchConfinement& confinement, const FileGroup& g,
                      const Entry& e, ReadBuffer& buffer) {
  FileLines out;
  auto failed_open = [&] {
    if (too_many_open_files(errno)) out.omission = Omission::file_too_many_open;
    return std::move(out);
  };
  Fd fd;
  if (e.type == DT_LNK) {
    // Only a link to a regular file is opened; where it leads is checked on the open file.
    struct stat st {};
    if (::fstatat(g.dir->get(), e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return out;
    if (static_cast<std::uint64_t>(st.st_size) > FsSearchTool::kFileSizeLimit) return out;
    fd = Fd(::openat(g.dir->get(), e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failed_open();
    const auto real = os::real_path_of(fd.get());
    if (!real || !confinement.allows(*real)) return out;
  } else {
    if (g.check_real && !confinement.allows(os::join_path(g.dir_real, e.name))) {
      return out;
    }
    fd = Fd(::openat(g.dir->get(), e.name.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failed_open();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (static_cast<std::uint64_t>(st.st_size) > FsSearchTool::kFileSizeLimit) return out;
  ReportedName shown(g.folder.get(), e.name);
  if (st.st_nlink > 1) {
    out.omission = Omission::file_hard_links;
    out.name = shown.get();
    return out;
  }
  const auto bytes = buffer.read(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return out;
  if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), FsSearchTool::kNulProbe))) {
    return out;
  }
  // No line can match without a literal, and decoding adds none: most files end here.
  if (m.literals_rule_out && !holds_a_literal(m, *bytes)) return out;
  if (text::is_valid_utf8(*bytes)) {
    search_text(m, out, shown, *bytes);
  } else {
    search_text(m, out, shown, text::lossy_utf8(*bytes));
  }
  return out;
}

}  // namespace zz::tools::search
