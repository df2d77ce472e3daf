#include "platform/runtime/clock.hpp"

namespace zz::platform::runtime {

UtcTime SystemClock::utc_now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

MonoTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

ManualClock::ManualClock(UtcTime utc_start, MonoTime mono_start)
    : utc_(utc_start), mono_(mono_start) {}

UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_;
}

MonoTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  // Both clocks move by the same amount under one lock, so the offset between them changes only
  // through set_utc.
  utc_ += d;
  mono_ += d;
}

void ManualClock::set_utc(UtcTime t) {
  std::lock_guard lock(mutex_);
  utc_ = t;
}

bool RealSleeper::sleep_for(std::chrono::nanoseconds duration, const CancelToken& token) {
  return token.wait_for(duration);
}

TestSleeper::TestSleeper(Mode mode, ManualClock* clock) : mode_(mode), clock_(clock) {}

TestSleeper::~TestSleeper() {
  std::unique_lock lock(mutex_);
  for (Pause& p : blocked_) p.released = true;
  cv_.notify_all();
  // Waits on active_ rather than blocked_, because a call removes its pause before it takes mutex_
  // for the last time.
  cv_.wait(lock, [&] { return active_ == 0; });
}

bool TestSleeper::sleep_for(std::chrono::nanoseconds duration, const CancelToken& token) {
  ManualClock* clock;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(duration);
    cv_.notify_all();
    // Copied while locked: once active_ drops below, the sleeper may be destroyed, so the final
    // advance must not read clock_.
    clock = clock_;
    if (mode_ == Mode::Immediate) {
      if (token.is_cancelled()) return true;
      if (clock) clock->advance(duration);
      return false;
    }
    ++active_;
  }
  bool cancelled;
  {
    // Declared before the lock so that it is destroyed after mutex_ is released.
    detail::CancelWake wake(token, mutex_, cv_);
    std::unique_lock lock(mutex_);
    auto pause = blocked_.insert(blocked_.end(), Pause{duration});
    cv_.notify_all();
    const WaitOutcome outcome =
        detail::wait_locked(lock, cv_, kNoDeadline, token, [&] { return pause->released; });
    cancelled = outcome != WaitOutcome::Ready;
    blocked_.erase(pause);
  }
  {
    // Last touch of *this: the destructor waits for active_ to reach 0, and the cancel wake
    // above (which may lock mutex_) is gone by now.
    std::lock_guard lock(mutex_);
    --active_;
    cv_.notify_all();
  }
  // Runs on the paused thread, so release_one can return before the clock has moved.
  if (!cancelled && clock) clock->advance(duration);
  return cancelled;
}

void TestSleeper::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  // Pauses already blocked stay blocked; only later calls see the new mode.
  mode_ = mode;
}

std::vector<std::chrono::nanoseconds> TestSleeper::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestSleeper::sleeping() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // A released pause stays listed until its thread wakes, so with two listed and one released the
  // count is 1.
  for (const Pause& p : blocked_) n += p.released ? 0 : 1;
  return n;
}

bool TestSleeper::wait_for_requests(std::size_t count, Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return requests_.size() >= count; });
}

bool TestSleeper::wait_for_sleeping(std::size_t count, Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] {
    std::size_t n = 0;
    for (const Pause& p : blocked_) n += p.released ? 0 : 1;
    return n >= count;
  });
}

bool TestSleeper::release_one() {
  std::lock_guard lock(mutex_);
  for (Pause& p : blocked_) {
    if (!p.released) {
      p.released = true;
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

std::size_t TestSleeper::release_all() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (Pause& p : blocked_) {
    if (!p.released) {
      p.released = true;
      ++n;
    }
  }
  cv_.notify_all();
  return n;
}

}  // namespace zz::platform::runtime
