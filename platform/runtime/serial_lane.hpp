// SerialLane: work that must leave the caller's thread (the desktop's main thread) but keep the
// order in which it was handed over. Each piece runs on a task of the runtime, one after the
// other; no thread is kept while the lane is empty. Once the runtime refuses tasks (it is
// shutting down), what waits is dropped unrun, so whatever a piece owns (a call's responder)
// answers as dropped.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/runtime.hpp"

namespace zz::platform::runtime {

class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  // `runtime` must outlive the lane's use.
  static std::shared_ptr<SerialLane> create(Runtime& runtime, std::string name);

  // Thread-safe. Runs `fn` after every piece posted before it.
  void post(std::function<void()> fn);

 private:
  SerialLane(Runtime& runtime, std::string name) : runtime_(runtime), name_(std::move(name)) {}
  void drain();

  Runtime& runtime_;
  const std::string name_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool running_ = false;  // a task is draining the lane
};

}  // namespace zz::platform::runtime
