#include "computer-use/pixel_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace zz::computer_use {

namespace {

// A screenshot needs at most three at once: the capture, the resized image and the crop.
constexpr std::size_t kKept = 3;

// A 1080p screenshot's resize and JPEG take some 12 ms of one core, and memory bandwidth per core
// is what they wait on: spread over six cores they fit the screenshot's budget. Two cores stay
// with the desktop whose screen it is.
constexpr std::size_t kMaxWorkers = 6;
constexpr std::size_t kCoresLeft = 2;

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

std::size_t pixel_workers() {
  static const std::size_t workers = [] {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > kCoresLeft ? cores - kCoresLeft : 1, 1, kMaxWorkers);
  }();
  return workers;
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  // Parts are handed out one at a time, so a thread with cheap parts takes more of them.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < parts; i = next++) part(i);
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min(parts, pixel_workers());
  threads.reserve(wanted);
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are (the caller at least) do every part
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

}  // namespace zz::computer_use
