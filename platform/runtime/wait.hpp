// Deadlines and the outcome of a blocking wait. Every wait in the runtime takes a deadline and a
// cancellation token and ends in one of the three outcomes below.
#pragma once

#include <chrono>
#include <string_view>

namespace zz::platform::runtime {

// Waits are measured on the monotonic clock, so a wall-clock jump neither shortens nor stretches
// them.
using Deadline = std::chrono::steady_clock::time_point;

// A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + d, saturating at kNoDeadline (a huge d never wraps into the past); d <= 0 gives now.
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> d) {
  const auto now = std::chrono::steady_clock::now();
  if (d <= d.zero()) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(kNoDeadline - now);
  if (d >= room) return kNoDeadline;
  return now + std::chrono::duration_cast<Deadline::duration>(d);
}

enum class WaitOutcome {
  Ready,      // what was waited for happened
  Cancelled,  // the token was cancelled first
  TimedOut,   // the deadline passed first
};

// "ready", "cancelled", "timed out".
std::string_view wait_outcome_name(WaitOutcome outcome);

}  // namespace zz::platform::runtime
