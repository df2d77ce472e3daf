/*
 * Turns run events, run outcomes and run status into the JSON text the page reads. An event's
 * variant index picks its tag from a table, and overload resolution on the held alternative picks
 * the `fields` function that adds its keys after the tag. write_json opens and closes the object
 * around both, so the `fields` functions write keys only. send_event joins encoding and delivery
 * for one event.
 */
#include "zuvid-core/events.hpp"

#include <type_traits>

namespace zz::zuvid_core {

namespace {

using platform::json::Writer;
using E = ZuvidEvent;

// Indexed by ZuvidEvent::value.index(), so the order must be that of the variant: Paused is
// alternative 15 and reads "paused".
constexpr std::string_view kEventTypeNames[] = {
    "run_started",   "step_started",   "model_switched", "text_delta",          "reasoning_delta",
    "stream_reset",  "provider_error", "budget_warning", "tool_call_requested", "approval_pending",
    "tool_decision", "tool_result",    "usage",          "message_done",        "run_finished",
    "paused",        "resumed",        "tool_images",    "policy_changed",      "not_stored",
};
// Catches a missing or extra name but not two swapped ones, which would compile and send wrong
// tags.
static_assert(std::size(kEventTypeNames) == std::variant_size_v<decltype(ZuvidEvent::value)>);

// Indexed by RunOutcome::value.index() in the same way: BudgetReached is alternative 4, giving
// "budget_reached".
constexpr std::string_view kOutcomeKinds[] = {
    "completed", "max_steps", "cancelled", "e_stopped", "budget_reached", "no_model", "paused"};

void fields(Writer& w, const E::RunStarted& e) {
  w.field("run_id", e.run_id).field("session_id", e.session_id);
}
void fields(Writer& w, const E::StepStarted& e) {
  w.field("step", e.step)
      .field("provider", e.provider)
      .field("model", e.model)
      .field("fallback_reason", e.fallback_reason);
}
void fields(Writer& w, const E::ModelSwitched& e) {
  w.field("from", e.from).field("to", e.to).field("reason", e.reason);
}
void fields(Writer& w, const E::TextDelta& e) { w.field("text", e.text); }
// Shares its key with TextDelta, so only the "type" tag tells the two apart.
void fields(Writer& w, const E::ReasoningDelta& e) { w.field("text", e.text); }
void fields(Writer& w, const E::StreamReset& e) { w.field("reason", e.reason); }
void fields(Writer& w, const E::ProviderError& e) {
  w.field("provider", e.provider)
      .field("model", e.model)
      .field("error", e.error)
      .field("action", e.action);
}
void fields(Writer& w, const E::BudgetWarning& e) { w.field("statuses", e.statuses); }
void fields(Writer& w, const E::ToolCallRequested& e) {
  w.field("step", e.step).field("call", e.call);
}
void fields(Writer& w, const E::ApprovalPending& e) { w.field("request", e.request); }
void fields(Writer& w, const E::ToolDecision& e) {
  w.field("call_id", e.call_id)
      .field("tool", e.tool)
      .field("decision", e.decision)
      .field("by", e.by);
}
void fields(Writer& w, const E::ToolResult& e) {
  w.field("call_id", e.call_id)
      .field("tool", e.tool)
      .field("is_error", e.is_error)
      .field("summary", e.summary)
      .field("duration_ms", e.duration_ms);
}
void fields(Writer& w, const E::Usage& e) {
  w.field("message_id", e.message_id)
      .field("provider", e.provider)
      .field("model_requested", e.model_requested)
      .field("model_actual", e.model_actual)
      .field("usage", e.usage);
}
void fields(Writer& w, const E::MessageDone& e) { w.field("message", e.message); }
void fields(Writer& w, const E::RunFinished& e) {
  w.field("run_id", e.run_id).field("outcome", e.outcome);
}
void fields(Writer& w, const E::Paused& e) { w.field("reason", e.reason); }
// Needed though it writes nothing, since std::visit must find an overload for each alternative.
// The event goes out as {"type":"resumed"}.
void fields(Writer&, const E::Resumed&) {}
void fields(Writer& w, const E::ToolImages& e) {
  w.field("step", e.step).field("call_id", e.call_id).field("tool", e.tool);
  providers::serialize_parts_field(w, "images", e.images);
}
void fields(Writer& w, const E::PolicyChanged& e) { w.field("policy", e.policy); }
void fields(Writer& w, const E::NotStored& e) { w.field("what", e.what).field("error", e.error); }

}  // namespace

void write_json(Writer& w, const RunOutcome& outcome) {
  w.begin_object().field("kind", kOutcomeKinds[outcome.value.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // MaxSteps, Cancelled and EStopped match no branch and are written with their kind alone.
        // A new alternative that holds data would also compile without a branch, but its data
        // would be left out. BudgetReached with detail "Day $5.02/$5.00" gives
        // {"kind":"budget_reached","detail":"Day $5.02/$5.00"}.
        if constexpr (std::is_same_v<T, RunOutcome::BudgetReached> ||
                      std::is_same_v<T, RunOutcome::NoModel>) {
          w.field("detail", v.detail);
        } else if constexpr (std::is_same_v<T, RunOutcome::Paused>) {
          w.field("reason", v.reason);
        } else if constexpr (std::is_same_v<T, RunOutcome::Completed>) {
          w.field_if("stopped", v.stopped);
        }
      },
      outcome.value);
  w.end_object();
}

void write_json(Writer& w, const RunStatus& s) {
  w.begin_object()
      .field("run_id", s.run_id)
      .field("running", s.running)
      .field("step", s.step)
      .field("paused", s.paused)
      .end_object();
}

std::string_view event_type_name(const ZuvidEvent& event) {
  return kEventTypeNames[event.value.index()];
}

void write_json(Writer& w, const ZuvidEvent& event) {
  w.begin_object().field("type", event_type_name(event));
  // The generic lambda is compiled for each alternative, so a new event type without its own
  // `fields` overload fails to build instead of going out with a bare tag.
  std::visit([&](const auto& v) { fields(w, v); }, event.value);
  w.end_object();
}

std::string encode_event(const ZuvidEvent& event) { return platform::json::to_text(event); }

std::string encode_run_status(const RunStatus& status) { return platform::json::to_text(status); }

// RunEventSink::emit discards this result, so a failed send neither stops the run nor holds back
// the not_stored event that may follow.
Result<void, std::string> send_event(ZuvidEvent event, EventChannel& channel) {
  return channel.send(encode_event(event));
}

}  // namespace zz::zuvid_core
