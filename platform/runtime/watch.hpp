// Watch<T>: a shared value with a version. Every write bumps the version and wakes every waiter,
// so any number of readers can follow the latest value (a pause reason, a status).
//
//   Watch<std::optional<std::string>> pause;       // copies share the value
//   auto seen = pause.snapshot();                   // {value, version}
//   pause.wait_changed(seen.version, deadline, stop);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/cancel_token.hpp"

namespace zz::platform::runtime {

template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    std::size_t waiting = 0;
  };

 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  // Version 0 holds the initial value.
  Watch() : Watch(T{}) {}
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = default;
  Watch& operator=(const Watch&) = default;

  // The value and its version, read together.
  Snapshot snapshot() const {
    std::lock_guard lock(state_->mutex);
    return Snapshot{state_->value, state_->version};
  }
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Stores value, bumps the version (also when the value is equal) and wakes every waiter.
  // Returns the new version.
  std::uint64_t set(T value) {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, value);
      version = ++state_->version;
    }
    state_->cv.notify_all();
    return version;  // the old value dies here, outside the lock
  }

  // Read-modify-write as one step: change(T&) runs under the lock (keep it short, no waits) and
  // returns whether it changed the value; only then the version bumps and the waiters wake.
  template <class F>
  bool update(F&& change) {
    bool changed;
    {
      std::lock_guard lock(state_->mutex);
      changed = static_cast<bool>(change(state_->value));
      if (changed) ++state_->version;
    }
    if (changed) state_->cv.notify_all();
    return changed;
  }

  // Waits until the version differs from seen_version (Ready), the token is cancelled or the
  // deadline passes. Ready at once when a write happened since seen_version was read.
  WaitOutcome wait_changed(std::uint64_t seen_version, Deadline deadline,
                           const CancelToken& token) const {
    State& s = *state_;
    detail::CancelWake wake(token, s.mutex, s.cv);
    std::unique_lock lock(s.mutex);
    ++s.waiting;
    const WaitOutcome outcome =
        detail::wait_locked(lock, s.cv, deadline, token, [&] { return s.version != seen_version; });
    --s.waiting;
    return outcome;
  }

  // How many calls of wait_changed wait now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zz::platform::runtime
