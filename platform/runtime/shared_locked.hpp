// A value shared between threads behind a read-write lock, held for one copy, one read or one
// change only: the one lock cell of the program's shared state.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zz::platform::runtime {

template <class T>
class SharedLocked {
 public:
  explicit SharedLocked(T value = {}) : value_(std::move(value)) {}
  SharedLocked(const SharedLocked&) = delete;
  SharedLocked& operator=(const SharedLocked&) = delete;

  T snapshot() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }
  // `f` runs under the lock: it must not wait, call out, or come back into this cell.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_));
  }
  template <class F>
  auto update(F&& f) {
    std::unique_lock lock(mu_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

}  // namespace zz::platform::runtime
