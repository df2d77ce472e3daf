// The emergency stop: latch it and tear down what runs (every run cancelled, every pending
// approval refused, held input released), or release the latch. Both record an audit row and
// tell every window; no step's failure keeps the later steps from running.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "platform/text/result.hpp"

namespace zz::app {

inline constexpr std::string_view kEstopEvent = "estop";
inline constexpr std::string_view kEstopReason = "emergency stop";

// How long the trigger waits for the desktop to release held input. The release runs on a
// worker thread, so a stuck desktop connection never holds the thread of the entrance (the
// desktop's main loop among them) for longer than this.
inline constexpr std::chrono::milliseconds kReleaseInputWait{2000};

// `source` is the entrance: "button", "hotkey", "tray" or "quit"; copied unchecked into the
// audit row and the event.
void trigger_emergency_stop(AppState& state, std::string_view source);

inline constexpr std::string_view kLatePress =
    "This stop was pressed before the newest run began: it stopped only the runs that were going "
    "when it was pressed.";

// A press of a stop button that was made at `pressed_at` and reaches us now. A press made before
// the newest run began must not stop that run, which the user started after it: it cancels the
// runs that were going when it was made and refuses their pending approvals, records the press,
// and leaves the latch alone (latching now would end the later run); it answers kLatePress.
// Any other press is the trigger above.
Result<void, std::string> press_emergency_stop(AppState& state, std::string_view source,
                                               WallClock::time_point pressed_at);
void clear_emergency_stop(AppState& state);

}  // namespace zz::app
