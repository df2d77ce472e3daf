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
  };

 public:
  // The sending end. Destroying it (or close()) closes the channel: the receiver still drains what
  // was queued, then sees Closed. Move-only; a default-constructed or moved-from sender is closed.
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Queues value, waiting while the channel is full. Fails with Closed once the receiver is
    // gone or this end was closed (the value is dropped), or with Cancelled / TimedOut when the
    // token or the deadline comes first. When there is room it succeeds whatever the token says.
    Result<void, ChannelError> send(T value, Deadline deadline, const CancelToken& token) {
      if (!state_) return err(ChannelError::Closed);
      State& s = *state_;
      detail::CancelWake wake(token, s.mutex, s.cv);
      std::unique_lock lock(s.mutex);
      const WaitOutcome outcome = detail::wait_locked(lock, s.cv, deadline, token, [&] {
        return s.receiver_gone || s.sender_closed || s.items.size() < s.capacity;
      });
      if (outcome == WaitOutcome::Cancelled) return err(ChannelError::Cancelled);
      if (outcome == WaitOutcome::TimedOut) return err(ChannelError::TimedOut);
      if (s.receiver_gone || s.sender_closed) return err(ChannelError::Closed);
      s.items.push_back(std::move(value));
      s.cv.notify_all();
      return {};
    }

    // True once sending can no longer succeed (the receiver is gone, or this end was closed).
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone || state_->sender_closed;
    }

    // Closes the channel; the receiver drains the queued items, then sees Closed.
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_closed = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The receiving end. Destroying it drops the queued items and makes every later (and the
  // waiting) send fail with Closed. Move-only.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // Takes the oldest item, waiting while the queue is empty. Queued items are delivered even
    // after the sender closed; Closed comes only once the queue is empty. An item that is there
    // wins over a cancelled token and a past deadline (a past deadline makes this a poll).
    Result<T, ChannelError> recv(Deadline deadline, const CancelToken& token) {
      if (!state_) return err(ChannelError::Closed);
      State& s = *state_;
      detail::CancelWake wake(token, s.mutex, s.cv);
      std::unique_lock lock(s.mutex);
      const WaitOutcome outcome = detail::wait_locked(
          lock, s.cv, deadline, token, [&] { return !s.items.empty() || s.sender_closed; });
      if (outcome == WaitOutcome::Cancelled) return err(ChannelError::Cancelled);
      if (outcome == WaitOutcome::TimedOut) return err(ChannelError::TimedOut);
      if (s.items.empty()) return err(ChannelError::Closed);
      T item = std::move(s.items.front());
      s.items.pop_front();
      s.cv.notify_all();
      return item;
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void drop() {
      if (!state_) return;
      std::deque<T> left;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        left.swap(state_->items);
      }
      state_->cv.notify_all();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // A new channel; capacity must be at least 1.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedChannel capacity must be at least 1");
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zz::platform::runtime
