// The run's waits: while paused, after a failed provider call (retry delay), and the pause
// request rule. Every wait ends early when the run's stop signal fires; a pause never ends a
// run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fallback/fallback.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "providers/provider_error.hpp"
#include "tools/pause_signal.hpp"
#include "zuvid-core/event_sink.hpp"
#include "zuvid-core/events.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::zuvid_core {

// The run's linked stop signal: fires when `own` fires, at the next emergency stop, or when
// the run cancels it at its end.
platform::runtime::CancelToken link_cancellation(const platform::runtime::CancelToken& own,
                                                 const approvals::EstopLatch& estop);

// Absent: go on. Otherwise e_stopped or cancelled.
std::optional<RunOutcome> wait_while_paused(const RunConfig& config, EventSink& sink,
                                            const platform::runtime::CancelToken& stop);

// A turn's bookkeeping across its attempts: failed attempts per model key, one note per
// failure, and the models left out of the search for the rest of the turn.
struct TurnAttempts {
  struct Failure {
    std::string key;  // the model key of the failed entry
    providers::ProviderError error;
  };
  std::map<std::string, std::uint32_t> per_model;
  std::vector<std::string> notes;
  std::vector<Failure> failures;  // the same failures as records, in order
  fallback::TurnSkips skips;
};

// "openrouter:m1: RateLimited slow down", with " (HTTP 429)" when the status is not already the
// message: one failure as the turn's notes write it.
std::string failure_note(const std::string& key, const providers::ProviderError& error);

// Absent: the turn tries again (same model after the retry wait, or the next model).
// Otherwise the outcome that ends the run.
std::optional<RunOutcome> handle_turn_error(const RunConfig& config,
                                            const fallback::ChainEntry& entry,
                                            const providers::ProviderError& error,
                                            TurnAttempts& attempts, EventSink& sink,
                                            const platform::runtime::CancelToken& stop);

// First writer wins: true when this call set the reason.
bool set_pause_reason(tools::PauseSignal& pause, std::string reason);

}  // namespace zz::zuvid_core
