// Runtime: runs each task on a thread of its own, keeps every thread in a registry, and at exit
// cancels its shutdown token and joins them within a bound, so no forgotten work outlives the
// state it touches. A thread whose task ended waits a while for the next task before it ends,
// so a burst of short tasks (one message's command, run, stream and key lookup) starts no new
// threads, and the allocator keeps a few per-thread heaps instead of one per task.
//
//   Runtime rt;
//   JoinHandle<int> h = rt.spawn("count", [] { return 42; });
//   auto r = h.wait(deadline_after(std::chrono::seconds(5)), stop);  // 42, or an error
//   rt.spawn([stop = rt.shutdown_token()] { while (!stop.is_cancelled()) { ... } });
//   ShutdownReport report = rt.shutdown(deadline_after(std::chrono::seconds(3)));
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::runtime {

// Why JoinHandle::wait ended without the task's result.
enum class JoinError {
  Refused,    // the task never ran: the runtime was already shutting down
  Cancelled,  // the wait's token was cancelled first (the task goes on)
  TimedOut,   // the deadline passed first (the task goes on)
};

// "refused", "cancelled", "timed out".
std::string_view join_error_name(JoinError error);

// The result of a spawned task. Dropping the handle neither stops nor detaches the task; it only
// gives up its result. Move-only.
template <class R>
class JoinHandle {
 public:
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  JoinHandle() = default;  // refused

  // True when the runtime refused the task (it will never run).
  bool refused() const { return refused_; }

  // Waits for the task's return value (for void tasks: for its end). The value can be taken once;
  // after Cancelled or TimedOut, wait may be called again.
  Result<R, JoinError> wait(Deadline deadline, const CancelToken& token) {
    if (refused_) return err(JoinError::Refused);
    auto got = rx_.recv(deadline, token);
    if (!got) {
      switch (got.error()) {
        case ChannelError::Cancelled:
          return err(JoinError::Cancelled);
        case ChannelError::TimedOut:
          return err(JoinError::TimedOut);
        case ChannelError::Closed:
          break;
      }
      if (taken_) throw std::logic_error("JoinHandle::wait: the result was already taken");
      return err(JoinError::Refused);
    }
    taken_ = true;
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(got).value();
    }
  }

 private:
  friend class Runtime;
  JoinHandle(typename OneShot<Slot>::Receiver rx, bool refused)
      : rx_(std::move(rx)), refused_(refused) {}

  typename OneShot<Slot>::Receiver rx_;
  bool refused_ = true;
  bool taken_ = false;
};

// What shutdown could not join in time.
struct ShutdownReport {
  // Names of the tasks still running at the deadline; their threads were detached.
  std::vector<std::string> detached;
  bool clean() const { return detached.empty(); }
};

namespace detail {
// run() does the work and lets go of what it captured; finish() then hands the result over. The
// thread is free for the next task between the two, so a waiter that got the result can reuse it.
struct Task {
  virtual ~Task() = default;
  virtual void run() = 0;
  virtual void finish() = 0;
};
template <class Run, class Finish>
struct TaskOf final : Task {
  TaskOf(Run r, Finish f) : run_fn(std::move(r)), finish_fn(std::move(f)) {}
  void run() override { run_fn(); }
  void finish() override { finish_fn(); }
  Run run_fn;
  Finish finish_fn;
};
}  // namespace detail

// Thread-safe. Tasks must not throw (an escaping exception ends the program, as for any thread).
class Runtime {
 public:
  // Bound of the join in the destructor when shutdown() was not called.
  static constexpr std::chrono::seconds kDefaultShutdownGrace{5};
  // How long a thread whose task ended waits for another before it ends, and how many such
  // threads wait at most (the rest end at once): enough for a few runs at a time.
  static constexpr std::chrono::seconds kIdleThreadKeep{120};
  static constexpr std::size_t kMaxIdleThreads = 16;

  Runtime();
  // Shuts down with kDefaultShutdownGrace unless shutdown() already ran.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn() on a thread of its own (a waiting one, or a new one) and returns a handle on its
  // result. Once shutdown has begun the task is refused: fn is destroyed unrun and the handle
  // reports Refused. The name appears in the shutdown report and (cut to 15 bytes) as the
  // thread's name.
  template <class F>
  auto spawn(std::string name, F&& fn) {
    return start_task(std::move(name), std::forward<F>(fn));
  }
  template <class F>
  auto spawn(F&& fn) {
    return start_task("task", std::forward<F>(fn));
  }

  // The same for work that blocks on the system (key store, file walks, desktop calls); every
  // task has a thread to itself, so the two differ only in intent and default name.
  template <class F>
  auto spawn_blocking(std::string name, F&& fn) {
    return start_task(std::move(name), std::forward<F>(fn));
  }
  template <class F>
  auto spawn_blocking(F&& fn) {
    return start_task("blocking", std::forward<F>(fn));
  }

  // Cancelled when shutdown begins; long-running tasks watch it (or a token linked to it).
  CancelToken shutdown_token() const;
  bool is_shutting_down() const;

  // Refuses new tasks, cancels the shutdown token, then joins every task that ends before the
  // deadline. Tasks still running at the deadline are detached as a last resort, logged as
  // warnings and named in the report. Calling it from one of this runtime's own tasks is a
  // programming error (std::logic_error): a task cannot join itself.
  ShutdownReport shutdown(Deadline deadline);

  // Threads not joined yet: running tasks, threads waiting for the next one (at most
  // kMaxIdleThreads) and at most a few ended ones awaiting reaping.
  std::size_t thread_count() const;

  struct Registry;

 private:
  template <class F>
  auto start_task(std::string name, F&& fn) {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&>;
    using Slot = typename JoinHandle<R>::Slot;
    auto channel = OneShot<Slot>::create();
    // The function (and what it captured) is destroyed before the result is handed over, so a
    // waiter that got the result knows the task let go of its captures.
    auto slot = std::make_shared<std::optional<Slot>>();
    auto run = [fn = std::optional<Fn>(std::forward<F>(fn)), slot]() mutable {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        slot->emplace();
      } else {
        slot->emplace((*fn)());
      }
      fn.reset();
    };
    auto finish = [slot, tx = std::move(channel.first)]() mutable {
      tx.send(std::move(**slot));
      slot->reset();
    };
    const bool started =
        start(std::move(name), std::make_unique<detail::TaskOf<decltype(run), decltype(finish)>>(
                                   std::move(run), std::move(finish)));
    return JoinHandle<R>(std::move(channel.second), !started);
  }

  // False when refused (task is then destroyed unrun).
  bool start(std::string name, std::unique_ptr<detail::Task> task);

  std::shared_ptr<Registry> registry_;
};

}  // namespace zz::platform::runtime
