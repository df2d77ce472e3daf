#include "platform/desktop/pixel_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zz::platform::desktop {

namespace {

// A screenshot needs at most three at once: the capture, the resized image and the crop.
constexpr std::size_t kKept = 3;

// A 1080p screenshot's resize and JPEG take some 12 ms of one core, and memory bandwidth per core
// is what they wait on: spread over six cores they fit the screenshot's budget. Two cores stay
// with the desktop whose screen it is.
constexpr std::size_t kMaxWorkers = 6;
constexpr std::size_t kCoresLeft = 2;

// How long a kept thread polls for the next round before it sleeps: long enough for a round that
// follows at once (the next part of the same screenshot, the next of a quick series), short
// enough that a thread does not poll long after the last screenshot of a while. Waking it at the
// start of a capture hides behind the server's copy of the first rows anyway.
constexpr std::chrono::microseconds kIdlePolling{500};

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
// A round is handed over through atomics, so a thread still polling after its last round (see
// spin_until) joins the next one without a wake-up; only a thread that went to sleep costs one.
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
    while (threads_.size() < helpers) {
      try {
        // A new thread counts from the rounds before this one, so it may join this one.
        threads_.emplace_back([this, seen = round_.load()] { loop(seen); });
      } catch (const std::system_error&) {
        break;  // the threads there are (the caller at least) do the work
      }
    }
    const std::size_t wanted = std::min(helpers, threads_.size());
    job_ = &work;
    running_.store(wanted);
    open_.store(wanted);
    round_.fetch_add(1);
    if (sleepers_.load() > 0) {
      // Taken and let go so that a thread between its last look and its wait is waiting.
      { std::lock_guard lock(mutex_); }
      wake_.notify_all();
    }
    lead();
    // The work hands itself out: a thread not yet come would find none left, so it need not
    // come at all.
    running_.fetch_sub(open_.exchange(0));
    if (!spin_until([&] { return running_.load() == 0; })) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return running_.load() == 0; });
    }
    job_ = nullptr;
    return true;
  }

  // Ends the kept threads (after the work in hand); the next run starts them again.
  void stop() {
    std::lock_guard use(in_use_);
    stopping_.store(true);
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stopping_.store(false);
  }

 private:
  // A place in the current round, when it has one left.
  bool claim() {
    std::size_t open = open_.load();
    while (open > 0 && !open_.compare_exchange_weak(open, open - 1)) {
    }
    return open > 0;
  }

  // `seen`: the last round this thread looked at.
  void loop(std::uint64_t seen) {
    for (;;) {
      const auto news = [&] { return stopping_.load() || round_.load() != seen; };
      if (!spin_until(news, kIdlePolling)) {
        sleepers_.fetch_add(1);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, news);
        sleepers_.fetch_sub(1);
      }
      if (stopping_.load()) return;
      seen = round_.load();
      if (!claim()) continue;  // the round was full or over before this thread came
      (*job_)();
      if (running_.fetch_sub(1) == 1) {
        { std::lock_guard lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  std::mutex in_use_;  // held by the caller whose work the threads run
  std::mutex mutex_;   // for the sleeps below; the state is in the atomics
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void()>* job_ = nullptr;  // set before the round is published
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::size_t> open_{0};     // places left in this round
  std::atomic<std::size_t> running_{0};  // places of this round not yet done
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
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

bool spin_until(const std::function<bool()>& done, std::chrono::microseconds budget) {
  // A few microseconds at the core's own pace, then yielding: a wait that is not over by then
  // may well last, and another thread may want the core.
  constexpr int kPausedPolls = 256;
  for (int i = 0; i < kPausedPolls; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  const auto until = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::yield();
  }
  return true;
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

}  // namespace zz::platform::desktop
