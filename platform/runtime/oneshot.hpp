// OneShot<T>: hands over one value from a sender to a receiver. The receiver learns either the
// value or that the sender was dropped without sending.
//
//   auto [tx, rx] = OneShot<Answer>::create();
//   tx.send(answer);                       // on another thread
//   auto got = rx.recv(kNoDeadline, stop); // value, or Closed when tx died unsent
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::runtime {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_gone = false;
  };

 public:
  // Move-only. Destroying it unsent tells the receiver the value will never come.
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // Hands value over. True when a receiver was still there to take it; false when it is gone or
    // this sender already sent (the value is dropped then). Never blocks.
    bool send(T value) {
      if (!state_) return false;
      bool delivered = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_gone) {
          state_->value.emplace(std::move(value));
          delivered = true;
        }
      }
      finish();
      return delivered;
    }

    // True once the receiver is gone (sending would be in vain) or this sender already sent.
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void finish() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_done = true;
        state_->cv.notify_all();
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // Move-only. Destroying it drops a value that was sent but not taken.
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

    // Waits for the value. Closed when the sender was dropped without sending, or the value was
    // already taken by an earlier recv. A value that is there wins over a cancelled token and a
    // past deadline. After Cancelled or TimedOut, recv may be called again.
    Result<T, ChannelError> recv(Deadline deadline, const CancelToken& token) {
      if (!state_) return err(ChannelError::Closed);
      std::optional<T> taken;
      {
        State& s = *state_;
        detail::CancelWake wake(token, s.mutex, s.cv);
        std::unique_lock lock(s.mutex);
        const WaitOutcome outcome =
            detail::wait_locked(lock, s.cv, deadline, token, [&] { return s.sender_done; });
        if (outcome == WaitOutcome::Cancelled) return err(ChannelError::Cancelled);
        if (outcome == WaitOutcome::TimedOut) return err(ChannelError::TimedOut);
        taken.swap(s.value);
      }
      state_.reset();
      if (!taken) return err(ChannelError::Closed);
      return std::move(*taken);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void drop() {
      if (!state_) return;
      std::optional<T> left;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        left.swap(state_->value);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zz::platform::runtime
