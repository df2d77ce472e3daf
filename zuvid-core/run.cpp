#include "zuvid-core/run.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "approvals/policy.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/log.hpp"
#include "platform/text/time.hpp"
#include "pricing/price_table.hpp"
#include "zuvid-core/permission.hpp"
#include "zuvid-core/prompt.hpp"
#include "zuvid-core/turn.hpp"
#include "zuvid-core/usage_recording.hpp"
#include "zuvid-core/waits.hpp"

namespace zz::zuvid_core {

namespace {

using platform::runtime::CancelToken;
using providers::Message;
using providers::Part;
using providers::Role;

constexpr std::uint32_t kMaxFailedToolSteps = 3;
constexpr std::string_view kFailedStepsReason = "more than 3 consecutive failed tool steps";

std::string stopped_notice(std::string_view why) {
  return fmt::format("the provider stopped this answer: {}", why);
}

// The text the page showed of an answer that did not come to its end becomes the answer,
// marked with why, so neither the page nor a reopened session loses it.
void keep_unfinished_answer(UnfinishedAnswer unfinished, EventSink& sink) {
  std::vector<Part> parts;
  parts.push_back(Part::text(std::move(unfinished.text)));
  Message assistant = providers::new_message(Role::assistant, std::move(parts));
  assistant.model_requested = unfinished.model;
  assistant.model_actual = unfinished.model;
  assistant.provider = unfinished.provider;
  assistant.fallback_reason = std::move(unfinished.fallback_reason);
  assistant.usage = std::move(unfinished.usage);
  assistant.broken_off = std::move(unfinished.mark);
  sink.emit(ZuvidEvent{ZuvidEvent::MessageDone{std::move(assistant)}});
}

// The assistant's message of a turn. `stopped` says why the provider ended the answer itself,
// when it did; a refused answer also says so in its text, runs none of its calls and is kept out
// of later requests.
Message answer_message(TurnOutput& turn, EventSink& sink, std::optional<std::string>& stopped) {
  if (turn.finish_reason != providers::FinishReason::Stop &&
      turn.finish_reason != providers::FinishReason::ToolCalls) {
    stopped = turn.stop_detail.value_or(std::string(finish_reason_name(turn.finish_reason)));
  }
  const bool refused = turn.finish_reason == providers::FinishReason::ContentFilter;
  std::string shown = turn.text;
  if (refused) {
    if (!turn.refusal_text) {
      std::string notice = (shown.empty() ? "" : "\n\n") + stopped_notice(*stopped);
      sink.emit(ZuvidEvent{ZuvidEvent::TextDelta{notice}});
      shown += notice;
    }
    turn.tool_calls.clear();
  }

  std::vector<Part> parts;
  if (!shown.empty()) parts.push_back(Part::text(shown));
  for (const auto& call : turn.tool_calls) parts.push_back(Part::tool_call(call));
  Message assistant = providers::new_message(Role::assistant, std::move(parts));
  assistant.model_requested = turn.model_requested;
  assistant.model_actual = turn.model_actual;
  assistant.provider = turn.provider;
  assistant.fallback_reason = turn.fallback_reason;
  if (refused) assistant.refused = stopped;
  assistant.reasoning_details = std::move(turn.reasoning_details);
  return assistant;
}

// The turn's usage (estimated where the provider reported none) with its cost, recorded for the
// message `message_id` and told to the page; the estimate the call held gives way to it.
providers::NormalizedUsage priced_and_recorded(const RunConfig& config, const RunInput& input,
                                               const providers::ChatRequest& request,
                                               TurnOutput& turn, const std::string& message_id,
                                               EventSink& sink) {
  providers::NormalizedUsage usage = turn.usage;
  if (!turn.usage_reported) {
    usage.input_tokens = estimate_request_tokens(request);
    usage.output_tokens = ceil_quarter(turn.text.size() + tool_args_size(turn.tool_calls));
    usage.cost_source = providers::CostSource::estimated;
  }
  const auto now = utc_now(config);
  usage = config.prices->read([&](const pricing::PriceTable& table) {
    return pricing::call_cost(table, turn.provider, turn.model_actual, turn.model_requested, usage,
                              now);
  });

  const RecordedUsage recorded = record_usage(
      *config.usage_store, input.session_id, input.run_id, message_id, turn.provider,
      turn.model_requested, turn.model_actual, usage, turn.fallback_reason, config.clock.get());
  // Recorded: the estimate the call held gives way to what it cost.
  turn.hold.release();
  sink.emit(ZuvidEvent{ZuvidEvent::Usage{message_id, turn.provider, turn.model_requested,
                                         turn.model_actual, usage}});
  report_unrecorded_usage(recorded, sink);
  return usage;
}

// The turn's tool calls, each through the permission step (none runs while the run is paused
// at it), as the tool message of their results; `all_failed` when every one failed.
Message run_tool_calls(const RunConfig& config, const RunInput& input, EventSink& sink,
                       const CancelToken& stop, approvals::SharedRunGrants& run_grants,
                       std::uint32_t step, const TurnOutput& turn, bool& all_failed) {
  std::vector<Part> results;
  all_failed = true;
  for (const auto& call : turn.tool_calls) {
    sink.emit(ZuvidEvent{ZuvidEvent::ToolCallRequested{step, call}});
    tools::ToolResult result;
    if (wait_while_paused(config, sink, stop)) {
      result = error_result(kNotRunText);
    } else {
      result = check_tool_permission(config, input, sink, stop, run_grants, step, call,
                                     turn.model_actual);
    }
    all_failed = all_failed && result.is_error;
    results.push_back(
        Part::tool_result(call.id, call.name, std::move(result.parts), result.is_error));
  }
  return providers::new_message(Role::tool, std::move(results));
}

RunOutcome run_steps(const RunConfig& config, const RunInput& input, EventSink& sink,
                     const CancelToken& stop) {
  std::vector<Message> history = input.history;
  approvals::SharedRunGrants run_grants;
  const std::string system_prompt = select_system_prompt(config);
  const std::vector<providers::ToolDefinition> tool_list = config.tools.definitions();
  std::uint32_t failed_streak = 0;
  std::optional<std::string> last_model_key;

  for (std::uint32_t step = 1; step <= config.max_steps; ++step) {
    if (auto outcome = wait_while_paused(config, sink, stop)) return std::move(*outcome);
    // A long run keeps the remaining-credit figure fresh: the refresher looks at this mark.
    if (config.touch_key_info) config.touch_key_info();

    providers::ChatRequest request;
    request.messages = prepare_history(history, config.keep_images);
    request.tools = tool_list;
    request.system = system_prompt;
    request.max_tokens = config.max_tokens;
    request.temperature = config.temperature;

    std::optional<UnfinishedAnswer> unfinished;
    auto turned =
        stream_turn(config, input, request, sink, stop, step, last_model_key, &unfinished);
    if (auto* outcome = std::get_if<RunOutcome>(&turned)) {
      if (unfinished) keep_unfinished_answer(std::move(*unfinished), sink);
      return std::move(*outcome);
    }
    TurnOutput turn = std::get<TurnOutput>(std::move(turned));

    // An answer the provider ended itself (a refusal, a filter, the output limit) says so at
    // the run's end.
    std::optional<std::string> stopped;
    Message assistant = answer_message(turn, sink, stopped);
    assistant.usage = priced_and_recorded(config, input, request, turn, assistant.id, sink);
    sink.emit(ZuvidEvent{ZuvidEvent::MessageDone{assistant}});
    history.push_back(std::move(assistant));

    if (turn.tool_calls.empty()) return RunOutcome{RunOutcome::Completed{std::move(stopped)}};

    bool all_failed = true;
    Message tool_message =
        run_tool_calls(config, input, sink, stop, run_grants, step, turn, all_failed);
    sink.emit(ZuvidEvent{ZuvidEvent::MessageDone{tool_message}});
    history.push_back(std::move(tool_message));

    if (config.estop && config.estop->latched()) return RunOutcome{RunOutcome::EStopped{}};
    if (stop.is_cancelled()) return RunOutcome{RunOutcome::Cancelled{}};
    if (all_failed) {
      if (++failed_streak > kMaxFailedToolSteps) {
        return RunOutcome{RunOutcome::Paused{std::string(kFailedStepsReason)}};
      }
    } else {
      failed_streak = 0;
    }
  }
  return RunOutcome{RunOutcome::MaxSteps{}};
}

// A fault inside a preflight, a tool, a provider client or the store ends this run, paused
// with the error as its reason, and nothing else: the other runs and the program go on.
RunOutcome guarded_steps(const RunConfig& config, const RunInput& input, EventSink& sink,
                         const CancelToken& stop) {
  std::string error;
  try {
    return run_steps(config, input, sink, stop);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  log::warn(kLogTarget, fmt::format("run {} failed: {}", input.run_id, error));
  return RunOutcome{RunOutcome::Paused{fmt::format("internal error: {}", error)}};
}

// One piece of the wrap-up; its failure is logged and the rest still runs.
template <class F>
void wrap_up_step(std::string_view what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    log::warn(kLogTarget, fmt::format("{} failed", what));
  }
}

}  // namespace

// ---- RunRegistry ----------------------------------------------------------------------------

void RunRegistry::insert(const std::string& run_id, CancelToken stop, tools::PauseSignal pause) {
  {
    std::lock_guard lock(tokens_mu_);
    tokens_.insert_or_assign(run_id, std::move(stop));
  }
  std::lock_guard lock(pauses_mu_);
  pauses_.insert_or_assign(run_id, std::move(pause));
}

void RunRegistry::remove(const std::string& run_id) {
  // The entries die outside the locks.
  std::optional<CancelToken> token;
  std::optional<tools::PauseSignal> pause;
  {
    std::lock_guard lock(tokens_mu_);
    if (auto it = tokens_.find(run_id); it != tokens_.end()) {
      token = std::move(it->second);
      tokens_.erase(it);
    }
  }
  std::lock_guard lock(pauses_mu_);
  if (auto it = pauses_.find(run_id); it != pauses_.end()) {
    pause = std::move(it->second);
    pauses_.erase(it);
  }
}

std::optional<CancelToken> RunRegistry::stop_token(const std::string& run_id) const {
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(run_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::optional<tools::PauseSignal> RunRegistry::pause_signal(const std::string& run_id) const {
  std::lock_guard lock(pauses_mu_);
  auto it = pauses_.find(run_id);
  if (it == pauses_.end()) return std::nullopt;
  return it->second;
}

std::vector<CancelToken> RunRegistry::all_stop_tokens() const {
  std::lock_guard lock(tokens_mu_);
  std::vector<CancelToken> out;
  out.reserve(tokens_.size());
  for (const auto& [id, token] : tokens_) out.push_back(token);
  return out;
}

// ---- The run --------------------------------------------------------------------------------

RunOutcome run_zuvid(const RunConfig& config, const RunInput& input, EventSink& sink,
                     const CancelToken& own_stop) {
  sink.emit(ZuvidEvent{ZuvidEvent::RunStarted{input.run_id, input.session_id}});
  // Context marks belong to one run: a later run may have a shorter history.
  config.fallback->with([](fallback::FallbackState& state) { state.clear_context_marks(); });
  CancelToken stop = config.estop ? link_cancellation(own_stop, *config.estop) : own_stop.child();

  RunOutcome outcome = guarded_steps(config, input, sink, stop);

  stop.cancel();
  try {
    sink.emit(ZuvidEvent{ZuvidEvent::RunFinished{input.run_id, outcome}});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, fmt::format("run_finished not sent: {}", e.what()));
  }
  return outcome;
}

void run_task(RunTaskShared shared, std::shared_ptr<const RunConfig> config, RunInput input,
              std::shared_ptr<EventChannel> channel, CancelToken own_stop, bool show_hud) {
  if (shared.shell) {
    emit_run_status(*shared.shell, input.run_id, true, 0, std::nullopt, show_hud);
  }
  RunEventSink sink(shared.shell, input.session_id, input.run_id, shared.store, std::move(channel),
                    show_hud);

  run_zuvid(*config, input, sink, own_stop);

  // Each piece guarded, so the run maps are tidied whatever else fails.
  if (shared.shell) {
    wrap_up_step("run status", [&] {
      emit_run_status(*shared.shell, input.run_id, false, 0, std::nullopt, show_hud);
    });
  }
  wrap_up_step("saving the learned capabilities", [&] {
    // Copied under the lock, stored outside it: the store write must not hold up other runs.
    providers::LearnedCaps caps =
        config->fallback->with([](fallback::FallbackState& state) { return state.learned_caps(); });
    if (shared.save_learned_caps) shared.save_learned_caps(caps);
  });
  if (shared.runs) shared.runs->remove(input.run_id);
  if (shared.touch_key_info) wrap_up_step("touching the key information", shared.touch_key_info);
  if (shared.refresh_key_info) {
    wrap_up_step("refreshing the key information", shared.refresh_key_info);
  }
}

std::string start_run(RunTaskShared shared, RunConfig config, std::string session_id,
                      std::vector<providers::Message> history,
                      std::shared_ptr<EventChannel> channel, bool show_hud) {
  if (config.runtime == nullptr)
    throw std::logic_error("start_run: the configuration has no runtime");
  std::string run_id = platform::text::new_uuid_v4();
  // The program's end stops the run too, so it finishes within the shutdown grace.
  CancelToken own_stop = config.runtime->shutdown_token().child();
  if (!config.touch_key_info) config.touch_key_info = shared.touch_key_info;
  if (shared.runs) shared.runs->insert(run_id, own_stop, config.tool_context.pause);
  if (config.registered) config.registered(run_id);
  if (shared.touch_key_info) shared.touch_key_info();

  platform::runtime::Runtime* runtime = config.runtime;
  auto shared_config = std::make_shared<const RunConfig>(std::move(config));
  RunInput input{std::move(session_id), run_id, std::move(history)};
  auto runs = shared.runs;
  auto handle =
      runtime->spawn("run", [shared = std::move(shared), shared_config, input = std::move(input),
                             channel = std::move(channel), own_stop, show_hud]() mutable {
        run_task(std::move(shared), std::move(shared_config), std::move(input), std::move(channel),
                 std::move(own_stop), show_hud);
      });
  // A runtime that is shutting down runs nothing: leave no entry behind for a run that never
  // starts.
  if (handle.refused() && runs) runs->remove(run_id);
  return run_id;
}

}  // namespace zz::zuvid_core
