#include "computer-use/pixel_buffers.hpp"

#include <algorithm>
#include <mutex>

namespace zz::computer_use {

namespace {

// A screenshot needs at most three at once: the capture, the resized image and the crop.
constexpr std::size_t kKept = 3;

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::vector<std::uint8_t>>& pool() {
  static std::vector<std::vector<std::uint8_t>> kept;
  return kept;
}

}  // namespace

std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes) {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(pool_mutex());
    auto& kept = pool();
    // The smallest that fits; else the biggest, which grows least.
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      const bool better =
          best == kept.end() ||
          (it->capacity() >= bytes ? best->capacity() < bytes || it->capacity() < best->capacity()
                                   : best->capacity() < bytes && it->capacity() > best->capacity());
      if (better) best = it;
    }
    if (best != kept.end()) {
      out = std::move(*best);
      kept.erase(best);
    }
  }
  // Only growth beyond the buffer's last size is zero-filled; equal sizes cost nothing.
  out.resize(bytes);
  return out;
}

void give_back_pixel_buffer(std::vector<std::uint8_t>&& buffer) {
  if (buffer.capacity() == 0) return;
  std::vector<std::uint8_t> dropped;  // freed outside the lock
  std::lock_guard lock(pool_mutex());
  auto& kept = pool();
  kept.push_back(std::move(buffer));
  if (kept.size() > kKept) {
    auto smallest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    dropped = std::move(*smallest);
    kept.erase(smallest);
  }
}

void release_pixel_buffers() {
  std::vector<std::vector<std::uint8_t>> dropped;
  std::lock_guard lock(pool_mutex());
  dropped.swap(pool());
}

}  // namespace zz::computer_use
