// One model call of a run step: plan the chain entry under the budgets, stream the answer to
// the page, and on failure record what it cost and retry, move on or give up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/cancel_token.hpp"
#include "providers/provider_client.hpp"
#include "providers/records.hpp"
#include "zuvid-core/budgets.hpp"
#include "zuvid-core/event_sink.hpp"
#include "zuvid-core/events.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::zuvid_core {

struct TurnOutput {
  providers::NormalizedUsage usage;
  providers::ProviderId provider = providers::ProviderId::openrouter;
  std::string model_requested;
  std::string text;
  std::vector<providers::ToolCall> tool_calls;
  std::string model_actual;
  std::optional<std::string> fallback_reason;
  bool usage_reported = false;
  providers::FinishReason finish_reason = providers::FinishReason::Stop;
  std::optional<std::string> stop_detail;           // the provider's words for a stopped answer
  bool refusal_text = false;                        // `text` is the provider's own refusal
  std::optional<nlohmann::json> reasoning_details;  // kept on the message as received
  // The call's estimate held against the budgets; released once its usage is recorded.
  CallHold hold;
};

// The text of a failed or stopped attempt that was still on the page when the turn ended
// without an answer: the run keeps it as the answer, marked as broken off.
struct UnfinishedAnswer {
  std::string text;
  providers::ProviderId provider = providers::ProviderId::openrouter;
  std::string model;
  std::optional<std::string> fallback_reason;
  providers::NormalizedUsage usage;  // the partial call's estimate, as recorded
  providers::BrokenOff mark;
};

// `request_template` holds the prepared messages, tools, system prompt, max_tokens and
// temperature; the turn fills in the model and the routing. `last_model_key` is the run's.
std::variant<TurnOutput, RunOutcome> stream_turn(
    const RunConfig& config, const RunInput& input, const providers::ChatRequest& request_template,
    EventSink& sink, const platform::runtime::CancelToken& stop, std::uint32_t step,
    std::optional<std::string>& last_model_key,
    std::optional<UnfinishedAnswer>* unfinished = nullptr);

}  // namespace zz::zuvid_core
