// CancelToken: a shared, hierarchical cancellation signal, and the RAII registration of a callback
// that runs when it fires.
//
//   CancelToken run_stop;                          // a fresh token
//   CancelToken stream = run_stop.child();         // cancelled whenever run_stop is
//   CancelToken linked = CancelToken::link(a, b);  // cancelled when a or b is
//   auto reg = linked.on_cancel([&] { abort_transfer(); });  // deregistered when reg dies
//   if (linked.wait_for(std::chrono::seconds(1))) { /* cancelled */ }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/wait.hpp"

namespace zz::platform::runtime {

class CancelRegistration;

// Copies share one state: cancelling any copy cancels them all. Copying is one atomic increment.
// A token is never empty (moving copies), so every handle is always usable. All members are
// thread-safe.
//
// Lifetime: a child or linked token keeps its parents alive, so a chain of tokens passes a
// cancellation on even when only its last link is held; a parent holds its children only weakly,
// so a long-lived parent does not keep its dead children alive.
class CancelToken {
 public:
  // A fresh token, not cancelled, connected to nothing.
  CancelToken();
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  // A new token that is cancelled when this one is (also when this one already is: the child is
  // then born cancelled). Cancelling the child does not touch the parent.
  CancelToken child() const;

  // A new token cancelled when either a or b is cancelled (or already is).
  static CancelToken link(const CancelToken& a, const CancelToken& b);

  // Cancels this token and, through them, its children and linked tokens. Runs the registered
  // callbacks on the calling thread, in registration order, without holding any lock. A second
  // call does nothing.
  void cancel();

  bool is_cancelled() const;

  // Runs callback once when the token is cancelled: at once, on the calling thread, when it
  // already is. The callback must not throw; an empty one is ignored. Destroying the returned
  // registration deregisters it: afterwards the callback never starts, and when it is running on
  // another thread, the destructor waits for it to return (it does not wait when called from inside
  // the callback). So do not destroy a registration while holding a lock its callback takes.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Blocks until the token is cancelled (true) or the deadline passes (false).
  bool wait_until(Deadline deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return wait_until(deadline_after(d));
  }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Move-only handle of an on_cancel callback; see CancelToken::on_cancel.
class CancelRegistration {
 public:
  CancelRegistration() = default;  // holds nothing
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Deregisters now (same guarantees as the destructor); the handle then holds nothing.
  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<CancelToken::State> state, std::uint64_t id);
  std::shared_ptr<CancelToken::State> state_;
  std::uint64_t id_ = 0;
};

namespace detail {

// Wakes the waiters of (mutex, cv) when a token is cancelled, so a condition-variable wait can also
// end on cancellation. Construct it before taking the mutex and let it die after releasing it: its
// callback takes the mutex, and its destructor may wait for a running callback.
class CancelWake {
 public:
  CancelWake(const CancelToken& token, std::mutex& mutex, std::condition_variable& cv)
      : registration_(token.on_cancel([&mutex, &cv] {
          std::lock_guard lock(mutex);
          cv.notify_all();
        })) {}

 private:
  CancelRegistration registration_;
};

// Waits on cv (with lock held, as for condition_variable) until ready() holds, the token is
// cancelled or the deadline passes; a CancelWake for the same token, mutex and cv must be alive.
// When ready() holds it wins over a cancelled token and a past deadline, so a wait with a past
// deadline is a poll and a value that arrived is never lost to a late check.
template <class Ready>
WaitOutcome wait_locked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Deadline deadline, const CancelToken& token, Ready ready) {
  for (;;) {
    if (ready()) return WaitOutcome::Ready;
    if (token.is_cancelled()) return WaitOutcome::Cancelled;
    if (deadline == kNoDeadline) {
      cv.wait(lock);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::TimedOut;
      cv.wait_until(lock, deadline);
    }
  }
}

}  // namespace detail

}  // namespace zz::platform::runtime
