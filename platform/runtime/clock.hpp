// Injectable time: Clock (wall-clock UTC and monotonic now) and Sleeper (a cancellable pause), each
// with a real implementation and a test double, so cooldowns, retries and refresh intervals are
// tested without real waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <vector>

#include "platform/runtime/cancel_token.hpp"

namespace zz::platform::runtime {

// UTC instant with nanoseconds (the same type as zz::platform::text::SysTime).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Monotonic instant, for intervals and cooldowns; never jumps.
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime utc_now() const = 0;
  virtual MonoTime monotonic_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime utc_now() const override;
  MonoTime monotonic_now() const override;
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z; an arbitrary monotonic start far enough from zero that code may
  // subtract cooldowns from it.
  static constexpr UtcTime kDefaultUtcStart{std::chrono::seconds(1767225600)};
  static constexpr MonoTime kDefaultMonoStart{std::chrono::hours(1000)};

  explicit ManualClock(UtcTime utc_start = kDefaultUtcStart,
                       MonoTime mono_start = kDefaultMonoStart);

  UtcTime utc_now() const override;
  MonoTime monotonic_now() const override;

  // Moves both clocks forward by d.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock only (a wall-clock jump); the monotonic clock stays.
  void set_utc(UtcTime t);

 private:
  mutable std::mutex mutex_;
  UtcTime utc_;
  MonoTime mono_;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Pauses for duration or until token is cancelled. Returns true when cancelled (the pause was
  // cut short or the token already was), false when the whole duration passed.
  virtual bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& token) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& token) override;
};

// Records every requested pause. Immediate: each pause returns at once (cancelled only when the
// token already is). OnDemand: each pause blocks until the test releases it or its token is
// cancelled. With a ManualClock, a pause that runs its course advances the clock by its duration.
// Destroying the sleeper releases every blocked pause and waits for them to leave. Thread-safe.
class TestSleeper final : public Sleeper {
 public:
  enum class Mode { Immediate, OnDemand };

  explicit TestSleeper(Mode mode = Mode::Immediate, ManualClock* clock = nullptr);
  ~TestSleeper() override;
  TestSleeper(const TestSleeper&) = delete;
  TestSleeper& operator=(const TestSleeper&) = delete;

  bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& token) override;

  void set_mode(Mode mode);
  // Every requested duration, in request order.
  std::vector<std::chrono::nanoseconds> requests() const;
  // Pauses blocked right now (OnDemand).
  std::size_t sleeping() const;
  // Guarded waits for the code under test: true once at least count pauses were requested /
  // are blocked, false when the deadline passed first.
  bool wait_for_requests(std::size_t count, Deadline deadline) const;
  bool wait_for_sleeping(std::size_t count, Deadline deadline) const;
  // Ends the oldest blocked pause as if its time had passed; false when none is blocked.
  bool release_one();
  // Ends every blocked pause; returns how many.
  std::size_t release_all();

 private:
  struct Pause {
    std::chrono::nanoseconds duration;
    bool released = false;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Mode mode_;
  ManualClock* clock_;
  std::vector<std::chrono::nanoseconds> requests_;
  std::list<Pause> blocked_;  // oldest first; entries are owned by their sleep_for call
  std::size_t active_ = 0;    // OnDemand calls inside sleep_for
};

}  // namespace zz::platform::runtime
