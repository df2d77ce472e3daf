#include "zuvid-core/permission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "approvals/hub.hpp"
#include "approvals/records.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"
#include "platform/text/utf8.hpp"
#include "tools/validate_args.hpp"

namespace zz::zuvid_core {

namespace {

using approvals::ActionClass;
using approvals::ApprovalDecision;
using approvals::ApprovalPolicy;
using approvals::ApprovalRequest;
using approvals::ApprovalResponse;
using approvals::ToolPreflight;
using platform::runtime::CancelToken;
using platform::runtime::JoinError;

bool latched(const RunConfig& config) { return config.estop && config.estop->latched(); }

// A run started without a runtime of its own (a test, a tool driven by hand) still races its
// tools against the stop on threads that a runtime joins at exit.
platform::runtime::Runtime& runtime_of(const RunConfig& config) {
  if (config.runtime != nullptr) return *config.runtime;
  static platform::runtime::Runtime fallback;
  return fallback;
}

// What a tool's thread hands back: its result, or the exception it threw.
struct Executed {
  tools::ToolResult result;
  std::exception_ptr fault;
};

class Step {
 public:
  Step(const RunConfig& config, const RunInput& input, EventSink& sink, const CancelToken& stop,
       approvals::SharedRunGrants& run_grants, std::uint32_t step, const providers::ToolCall& call,
       const std::string& model)
      : config_(config),
        sink_(sink),
        stop_(stop),
        run_grants_(run_grants),
        step_(step),
        call_(call),
        model_(model) {
    record_.call_id = call.id;
    record_.session_id = input.session_id;
    record_.run_id = input.run_id;
    record_.tool = call.name;
    record_.args = call.args;
    record_.decision = "error";
    record_.is_error = true;
  }

  tools::ToolResult run() { return report(carry_out()); }

 private:
  tools::ToolResult carry_out() {
    tool_ = config_.tools.find(call_.name);
    if (!tool_) return error_result(fmt::format("unknown tool `{}`", call_.name));

    if (auto problem = tools::validate_args(tool_->definition().parameters, call_.args)) {
      return error_result(fmt::format("invalid arguments: {}", *problem));
    }

    auto preflight = tool_->preflight(call_.args, config_.tool_context, stop_);
    if (!preflight) {
      // A preflight the stop cut short says nothing about the call: the call ends as the stop
      // ends it, the emergency stop refusing it by policy as the decision would have.
      if (latched(config_)) return denied_by_policy("emergency stop");
      if (stop_.is_cancelled()) return error_result(kNotRunText);
      return error_result(std::move(preflight).error());
    }
    const ToolPreflight pf = std::move(preflight).value();
    if (pf.risk) record_.risk = std::string(approvals::risk_label(*pf.risk));

    const ApprovalPolicy policy =
        config_.approval_policy ? config_.approval_policy->snapshot() : ApprovalPolicy{};
    const approvals::SessionGrantSet session =
        config_.session_grants ? config_.session_grants->snapshot() : approvals::SessionGrantSet{};
    const approvals::RunGrantSet run = run_grants_.snapshot();
    const ApprovalDecision decision =
        approvals::decide_approval(policy, latched(config_), session, run, pf);

    switch (decision.kind) {
      case ApprovalDecision::Kind::allow:
        emit_tool_decision("allow", std::string(approvals::decided_by_text(decision.allow_reason)));
        break;
      case ApprovalDecision::Kind::deny:
        return denied_by_policy(decision.reason);
      case ApprovalDecision::Kind::ask:
        if (auto refused = ask_user(pf, decision.reason)) return std::move(*refused);
        break;
    }

    if (latched(config_) || stop_.is_cancelled()) return error_result(kNotRunText);
    return execute(pf);
  }

  // The user's answer: nothing when the call may go on, else the refusal the model reads.
  std::optional<tools::ToolResult> ask_user(const ToolPreflight& pf, const std::string& reason) {
    ApprovalRequest request;
    request.id = approvals::new_request_id();
    request.run_id = record_.run_id;
    request.step = step_;
    request.call_id = call_.id;
    request.tool = call_.name;
    request.risk = pf.risk.value_or(ActionClass::execute);
    request.model = model_;
    request.summary = pf.summary;
    request.reason = reason;
    request.detail = pf.detail;
    const bool grantable = request.risk != ActionClass::control && !pf.hard_guard;
    request.session_grant_allowed = grantable;
    request.always_allow_allowed = grantable && pf.key.has_value();
    request.run_grant_allowed = !pf.hard_guard && !pf.ask_reason && !pf.outside_workspace;
    if (grantable) request.grant_key = pf.key;

    sink_.emit(ZuvidEvent{ZuvidEvent::ApprovalPending{request}});

    // Without an approver nobody can answer: the call is refused as if the user had.
    const ApprovalResponse answer = config_.approver
                                        ? config_.approver->request_approval(request, stop_)
                                        : ApprovalResponse::deny();

    switch (answer.kind) {
      case ApprovalResponse::Kind::approve_once:
        emit_tool_decision("allow", "user");
        return std::nullopt;
      case ApprovalResponse::Kind::approve_session:
        if (config_.session_grants) {
          config_.session_grants->update(
              [&](approvals::SessionGrantSet& s) { return approvals::add_session_grant(s, pf); });
        }
        emit_tool_decision("allow", "user_session");
        return std::nullopt;
      case ApprovalResponse::Kind::approve_run:
        run_grants_.update(
            [&](approvals::RunGrantSet& s) { return approvals::add_run_grant(s, pf); });
        emit_tool_decision("allow", "user_run");
        return std::nullopt;
      case ApprovalResponse::Kind::approve_always: {
        std::optional<ApprovalPolicy> changed;
        if (config_.approval_policy) {
          changed = config_.approval_policy->update([&](ApprovalPolicy& p) {
            return approvals::add_always_allow(p, pf) ? std::optional<ApprovalPolicy>(p)
                                                      : std::nullopt;
          });
        }
        emit_tool_decision("allow", "user_always");
        if (changed) sink_.emit(ZuvidEvent{ZuvidEvent::PolicyChanged{std::move(*changed)}});
        return std::nullopt;
      }
      case ApprovalResponse::Kind::deny:
        break;
    }
    emit_tool_decision("deny", "user");
    if (latched(config_)) return error_result("Denied: emergency stop");
    if (answer.feedback && !platform::text::trim_white_space(*answer.feedback).empty()) {
      return error_result(fmt::format("User denied this action. Feedback: {}", *answer.feedback));
    }
    return error_result("User denied this action.");
  }

