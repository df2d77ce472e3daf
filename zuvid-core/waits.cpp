/*
 * Decides at the run's waiting points whether the run goes on or ends, with an absent outcome
 * meaning go on. A pause is held in a loop on the pause signal, and a failed provider call is put
 * to the shared fallback state, whose answer becomes a retry wait, a move to the next model or the
 * end of the run. The caller's TurnAttempts carries counts, notes and skipped models from one
 * failure to the next. The linked stop token is what cuts both kinds of wait short.
 */
#include "zuvid-core/waits.hpp"

#include <fmt/format.h>

#include "platform/runtime/clock.hpp"
#include "providers/models.hpp"

namespace zz::zuvid_core {

namespace {

using platform::runtime::CancelToken;

// The last line relies on GiveUp being the only alternative left; std::get would throw on another
// one. A Retry of 500 ms reads "retry in 500 ms".
std::string action_text(const fallback::FallbackAction& action) {
  if (const auto* retry = std::get_if<fallback::FallbackAction::Retry>(&action.value)) {
    return fmt::format("retry in {} ms", retry->delay_ms);
  }
  if (const auto* next = std::get_if<fallback::FallbackAction::Next>(&action.value)) {
    return fmt::format("next model ({})", fallback::reason_text(next->reason));
  }
  return fmt::format("stop: {}", std::get<fallback::FallbackAction::GiveUp>(action.value).message);
}

}  // namespace

std::string failure_note(const std::string& key, const providers::ProviderError& error) {
  std::string note = key + ": " + error.kind.display_name() + " " + error.message;
  if (const auto status = providers::status_not_in_message(error)) {
    note += fmt::format(" (HTTP {})", *status);
  }
  return note;
}

// The latch's own link does what a watcher task would: the linked token follows `own` and the
// current emergency-stop token, and cancelling it at the run's end touches neither parent.
CancelToken link_cancellation(const CancelToken& own, const approvals::EstopLatch& estop) {
  return estop.link_run_token(own);
}

std::optional<RunOutcome> wait_while_paused(const RunConfig& config, EventSink& sink,
                                            const CancelToken& stop) {
  // The latch is checked before the token because an emergency stop also fires the linked token;
  // in the other order it would be reported as a plain cancel.
  if (config.estop && config.estop->latched()) return RunOutcome{RunOutcome::EStopped{}};
  if (stop.is_cancelled()) return RunOutcome{RunOutcome::Cancelled{}};
  const tools::PauseSignal& pause = config.tool_context.pause;
  auto seen = pause.subscribe();
  // With no pause in force the function returns without emitting anything, so Paused and Resumed
  // appear only around a real wait.
  if (!seen.reason) return std::nullopt;

  sink.emit(ZuvidEvent{ZuvidEvent::Paused{*seen.reason}});
  for (;;) {
    seen = pause.subscribe();
    if (!seen.reason) {
      sink.emit(ZuvidEvent{ZuvidEvent::Resumed{}});
      // A stop can arrive just as the pause is lifted, so both checks are repeated before the run
      // may go on. Resumed has already been emitted by then.
      if (config.estop && config.estop->latched()) return RunOutcome{RunOutcome::EStopped{}};
      if (stop.is_cancelled()) return RunOutcome{RunOutcome::Cancelled{}};
      return std::nullopt;
    }
    // A new reason while paused changes nothing: the first one is what the page shows.
    auto waited = pause.wait_changed(seen.version, platform::runtime::kNoDeadline, stop);
    // There is no deadline, so a result other than Ready is taken as the stop signal, and the run
    // ends without a Resumed event.
    if (waited != platform::runtime::WaitOutcome::Ready) return stopped_outcome(config);
  }
}

std::optional<RunOutcome> handle_turn_error(const RunConfig& config,
                                            const fallback::ChainEntry& entry,
                                            const providers::ProviderError& error,
                                            TurnAttempts& attempts, EventSink& sink,
                                            const CancelToken& stop) {
  const std::string key = providers::model_key(entry.provider, entry.model);
  // The first failure of a model creates its entry at zero. The fallback state is given the count
  // of earlier failures, so it sees 0 on the first, 1 on the second; the counter goes up only
  // after the decision.
  std::uint32_t& count = attempts.per_model[key];
  const std::uint32_t attempt = count;
  const auto now = monotonic_now(config);
  fallback::FallbackAction action = config.fallback->with([&](fallback::FallbackState& state) {
    return state.on_provider_error(entry, error, attempt, now);
  });
  ++count;
  attempts.notes.push_back(failure_note(key, error));
  attempts.failures.push_back({key, error});
  // A model that refused the request on its content would refuse it again: the rest of the
  // turn looks elsewhere.
  if (std::holds_alternative<fallback::FallbackAction::Next>(action.value) &&
      error.kind.tag() == providers::ProviderErrorKind::Tag::moderation) {
    attempts.skips.insert(key);
  }

  // Emitted before the branches below so that each outcome is shown, and before the GiveUp message
  // is moved out, since the action text reads it.
  sink.emit(ZuvidEvent{
      ZuvidEvent::ProviderError{entry.provider, entry.model, error, action_text(action)}});

  if (std::holds_alternative<fallback::FallbackAction::Next>(action.value)) return std::nullopt;
  // Giving up ends the run with a Paused outcome that carries the fallback's message.
  if (auto* give_up = std::get_if<fallback::FallbackAction::GiveUp>(&action.value)) {
    return RunOutcome{RunOutcome::Paused{std::move(give_up->message)}};
  }
  const auto delay =
      std::chrono::milliseconds(std::get<fallback::FallbackAction::Retry>(action.value).delay_ms);
  // Stands in when no sleeper is configured; it lives until the function returns, so the reference
  // below stays valid through the wait.
  platform::runtime::RealSleeper real;
  platform::runtime::Sleeper& sleeper = config.sleeper ? *config.sleeper : real;
  // True means the stop signal ended the sleep early; a full sleep falls through and lets the turn
  // try again.
  if (sleeper.sleep_for(delay, stop)) return stopped_outcome(config);
  return std::nullopt;
}

bool set_pause_reason(tools::PauseSignal& pause, std::string reason) {
  return pause.request_pause(std::move(reason));
}

}  // namespace zz::zuvid_core
