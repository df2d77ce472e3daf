// Run events: everything a run reports to the page, how a run ended, and the small status the
// "run-status" window event carries. The JSON forms are a wire format the page reduces: tags,
// key order and nulls for absent values are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "approvals/policy.hpp"
#include "approvals/records.hpp"
#include "platform/json/write.hpp"
#include "platform/text/result.hpp"
#include "providers/provider_error.hpp"
#include "providers/records.hpp"
#include "zuvid-core/budgets.hpp"

namespace zz::zuvid_core {

// How a run ended; JSON {"kind":..., then the variant's field}.
struct RunOutcome {
  struct Completed {
    // Set when the provider stopped the last answer (a refusal, a filter, the output limit):
    // its own words for why.
    std::optional<std::string> stopped;
  };
  struct MaxSteps {};
  struct Cancelled {};
  struct EStopped {};
  struct BudgetReached {
    std::string detail;
  };
  struct NoModel {
    std::string detail;
  };
  struct Paused {
    std::string reason;
  };
  std::variant<Completed, MaxSteps, Cancelled, EStopped, BudgetReached, NoModel, Paused> value;
};
void write_json(platform::json::Writer& w, const RunOutcome& outcome);

// The payload of the "run-status" window event.
struct RunStatus {
  std::string run_id;
  bool running = false;
  std::uint32_t step = 0;
  std::optional<std::string> paused;  // the pause reason while paused
};
void write_json(platform::json::Writer& w, const RunStatus& status);

// One run event; JSON {"type":"<tag>", then the variant's fields in order}.
struct ZuvidEvent {
  struct RunStarted {
    std::string run_id;
    std::string session_id;
  };
  struct StepStarted {
    std::uint32_t step = 0;  // from 1
    providers::ProviderId provider = providers::ProviderId::openrouter;
    std::string model;
    std::optional<std::string> fallback_reason;
  };
  struct ModelSwitched {
    std::optional<std::string> from;
    std::string to;
    std::optional<std::string> reason;
  };
  struct TextDelta {
    std::string text;
  };
  struct ReasoningDelta {
    std::string text;
  };
  struct StreamReset {
    std::string reason;
  };
  struct ProviderError {
    providers::ProviderId provider = providers::ProviderId::openrouter;
    std::string model;
    providers::ProviderError error;
    std::string action;
  };
  struct BudgetWarning {
    std::vector<BudgetStatus> statuses;
  };
  struct ToolCallRequested {
    std::uint32_t step = 0;
    providers::ToolCall call;
  };
  struct ApprovalPending {
    approvals::ApprovalRequest request;
  };
  struct ToolDecision {
    std::string call_id;
    std::string tool;
    std::string decision;
    std::optional<std::string> by;
  };
  struct ToolResult {
    std::string call_id;
    std::string tool;
    bool is_error = false;
    std::string summary;
    std::uint64_t duration_ms = 0;
  };
  struct Usage {
    std::string message_id;
    providers::ProviderId provider = providers::ProviderId::openrouter;
    std::string model_requested;
    std::string model_actual;
    providers::NormalizedUsage usage;
  };
  struct MessageDone {
    providers::Message message;
  };
  struct RunFinished {
    std::string run_id;
    RunOutcome outcome;
  };
  struct Paused {
    std::string reason;
  };
  struct Resumed {};
  struct ToolImages {
    std::uint32_t step = 0;
    std::string call_id;
    std::string tool;
    std::vector<providers::Part> images;
  };
  struct PolicyChanged {
    approvals::ApprovalPolicy policy;
  };
  // A finished message, a tool call, a usage record or a changed approval policy that the store
  // failed to keep: it is on the page and in the run's memory only, and is gone after a restart.
  struct NotStored {
    // "message {id}", "tool call {id}", "usage record {id}" or "approval policy"
    std::string what;
    std::string error;  // the store's error text
  };

  std::variant<RunStarted, StepStarted, ModelSwitched, TextDelta, ReasoningDelta, StreamReset,
               ProviderError, BudgetWarning, ToolCallRequested, ApprovalPending, ToolDecision,
               ToolResult, Usage, MessageDone, RunFinished, Paused, Resumed, ToolImages,
               PolicyChanged, NotStored>
      value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// "run_started", "step_started", ... in variant order.
std::string_view event_type_name(const ZuvidEvent& event);

void write_json(platform::json::Writer& w, const ZuvidEvent& event);
// The compact JSON text of one event.
std::string encode_event(const ZuvidEvent& event);
std::string encode_run_status(const RunStatus& status);

// The send_message command's channel to the page: one JSON text per message, in order.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual Result<void, std::string> send(std::string json_text) = 0;
};

// Encodes the event and hands it to the channel; the channel's failure is returned.
Result<void, std::string> send_event(ZuvidEvent event, EventChannel& channel);

}  // namespace zz::zuvid_core
