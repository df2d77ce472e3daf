// The emergency-stop latch: a flag every run and every decision reads without a lock, and the
// cancellation token every run's stop signal descends from. A trip latches the flag and cancels
// the token; a reset installs a fresh token and clears the flag.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/runtime/cancel_token.hpp"

namespace zz::approvals {

class EstopLatch {
 public:
  // Not latched, with a fresh token.
  EstopLatch();
  EstopLatch(const EstopLatch&) = delete;
  EstopLatch& operator=(const EstopLatch&) = delete;

  // Latches the flag, then cancels the current token (and so every run token taken from it).
  // Tripping a tripped latch changes nothing further.
  void trip();

  // Installs a fresh token in place of a tripped one, then clears the flag; returns whether it
  // was latched. Tokens taken before the reset stay cancelled; runs started afterwards are not
  // touched by the old trip. An untripped token is kept, so its runs stay under the next trip.
  bool reset();

  // A new child of the current token: cancelled by the next trip, never by an earlier one.
  // Keep it alive while it is needed: a token linked to it follows it only while it lives.
  platform::runtime::CancelToken run_token() const;

  // A run's stop signal: cancelled when `own` is cancelled or at the next trip. Linked to the
  // current token itself, which the latch keeps alive, so no intermediate token must be held.
  platform::runtime::CancelToken link_run_token(const platform::runtime::CancelToken& own) const;

  bool latched() const { return latched_.load(std::memory_order_seq_cst); }

 private:
  // Guards token_ and orders every change of the flag with it, so concurrent trips and resets
  // always leave one of the two consistent states (latched with a cancelled token, or not
  // latched with a live one).
  mutable std::mutex mu_;
  platform::runtime::CancelToken token_;
  std::atomic<bool> latched_{false};
};

}  // namespace zz::approvals
