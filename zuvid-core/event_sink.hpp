// The run's two reporting objects: the event sink, which does the application-side work of a
// few events (run status and HUD, storing finished messages, saving a changed policy) and then
// forwards every event to the page, and the tool-call recorder, which leaves one tool-call row
// and one audit row per call. Reporting never stops a run: a failed window event is dropped, and
// a message, tool call, usage record or policy save the store failed to keep is logged and
// reported to the page with a "not_stored" event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "approvals/policy.hpp"
#include "platform/text/result.hpp"
#include "storage/store.hpp"
#include "zuvid-core/events.hpp"

namespace zz::zuvid_core {

// What a run needs of the application shell; the shell fills it in (windows, settings).
class RunShell {
 public:
  virtual ~RunShell() = default;
  // Sends a named event with a JSON payload to every window.
  virtual Result<void, std::string> emit_app_event(std::string_view name,
                                                   std::string json_payload) = 0;
  // Shows or hides the window with that label; an error when there is none.
  virtual Result<void, std::string> set_window_visible(std::string_view label, bool visible) = 0;
  // Puts the policy into the current settings, stores them and puts them in force, under the
  // settings-update lock.
  virtual Result<void, std::string> apply_policy(const approvals::ApprovalPolicy& policy) = 0;

  // The HUD stays up while any run that uses the computer tool is under way: one run's end
  // hides it only when no other such run is left. `apply` gets whether the HUD is to be shown,
  // under the lock, so two runs' reports cannot overtake each other on their way to the window.
  template <class F>
  void with_hud_run(const std::string& run_id, bool running, F apply) {
    std::lock_guard lock(hud_mu_);
    if (running) {
      hud_runs_.insert(run_id);
    } else {
      hud_runs_.erase(run_id);
    }
    apply(!hud_runs_.empty());
  }

 private:
  std::mutex hud_mu_;
  std::set<std::string> hud_runs_;
};

inline constexpr std::string_view kRunStatusEvent = "run-status";
inline constexpr std::string_view kHudWindowLabel = "hud";

// Sends "run-status" to every window; with the HUD flag, shows the "hud" window while running
// and hides it once the run has ended and no other run with the HUD flag is under way.
void emit_run_status(RunShell& shell, const std::string& run_id, bool running, std::uint32_t step,
                     std::optional<std::string> paused, bool show_hud);

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(ZuvidEvent event) = 0;
};

// The sink of one run. Runs on the run's task; events reach the channel in emission order, each
// after its side effect; a failed message write or policy save follows its event as
// "not_stored". From its start to the run's end the store's commits wait for the log, not the
// disk (a killed program loses none of them); everything the run wrote is forced to the disk
// before run_finished goes out.
class RunEventSink final : public EventSink {
 public:
  RunEventSink(std::shared_ptr<RunShell> shell, std::string session_id, std::string run_id,
               std::shared_ptr<storage::Store> store, std::shared_ptr<EventChannel> channel,
               bool show_hud);

  void emit(ZuvidEvent event) override;

  std::uint32_t step() const { return step_; }

 private:
  std::shared_ptr<RunShell> shell_;
  std::string session_id_;
  std::string run_id_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<EventChannel> channel_;
  storage::LogOnlyWrites log_only_;
  std::uint32_t step_ = 0;
  bool show_hud_;
};

// One tool call as the permission step saw it, handed over once at its end.
struct ToolCallRecord {
  std::string call_id;
  std::string session_id;
  std::string run_id;
  std::string tool;
  nlohmann::json args;
  std::optional<std::string> risk;
  std::string decision;  // "allow", "deny", or "error" when nothing was decided
  std::optional<std::string> decided_by;
  std::optional<std::uint64_t> duration_ms;
  std::string result_summary;
  bool is_error = false;
};

class ToolCallRecorder {
 public:
  virtual ~ToolCallRecorder() = default;
  // The store's error text when a row was not written (each failure is logged as it happens).
  virtual Result<void, std::string> record_tool_call(const ToolCallRecord& record) = 0;
};

// Writes the tool-call row (insert-or-replace by call id) and then, whatever became of that,
// the audit row of kind "tool_call".
class StoreToolCallRecorder final : public ToolCallRecorder {
 public:
  explicit StoreToolCallRecorder(std::shared_ptr<storage::Store> store)
      : store_(std::move(store)) {}
  Result<void, std::string> record_tool_call(const ToolCallRecord& record) override;

 private:
  std::shared_ptr<storage::Store> store_;
};

// The audit detail: {"by":..,"call_id":..,"decision":..,"error":..,"summary":..}.
nlohmann::json tool_call_audit_detail(const ToolCallRecord& record);

}  // namespace zz::zuvid_core
