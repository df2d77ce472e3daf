/*
 * Works on descriptors with raw system calls and hands failures back as errno values, either in a
 * Result or through errno itself. Opening a file goes through open_beneath twice, first to look
 * and then to open, and compares the two. The descriptor that comes out is non-blocking, which is
 * what read_some relies on: it turns EAGAIN into a wait that a cancel can end.
 */
#include "platform/os/files.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/os/paths.hpp"

namespace zz::platform::os {

using runtime::CancelToken;

Result<std::vector<FolderEntry>, int> list_folder(int dir_fd) {
  // The read position stays with the descriptor, so without the rewind a second listing would
  // begin where the first ended and find nothing.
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
      // Advanced before any `continue` below, so a skipped entry cannot be read again forever.
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      entries.push_back({std::string(name), type});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<Fd, int> open_subfolder(int dir_fd, const std::string& name) {
  Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return zz::err(errno);
  return sub;
}

Result<OpenedFile, OpenError> open_regular_beneath(int dir, std::string_view rel, int flags) {
  OpenError e{OpenFailure::system, 0, {}};
  auto probe = open_beneath(dir, rel, O_PATH);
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
  // O_NONBLOCK also covers a pipe swapped in after the look, whose open could otherwise hang; the
  // check below then rejects it.
  auto fd = open_beneath(dir, rel, flags | O_NOCTTY | O_NONBLOCK);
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

namespace {

// Waits until `fd` has something to read or `stop` is cancelled; false on the stop.
bool wait_readable(int fd, const CancelToken& stop) {
  // Cancelling writes to this eventfd, which ends a poll that has no timeout. Without one, a 20 ms
  // pause stands in and the caller simply reads again.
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
  // Set once a wait has ended without a stop. The first EAGAIN goes straight to poll; a further
  // one after poll reported the file ready pauses 20 ms, so the loop does not spin.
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
    // A write may take only part: of 10 bytes with 4 taken, the next round offers the remaining 6.
    // Bytes written before a failure stay in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_at(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // Keeps step with the data: 4 bytes taken at offset 100 put the next write at 104.
    offset += n;
  }
  return true;
}

std::optional<std::string> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long path without saying so, so a completely filled buffer counts as failure;
  // the longest path returned is 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace zz::platform::os
