// PauseSignal: a run's watched pause reason. The pause command and the computer tool's takeover
// guard set it (the first reason wins), the resume command clears it, and the run waits on it
// at the start of each step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/watch.hpp"

namespace zz::tools {

// A shared handle: copies are the same signal. Every operation is thread-safe, and no lock is
// held across a wait.
class PauseSignal {
 public:
  // A new signal, running (no reason). Same as new_pause_signal().
  PauseSignal() = default;

  // A copy of the current reason; absent while the run may go on.
  std::optional<std::string> pause_reason() const;

  // Sets the reason unless one is already set. True when this call set it; a refused call
  // wakes nobody.
  bool request_pause(std::string reason);

  // Removes the reason (if any) and wakes every waiter, also when no reason was set.
  void clear_pause();

  // Subscribing: the reason together with the version it belongs to.
  struct Snapshot {
    std::optional<std::string> reason;
    std::uint64_t version = 0;
  };
  Snapshot subscribe() const;

  // Waits until the signal changes after `seen_version` (Ready), `stop` is cancelled or the
  // deadline passes.
  platform::runtime::WaitOutcome wait_changed(std::uint64_t seen_version,
                                              platform::runtime::Deadline deadline,
                                              const platform::runtime::CancelToken& stop) const;
  // How many calls of wait_changed wait now.
  std::size_t waiting() const { return reason_.waiting(); }

 private:
  platform::runtime::Watch<std::optional<std::string>> reason_;
};

inline PauseSignal new_pause_signal() { return PauseSignal(); }

}  // namespace zz::tools
