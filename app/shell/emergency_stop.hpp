// The emergency stop: latch it and tear down what runs (every run cancelled, every pending
// approval refused, held input released), or release the latch. Both record an audit row and
// tell every window; no step's failure keeps the later steps from running.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "platform/text/result.hpp"

namespace zz::app::shell {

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

// A press of a page's stop button in window `window`, made when the newest run that page had seen
// was `seen_run`. Runs are ordered by their numbers, never by two clocks: a run that neither the
// page had seen nor the window's own earlier calls asked for began after the press, and the user
// started it after pressing. Such a press must not stop that run: it stops the runs it knew of
// (cancelled, their pending approvals refused, one not begun yet never begins), records the
// press, leaves the latch alone (latching now would end the later run) and answers kLatePress.
// Any other press is the trigger above.
Result<void, std::string> press_emergency_stop(AppState& state, std::string_view source,
                                               std::string_view window, RunNumber seen_run);
// A run that has just been given its id: cancelled if a press stopped it before it had one.
void stop_if_stopped(AppState& state, const LiveRun& run);
void clear_emergency_stop(AppState& state);

}  // namespace zz::app::shell
