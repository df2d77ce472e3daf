// The bodies of the commands that steer runs already under way. Each looks the run up in the
// run maps, lets go of the map and then signals; none waits for the run.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "platform/text/result.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kPausedByUser = "Paused by the user";
inline constexpr std::string_view kResumeWhileLatched =
    "Emergency stop is active. Click Resume in the main window first.";

// True when a run with exactly this id was registered and was signalled; it does not say
// whether the run changed its state.
bool stop_run_body(AppState& state, const std::string& run_id);
bool pause_run_body(AppState& state, const std::string& run_id);
// Refused with kResumeWhileLatched while the emergency stop is latched, whatever the id.
Result<bool, std::string> resume_run_body(AppState& state, const std::string& run_id);
void resume_after_estop_body(AppState& state);

}  // namespace zz::app::shell
