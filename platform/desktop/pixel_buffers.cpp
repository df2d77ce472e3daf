#include "platform/desktop/pixel_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

namespace {

// Threads kept for the parts of pixel work: starting them anew for every screenshot cost a
// fifth of a millisecond. One caller at a time; another one meanwhile starts threads of its own.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  // Runs `work` on up to `helpers` kept threads and `lead` on the caller, and returns when every
  // one has returned; false, having run nothing, when another caller has the pool.
  bool run(std::size_t helpers, const std::function<void()>& work,
           const std::function<void()>& lead) {
    std::unique_lock use(in_use_, std::try_to_lock);
    if (!use) return false;
    {
      std::lock_guard lock(mutex_);
      while (threads_.size() < helpers) {
        try {
          threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
          break;  // the threads there are (the caller at least) do the work
        }
      }
      job_ = &work;
      open_ = std::min(helpers, threads_.size());
      running_ = open_;
      ++round_;
    }
    wake_.notify_all();
    lead();
    std::unique_lock lock(mutex_);
    // The work hands itself out: a thread not yet woken would find none left, so it need not
    // come at all.
    running_ -= open_;
    open_ = 0;
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
    return true;
  }

  // Ends the kept threads (after the work in hand); the next run starts them again.
  void stop() {
    std::lock_guard use(in_use_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  void loop() {
    std::uint64_t joined = 0;  // the last round this thread worked in
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (round_ != joined && open_ > 0); });
      if (stopping_) return;
      joined = round_;
      --open_;
      const std::function<void()>& work = *job_;
      lock.unlock();
      work();
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex in_use_;  // held by the caller whose work the threads run
  std::mutex mutex_;   // guards everything below
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void()>* job_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t open_ = 0;     // threads still wanted for this round
  std::size_t running_ = 0;  // threads of this round not yet done
  bool stopping_ = false;
};

WorkerPool& worker_pool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace

void release_pixel_buffers() {
  worker_pool().stop();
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
  const std::function<void()> work = [&] {
    for (std::size_t i = next++; i < parts; i = next++) part(i);
  };
  run_beside(std::min(parts, pixel_workers()) - (parts > 0 ? 1 : 0), work, work);
}

void run_beside(std::size_t helpers, const std::function<void()>& work,
                const std::function<void()>& lead) {
  if (helpers == 0) {
    lead();
    return;
  }
  if (worker_pool().run(helpers, work, lead)) return;
  // Another screenshot has the kept threads: threads of this one's own.
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  lead();
  for (std::thread& t : threads) t.join();
}

}  // namespace zz::computer_use
