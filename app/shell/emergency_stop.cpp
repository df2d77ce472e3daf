#include "app/shell/emergency_stop.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/json/write.hpp"
#include "platform/runtime/wait.hpp"
#include "platform/text/log.hpp"
#include "platform/text/time.hpp"

namespace zz::app::shell {

namespace {

constexpr std::string_view kLogTarget = "zov_zuvid_lib";

std::string now_text(const AppState& state) {
  const auto now = state.clock ? state.clock->utc_now() : platform::text::now_utc();
  return platform::text::format_rfc3339(now, platform::text::UtcSuffix::PlusZero);
}

// Starts the release of held input on a worker thread (or runs it here without a runtime);
// finish_release waits for it, bounded, once the stop's own record and event are out.
struct PendingRelease {
  std::optional<platform::runtime::JoinHandle<platform::desktop::InputResult<void>>> task;
  platform::desktop::InputResult<void> released;
};

PendingRelease start_release(AppState& state) {
  PendingRelease out;
  if (!state.computer || !state.computer->backend) return out;
  std::shared_ptr<platform::desktop::DesktopBackend> backend = state.computer->backend;
  if (state.runtime == nullptr) {
    out.released = backend->release_all();
  } else {
    out.task.emplace(state.runtime->spawn_blocking("release-input",
                                                   [backend] { return backend->release_all(); }));
  }
  return out;
}

void finish_release(PendingRelease& pending) {
  if (pending.task) {
    auto joined = pending.task->wait(platform::runtime::deadline_after(kReleaseInputWait),
                                     platform::runtime::CancelToken());
    if (joined) {
      pending.released = std::move(joined).value();
    } else {
      pending.released = platform::desktop::input_error(
          platform::desktop::InputErrorKind::failed,
          std::string(platform::runtime::join_error_name(joined.error())));
    }
  }
  if (!pending.released) {
    log::debug(kLogTarget, fmt::format("release_all: {}", pending.released.error().message));
  }
}

// The audit row of a stop or a release, on the state's audit lane when it has one (in the order
// of the operations). A failed write is logged; the stop goes on without it.
void audit(AppState& state, std::string_view kind, const nlohmann::json& detail) {
  auto write = [store = state.store, kind = std::string(kind), detail] {
    if (auto stored = store->append_audit(std::nullopt, kind, std::nullopt, detail); !stored) {
      log::error(kLogTarget,
                 fmt::format("{} audit row not stored: {}", kind, stored.error().text()));
    }
  };
  if (state.audit_lane) {
    state.audit_lane->post(std::move(write));
  } else {
    write();
  }
}

void emit_estop(AppState& state, nlohmann::json payload) {
  if (state.events) (void)state.events->emit(kEstopEvent, platform::json::to_text(payload));
}

}  // namespace

void trigger_emergency_stop(AppState& state, std::string_view source) {
  // The latch first: from here on every decision refuses and every run token derived from it
  // is cancelled, so a run that sees its token cancelled also sees the stop.
  state.estop->trip();
  for (auto& token : state.runs->all_stop_tokens()) token.cancel();
  // The release goes next, on its own thread; the record and the event do not wait for it.
  PendingRelease release = start_release(state);
  state.approvals->drain_pending_approvals(kEstopReason);
  audit(state, "estop", nlohmann::json{{"at", now_text(state)}, {"source", source}});
  emit_estop(state, nlohmann::json{{"latched", true}, {"source", source}});
  finish_release(release);
}

Result<void, std::string> press_emergency_stop(AppState& state, std::string_view source,
                                               std::string_view window, RunNumber seen_run) {
  // What the page knew of when its user pressed: the runs it was told of, and those its own
  // earlier calls asked for, which the program read before this press.
  const RunNumber known = std::max(seen_run, state.live_runs->asked_by(window));
  if (state.live_runs->newest() <= known) {
    trigger_emergency_stop(state, source);
    return {};
  }
  // The watermark first: a run numbered up to `known` that has no id yet either never begins or
  // finds itself stopped when it is named (see stop_if_stopped).
  state.live_runs->stop_through(known);
  for (const auto& run : state.live_runs->going()) {
    if (run->number() > known) continue;
    const std::string run_id = run->run_id();
    if (auto token = run_id.empty() ? std::nullopt : state.runs->stop_token(run_id)) {
      token->cancel();
    }
    if (auto pending = run->pending_approval_id()) {
      (void)state.approvals->resolve_approval(
          *pending, approvals::ApprovalResponse::deny(std::string(kEstopReason)));
    }
  }
  audit(state, "estop", nlohmann::json{{"at", now_text(state)}, {"source", source}});
  return zz::err(std::string(kLatePress));
}

void stop_if_stopped(AppState& state, const LiveRun& run) {
  if (!state.live_runs->stopped(run.number())) return;
  if (auto token = state.runs->stop_token(run.run_id())) token->cancel();
}

void clear_emergency_stop(AppState& state) {
  state.estop->reset();
  audit(state, "estop_resume", nlohmann::json{{"at", now_text(state)}});
  emit_estop(state, nlohmann::json{{"latched", false}});
}

}  // namespace zz::app::shell
