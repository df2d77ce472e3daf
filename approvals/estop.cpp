#include "approvals/estop.hpp"

namespace zz::approvals {

EstopLatch::EstopLatch() = default;

void EstopLatch::trip() {
  platform::runtime::CancelToken current;
  {
    std::lock_guard lock(mu_);
    latched_.store(true, std::memory_order_seq_cst);
    current = token_;
  }
  // Cancelled outside the lock: cancellation runs the runs' callbacks on this thread, and one of
  // them may ask the latch for a token.
  current.cancel();
}

bool EstopLatch::reset() {
  std::lock_guard lock(mu_);
  // Only a tripped token is replaced. Replacing a live one would cut the runs that hold it off
  // from the next emergency stop.
  if (latched_.load(std::memory_order_seq_cst) || token_.is_cancelled()) {
    token_ = platform::runtime::CancelToken();
  }
  return latched_.exchange(false, std::memory_order_seq_cst);
}

platform::runtime::CancelToken EstopLatch::run_token() const {
  std::lock_guard lock(mu_);
  return token_.child();
}

platform::runtime::CancelToken EstopLatch::link_run_token(
    const platform::runtime::CancelToken& own) const {
  std::lock_guard lock(mu_);
  return platform::runtime::CancelToken::link(own, token_);
}

}  // namespace zz::approvals
