// BoundedChannel<T>: a queue of at most `capacity` items between one sender and one receiver.
// The sender blocks while the queue is full, so a slow consumer slows the producer down.
//
//   auto [tx, rx] = BoundedChannel<Event>::create(256);
//   tx.send(event, kNoDeadline, stop);   // fails with Closed once rx is gone
//   auto item = rx.recv(deadline, stop); // Closed after the sender closed and the queue is empty
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::runtime {

// Why a channel operation ended without a value.
enum class ChannelError {
  Closed,     // the other side is gone (or closed); for recv: and nothing is left to take
  Cancelled,  // the token was cancelled first
  TimedOut,   // the deadline passed first
};

// "closed", "cancelled", "timed out".
std::string_view channel_error_name(ChannelError error);

namespace detail {

// The move-only plumbing of a channel end: it shares the channel's state and runs Release on it
// (once) when it is destroyed, closed, or assigned another end. Default-constructed and moved-from
// ends hold no state.
template <class State, void (State::*Release)()>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelEnd() { release(); }

 protected:
  explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    ((*state_).*Release)();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// Holds a channel's mutex for one operation, with the token able to wake the wait: the wake is
// registered before the mutex is taken and dropped after it is released.
class ChannelLock {
 public:
  ChannelLock(std::mutex& mutex, std::condition_variable& cv, const CancelToken& token)
      : wake_(token, mutex, cv), lock_(mutex), cv_(cv), token_(token) {}

  // Waits until ready() holds (nothing then), else Cancelled or TimedOut; see wait_locked.
  template <class Ready>
  std::optional<ChannelError> wait(Deadline deadline, Ready ready) {
    switch (wait_locked(lock_, cv_, deadline, token_, std::move(ready))) {
      case WaitOutcome::Cancelled:
        return ChannelError::Cancelled;
      case WaitOutcome::TimedOut:
        return ChannelError::TimedOut;
      case WaitOutcome::Ready:
        break;
    }
    return std::nullopt;
  }

 private:
  CancelWake wake_;
  std::unique_lock<std::mutex> lock_;
  std::condition_variable& cv_;
  const CancelToken& token_;
};

}  // namespace detail

template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable cv;  // both sides wait here; there is one waiter on each at most
    std::deque<T> items;
    const std::size_t capacity;
    bool sender_closed = false;
    bool receiver_gone = false;

    void close_sender() {
      {
        std::lock_guard lock(mutex);
        sender_closed = true;
      }
      cv.notify_all();
    }

    void drop_receiver() {
      std::deque<T> left;  // destroyed outside the lock
      {
        std::lock_guard lock(mutex);
        receiver_gone = true;
        left.swap(items);
      }
      cv.notify_all();
    }
  };

 public:
  // The sending end. Destroying it (or close()) closes the channel: the receiver still drains what
  // was queued, then sees Closed. Move-only; a default-constructed or moved-from sender is closed.
  class Sender : public detail::ChannelEnd<State, &State::close_sender> {
   public:
    Sender() = default;

    // Queues value, waiting while the channel is full. Fails with Closed once the receiver is
    // gone or this end was closed (the value is dropped), or with Cancelled / TimedOut when the
    // token or the deadline comes first. When there is room it succeeds whatever the token says.
    Result<void, ChannelError> send(T value, Deadline deadline, const CancelToken& token) {
      if (!this->state_) return err(ChannelError::Closed);
      State& s = *this->state_;
      detail::ChannelLock lock(s.mutex, s.cv, token);
      if (auto failed = lock.wait(deadline, [&] {
            return s.receiver_gone || s.sender_closed || s.items.size() < s.capacity;
          })) {
        return err(*failed);
      }
      if (s.receiver_gone || s.sender_closed) return err(ChannelError::Closed);
      s.items.push_back(std::move(value));
      s.cv.notify_all();
      return {};
    }

    // True once sending can no longer succeed (the receiver is gone, or this end was closed).
    bool is_closed() const {
      if (!this->state_) return true;
      std::lock_guard lock(this->state_->mutex);
      return this->state_->receiver_gone || this->state_->sender_closed;
    }

    // Closes the channel; the receiver drains the queued items, then sees Closed.
    void close() { this->release(); }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state)
        : detail::ChannelEnd<State, &State::close_sender>(std::move(state)) {}
  };

  // The receiving end. Destroying it drops the queued items and makes every later (and the
  // waiting) send fail with Closed. Move-only.
  class Receiver : public detail::ChannelEnd<State, &State::drop_receiver> {
   public:
    Receiver() = default;

    // Takes the oldest item, waiting while the queue is empty. Queued items are delivered even
    // after the sender closed; Closed comes only once the queue is empty. An item that is there
    // wins over a cancelled token and a past deadline (a past deadline makes this a poll).
    Result<T, ChannelError> recv(Deadline deadline, const CancelToken& token) {
      if (!this->state_) return err(ChannelError::Closed);
      State& s = *this->state_;
      detail::ChannelLock lock(s.mutex, s.cv, token);
      if (auto failed = lock.wait(deadline, [&] { return !s.items.empty() || s.sender_closed; })) {
        return err(*failed);
      }
      if (s.items.empty()) return err(ChannelError::Closed);
      T item = std::move(s.items.front());
      s.items.pop_front();
      s.cv.notify_all();
      return item;
    }

    // How many items wait to be taken now (a sender blocks while it is the capacity).
    std::size_t queued() const {
      if (!this->state_) return 0;
      std::lock_guard lock(this->state_->mutex);
      return this->state_->items.size();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state)
        : detail::ChannelEnd<State, &State::drop_receiver>(std::move(state)) {}
  };

  // A new channel; capacity must be at least 1.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedChannel capacity must be at least 1");
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zz::platform::runtime
