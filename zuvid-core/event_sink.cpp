/*
 * Does the application-side work that some run events call for, then passes the event on to the
 * page, and turns each recorded tool call into two store rows. In RunEventSink::emit the side
 * effect comes first, the event second and, if a write failed, a not_stored event last. The step
 * number is kept between calls because pause and resume events carry none. A null shell, store or
 * channel makes emit skip the work that needs it.
 */
#include "zuvid-core/event_sink.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/text/log.hpp"
#include "zuvid-core/usage_recording.hpp"

namespace zz::zuvid_core {

void emit_run_status(RunShell& shell, const std::string& run_id, bool running, std::uint32_t step,
                     std::optional<std::string> paused, bool show_hud) {
  RunStatus status{run_id, running, step, std::move(paused)};
  (void)shell.emit_app_event(kRunStatusEvent, encode_run_status(status));
  // A run without the HUD flag returns before it enters the shell's set of HUD runs, so it neither
  // shows the window nor keeps it up.
  if (!show_hud) return;
  // The callback runs under the shell's HUD lock, a plain std::mutex, so set_window_visible must
  // not come back into with_hud_run. With runs A and B in the set, A's end leaves B there and
  // `shown` stays true.
  shell.with_hud_run(run_id, running,
                     [&](bool shown) { (void)shell.set_window_visible(kHudWindowLabel, shown); });
}

// log_only_ is built from the member store_, as the parameter has been moved from by then; this
// relies on store_ being declared before log_only_.
RunEventSink::RunEventSink(std::shared_ptr<RunShell> shell, std::string session_id,
                           std::string run_id, std::shared_ptr<storage::Store> store,
                           std::shared_ptr<EventChannel> channel, bool show_hud)
    : shell_(std::move(shell)),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      store_(std::move(store)),
      channel_(std::move(channel)),
      log_only_(store_),
      show_hud_(show_hud) {}

void RunEventSink::emit(ZuvidEvent event) {
  std::optional<ZuvidEvent> not_stored;
  if (const auto* e = event.get_if<ZuvidEvent::StepStarted>()) {
    step_ = e->step;
    if (shell_) emit_run_status(*shell_, run_id_, true, step_, std::nullopt, show_hud_);
  } else if (const auto* e = event.get_if<ZuvidEvent::Paused>()) {
    // A paused run still counts as running, so its HUD stays up. The step is the one saved at the
    // last StepStarted, or 0 if none came.
    if (shell_) emit_run_status(*shell_, run_id_, true, step_, e->reason, show_hud_);
  } else if (event.get_if<ZuvidEvent::Resumed>()) {
    if (shell_) emit_run_status(*shell_, run_id_, true, step_, std::nullopt, show_hud_);
  } else if (const auto* e = event.get_if<ZuvidEvent::MessageDone>()) {
    // A failed write leaves the message in the run's memory and on the page only; the page
    // hears so after the message itself.
    if (store_) {
      if (auto stored = store_->append_message(session_id_, {e->message}); !stored) {
        const std::string what = fmt::format("message {}", e->message.id);
        log::error(kLogTarget, fmt::format("{} of session {} not stored: {}", what, session_id_,
                                           stored.error().text()));
        not_stored = ZuvidEvent{ZuvidEvent::NotStored{what, stored.error().text()}};
      }
    }
  } else if (event.get_if<ZuvidEvent::RunFinished>()) {
    log_only_.end();
  } else if (const auto* e = event.get_if<ZuvidEvent::PolicyChanged>()) {
    // The policy is in force for this run either way; a failed save loses it at the next start.
    if (shell_) {
      if (auto saved = shell_->apply_policy(e->policy); !saved) {
        log::error(kLogTarget,
                   fmt::format("approval policy of run {} not stored: {}", run_id_, saved.error()));
        not_stored = ZuvidEvent{ZuvidEvent::NotStored{"approval policy", saved.error()}};
      }
    }
  }
  // `e` points into the event, so whatever is needed from it must be read above: the event is
  // moved away here.
  if (channel_) {
    (void)send_event(std::move(event), *channel_);
    if (not_stored) (void)send_event(std::move(*not_stored), *channel_);
  }
}

nlohmann::json tool_call_audit_detail(const ToolCallRecord& record) {
  nlohmann::json detail = nlohmann::json::object();
  // An absent decider becomes an explicit null, so the key "by" is present either way.
  detail["by"] = record.decided_by ? nlohmann::json(*record.decided_by) : nlohmann::json();
  detail["call_id"] = record.call_id;
  detail["decision"] = record.decision;
  detail["error"] = record.is_error;
  detail["summary"] = record.result_summary;
  return detail;
}

Result<void, std::string> StoreToolCallRecorder::record_tool_call(const ToolCallRecord& record) {
  if (!store_) return {};
  storage::ToolCallRow row;
  row.id = record.call_id;
  row.session_id = record.session_id;
  row.run_id = record.run_id;
  row.tool = record.tool;
  row.args = record.args;
  row.risk = record.risk;
  row.decision = record.decision;
  row.decided_by = record.decided_by;
  if (record.duration_ms) {
    // The cast is to a signed type: 1500 stays 1500, but 2^63 would turn negative and is held at
    // 2^63 - 1.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    row.duration_ms = static_cast<std::int64_t>(std::min(*record.duration_ms, kMax));
  }
  row.result_summary = record.result_summary;
  row.is_error = record.is_error;
  std::string failed;
  const auto note = [&](std::string_view row_kind, const storage::StoreError& error) {
    log::error(kLogTarget, fmt::format("{} row of tool call {} (run {}) not stored: {}", row_kind,
                                       record.call_id, record.run_id, error.text()));
    // Both writes are tried and logged, but the caller gets one text: after a tool-call row error,
    // an audit error is seen in the log only.
    if (failed.empty()) failed = error.text();
  };
  if (auto stored = store_->upsert_tool_call(row); !stored) note("tool-call", stored.error());
  if (auto stored = store_->append_audit(record.run_id, "tool_call", record.tool,
                                         tool_call_audit_detail(record));
      !stored) {
    note("audit", stored.error());
  }
  if (!failed.empty()) return err(std::move(failed));
  return {};
}

}  // namespace zz::zuvid_core
