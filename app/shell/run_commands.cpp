/*
 * Steers registered runs through their shared signals: a stop cancels the run's token, a pause
 * sets a reason on its pause signal and a resume clears it.
 */
#include "app/shell/run_commands.hpp"

#include "app/shell/emergency_stop.hpp"
#include "zuvid-core/waits.hpp"

namespace zz::app::shell {

bool stop_run_body(AppState& state, const std::string& run_id) {
  auto token = state.runs->stop_token(run_id);
  if (!token) return false;
  token->cancel();
  return true;
}

bool pause_run_body(AppState& state, const std::string& run_id) {
  auto pause = state.runs->pause_signal(run_id);
  if (!pause) return false;
  // An earlier reason (the takeover guard's, or an earlier pause) stays.
  (void)zuvid_core::set_pause_reason(*pause, std::string(kPausedByUser));
  // True even when an earlier reason was kept: the run is paused either way.
  return true;
}

Result<bool, std::string> resume_run_body(AppState& state, const std::string& run_id) {
  if (state.estop->latched()) return zz::err(std::string(kResumeWhileLatched));
  auto pause = state.runs->pause_signal(run_id);
  if (!pause) return false;
  // Clears the pause whatever its reason, the takeover guard's included.
  pause->clear_pause();
  return true;
}

void resume_after_estop_body(AppState& state) { clear_emergency_stop(state); }

}  // namespace zz::app::shell
