/*
 * Maps wait outcomes and channel errors to fixed lower-case texts; the views point at string
 * literals and stay valid for the whole program.
 */
#include "platform/runtime/wait.hpp"

#include "platform/runtime/channel.hpp"

namespace zz::platform::runtime {

std::string_view wait_outcome_name(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::Ready:
      return "ready";
    case WaitOutcome::Cancelled:
      return "cancelled";
    case WaitOutcome::TimedOut:
      return "timed out";
  }
  // Reached only with a value outside the enumerators, such as a cast integer.
  return "unknown";
}

std::string_view channel_error_name(ChannelError error) {
  switch (error) {
    case ChannelError::Closed:
      return "closed";
    case ChannelError::Cancelled:
      return "cancelled";
    case ChannelError::TimedOut:
      return "timed out";
  }
  return "unknown";
}

}  // namespace zz::platform::runtime
