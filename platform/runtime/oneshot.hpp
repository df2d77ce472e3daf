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

    void finish_sender() {
      std::lock_guard lock(mutex);
      sender_done = true;
      cv.notify_all();
    }

    void drop_receiver() {
      std::optional<T> left;  // destroyed outside the lock
      std::lock_guard lock(mutex);
      receiver_gone = true;
      left.swap(value);
    }
  };

 public:
  // Move-only. Destroying it unsent tells the receiver the value will never come.
  class Sender : public detail::ChannelEnd<State, &State::finish_sender> {
   public:
    Sender() = default;

    // Hands value over. True when a receiver was still there to take it; false when it is gone or
    // this sender already sent (the value is dropped then). Never blocks.
    bool send(T value) {
      if (!this->state_) return false;
      bool delivered = false;
      {
        std::lock_guard lock(this->state_->mutex);
        if (!this->state_->receiver_gone) {
          this->state_->value.emplace(std::move(value));
          delivered = true;
        }
      }
      this->release();
      return delivered;
    }

    // True once the receiver is gone (sending would be in vain) or this sender already sent.
    bool is_closed() const {
      if (!this->state_) return true;
      std::lock_guard lock(this->state_->mutex);
      return this->state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state)
        : detail::ChannelEnd<State, &State::finish_sender>(std::move(state)) {}
  };

  // Move-only. Destroying it drops a value that was sent but not taken.
  class Receiver : public detail::ChannelEnd<State, &State::drop_receiver> {
   public:
    Receiver() = default;

    // Waits for the value. Closed when the sender was dropped without sending, or the value was
    // already taken by an earlier recv. A value that is there wins over a cancelled token and a
    // past deadline. After Cancelled or TimedOut, recv may be called again.
    Result<T, ChannelError> recv(Deadline deadline, const CancelToken& token) {
      if (!this->state_) return err(ChannelError::Closed);
      std::optional<T> taken;
      {
        State& s = *this->state_;
        detail::ChannelLock lock(s.mutex, s.cv, token);
        if (auto failed = lock.wait(deadline, [&] { return s.sender_done; })) return err(*failed);
        taken.swap(s.value);
      }
      this->state_.reset();
      if (!taken) return err(ChannelError::Closed);
      return std::move(*taken);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state)
        : detail::ChannelEnd<State, &State::drop_receiver>(std::move(state)) {}
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zz::platform::runtime
