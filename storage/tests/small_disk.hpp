// The disk of with_small_disk.sh: a tmpfs of the test's own, which a test fills to the last byte
// to make the store's writes meet a full disk, and frees again by removing the filler.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zz::storage::testing {

// Why there is no small disk (the machine lets no mount namespace be made), or empty: a case that
// needs one is skipped with this reason rather than failed.
inline std::string small_disk_missing() {
  if (getenv("ZZ_SMALL_DISK") != nullptr) return {};
  const char* why = getenv("ZZ_SMALL_DISK_MISSING");
  return why != nullptr ? why : "run under storage/tests/with_small_disk.sh";
}

inline std::filesystem::path small_disk() {
  const char* dir = getenv("ZZ_SMALL_DISK");
  if (dir == nullptr) throw std::runtime_error("run under storage/tests/with_small_disk.sh");
  return dir;
}

// Writes a filler file until the disk has no byte left; returns the filler's path.
inline std::filesystem::path fill_disk(const std::filesystem::path& disk) {
  const std::filesystem::path filler = disk / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler");
  std::vector<char> block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
  return filler;
}

}  // namespace zz::storage::testing