  // Runs the tool on a thread of its own and waits for the first of its result, the stop and
  // the time limit. A call given up on is told through its own token and left to finish; it
  // holds its own copies of everything it touches.
  tools::ToolResult execute(const ToolPreflight& pf) {
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::milliseconds limit =
        tool_->timeout(call_.args).value_or(config_.default_tool_timeout);

    // Told of the stop only once the wait has ended by it: a tool that answers its token at
    // once must not slip a result in ahead of the stop that ended the wait.
    CancelToken call_stop;
    auto context = std::make_shared<const tools::ToolContext>(config_.tool_context);
    // A task must not throw: a fault of the tool travels back to the run, which ends paused.
    auto task = runtime_of(config_).spawn_blocking(
        "tool " + call_.name,
        [tool = tool_, context, args = call_.args, call_stop, approved = pf]() mutable {
          Executed done;
          try {
            done.result = tool->execute(std::move(args), *context, call_stop, approved);
          } catch (...) {
            done.fault = std::current_exception();
          }
          return done;
        });
    auto outcome = task.wait(platform::runtime::deadline_after(limit), stop_);

    tools::ToolResult result;
    if (outcome) {
      if (outcome->fault) std::rethrow_exception(outcome->fault);
      // A result that arrived is the call's result even when the stop fired as it was read:
      // what it reports (a file written) has happened, and the model must not read otherwise.
      result = std::move(outcome->result);
    } else {
      call_stop.cancel();
      switch (outcome.error()) {
        case JoinError::Cancelled:
          result = tools::ToolResult::cancelled();
          break;
        case JoinError::TimedOut:
          result = error_result(
              fmt::format("timed out after {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
          break;
        case JoinError::Refused:  // the application is shutting down
          result = error_result(kNotRunText);
          break;
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    record_.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return result;
  }

  tools::ToolResult denied_by_policy(std::string_view reason) {
    emit_tool_decision("deny", "policy");
    return error_result(fmt::format("Denied by policy: {}", reason));
  }

  void emit_tool_decision(std::string decision, std::string by) {
    record_.decision = decision;
    record_.decided_by = by;
    sink_.emit(ZuvidEvent{
        ZuvidEvent::ToolDecision{call_.id, call_.name, std::move(decision), std::move(by)}});
  }

  tools::ToolResult report(tools::ToolResult result) {
    record_.result_summary = result.summary();
    record_.is_error = result.is_error;
    sink_.emit(ZuvidEvent{ZuvidEvent::ToolResult{call_.id, call_.name, result.is_error,
                                                 record_.result_summary,
                                                 record_.duration_ms.value_or(0)}});
    std::vector<providers::Part> images;
    for (const auto& part : result.parts) {
      if (part.as_image() != nullptr) images.push_back(part);
    }
    if (!images.empty()) {
      sink_.emit(
          ZuvidEvent{ZuvidEvent::ToolImages{step_, call_.id, call_.name, std::move(images)}});
    }
    if (config_.recorder) {
      if (auto recorded = config_.recorder->record_tool_call(record_); !recorded) {
        sink_.emit(ZuvidEvent{ZuvidEvent::NotStored{"tool call " + call_.id, recorded.error()}});
      }
    }
    return result;
  }

  const RunConfig& config_;
  EventSink& sink_;
  const CancelToken& stop_;
  approvals::SharedRunGrants& run_grants_;
  const std::uint32_t step_;
  const providers::ToolCall& call_;
  const std::string& model_;
  ToolCallRecord record_;
  std::shared_ptr<const tools::Tool> tool_;
};

}  // namespace

tools::ToolResult check_tool_permission(const RunConfig& config, const RunInput& input,
                                        EventSink& sink, const CancelToken& stop,
                                        approvals::SharedRunGrants& run_grants, std::uint32_t step,
                                        const providers::ToolCall& call, const std::string& model) {
  return Step(config, input, sink, stop, run_grants, step, call, model).run();
}

}  // namespace zz::zuvid_core
