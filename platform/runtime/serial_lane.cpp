/*
 * Runs posted functions one at a time: post queues each under the mutex and spawns a drain task
 * when none is running, and drain pops until the queue is empty.
 */
#include "platform/runtime/serial_lane.hpp"

#include <utility>

namespace zz::platform::runtime {

std::shared_ptr<SerialLane> SerialLane::create(Runtime& runtime, std::string name) {
  return std::shared_ptr<SerialLane>(new SerialLane(runtime, std::move(name)));
}

void SerialLane::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(fn));
    if (running_) return;
    running_ = true;
  }
  auto handle = runtime_.spawn(name_, [self = shared_from_this()] { self->drain(); });
  if (!handle.refused()) return;
  // Dropped outside the lock: a piece's destructor may post again.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
    running_ = false;
  }
}

void SerialLane::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        // Cleared under the lock that saw the queue empty, so a concurrent post is either popped
        // here or spawns a new task.
        running_ = false;
        return;
      }
      fn = std::move(items_.front());
      items_.pop_front();
    }
    // Runs unlocked, so a piece may post to its own lane; running_ is still true, so that post
    // just queues.
    fn();
  }
}

}  // namespace zz::platform::runtime
