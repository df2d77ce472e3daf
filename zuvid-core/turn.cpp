#include "zuvid-core/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "fallback/fallback.hpp"
#include "platform/text/time.hpp"
#include "pricing/price_table.hpp"
#include "providers/models.hpp"
#include "providers/provider_facts.hpp"
#include "zuvid-core/budgets.hpp"
#include "zuvid-core/usage_recording.hpp"
#include "zuvid-core/waits.hpp"

namespace zz::zuvid_core {

namespace {

using platform::runtime::CancelToken;
using providers::ProviderError;
using providers::ProviderErrorKind;
using providers::ProviderId;
using providers::StreamEvent;

constexpr double kContextMargin = 1.15;

// Why a provider that needs a key has none while the encrypted key file is locked.
constexpr const char* kKeyFileLocked =
    "the encrypted key file is locked: unlock it in Settings under Encrypted key file";

std::uint64_t saturate_u64(double x) {
  if (!(x > 0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (x >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(x));
}

std::uint32_t template_images(const providers::ChatRequest& request) {
  std::uint64_t sum = 0;
  for (const auto& message : request.messages) {
    for (const auto& part : message.parts) sum += providers::count_images(part);
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// What one call to the entry would cost by the price table: prompt and answer at the rates in
// force, plus a per-request fee. Cached, cache-write and image terms are left out.
double projected_cost(const pricing::PriceTable& prices, const fallback::ChainEntry& entry,
                      std::uint64_t input_estimate, std::uint64_t output_estimate,
                      platform::runtime::UtcTime now) {
  if (providers::provider_facts(entry.provider).free) return 0.0;
  const pricing::ModelPrice* price = pricing::lookup_price(prices, entry.provider, entry.model);
  if (price == nullptr) return 0.0;
  const pricing::Rates rates = pricing::effective_rates(*price, input_estimate, now);
  return (static_cast<double>(input_estimate) * rates.in +
          static_cast<double>(output_estimate) * rates.out) /
             1'000'000.0 +
         price->per_request.value_or(0.0);
}

// The entry's price as a hold needs it: prompt and per-request fee, and the rate of the answer.
CallPrice call_price(const pricing::PriceTable& prices, const fallback::ChainEntry& entry,
                     std::uint64_t input_estimate, platform::runtime::UtcTime now) {
  if (providers::provider_facts(entry.provider).free) return {};
  const pricing::ModelPrice* price = pricing::lookup_price(prices, entry.provider, entry.model);
  if (price == nullptr) return {};
  const pricing::Rates rates = pricing::effective_rates(*price, input_estimate, now);
  return {static_cast<double>(input_estimate) * rates.in / 1'000'000.0 +
              price->per_request.value_or(0.0),
          rates.out / 1'000'000.0};
}

// Fixed once per turn: the sizes of the request and what a model must offer to take it.
struct TurnSetup {
  std::uint64_t input_estimate = 0;
  std::uint64_t output_estimate = 0;
  std::uint32_t images = 0;
  fallback::ModelRequirements requirements;
};

TurnSetup set_up_turn(const RunConfig& config, const providers::ChatRequest& request_template) {
  TurnSetup setup;
  setup.input_estimate = estimate_request_tokens(request_template);
  setup.images = template_images(request_template);
  setup.requirements.min_ctx =
      saturate_u64(kContextMargin * static_cast<double>(setup.input_estimate));
  setup.requirements.tools = !request_template.tools.empty();
  setup.requirements.vision = setup.images > 0;
  setup.output_estimate = estimate_output_tokens(*config.usage_store, config.max_tokens);
  return setup;
}

// One attempt's chain entry and the copies of prices and budgets it works on, so planning and
// the budget checks never wait for a writer.
struct AttemptPlan {
  CallScope scope;
  pricing::PriceTable prices;
  BudgetConfig budgets;
  fallback::TurnPlan plan;
  std::optional<std::string> reason;  // the plan's fallback reason in words
};

fallback::BudgetGate budget_gate(const RunConfig& config, const TurnSetup& setup,
                                 const AttemptPlan& attempt, const fallback::ChainEntry& entry) {
  const double cost = projected_cost(attempt.prices, entry, setup.input_estimate,
                                     setup.output_estimate, attempt.scope.now);
  auto statuses =
      check_budgets(attempt.budgets, *config.usage_store, attempt.scope, entry.provider, cost);
  if (!statuses) return fallback::BudgetGate{false, true};
  fallback::BudgetGate answer;
  for (const auto& s : *statuses) {
    if (s.level != BudgetLevel::ok && s.action_on_soft != SoftAction::warn) answer.downgrade = true;
    if (s.level == BudgetLevel::hard) answer.allowed = false;
  }
  return answer;
}

// Every budget whose spending reached its soft threshold, as the page shows it.
RunOutcome budget_reached(const RunConfig& config, const AttemptPlan& attempt) {
  auto statuses = check_budgets(attempt.budgets, *config.usage_store, attempt.scope,
                                ProviderId::openrouter, 0.0);
  if (!statuses) return RunOutcome{RunOutcome::BudgetReached{""}};
  std::vector<std::string> lines;
  for (const auto& s : *statuses) {
    if (s.spent_usd >= s.soft_usd) lines.push_back(over_budget_line(s));
  }
  return RunOutcome{RunOutcome::BudgetReached{join(lines, ", ")}};
}

// What a person reads after "No usable model:", without a closing full stop (the page's
// sentence goes on after it). The real cause leads: this turn's failures, each named once;
// then why each chain entry was passed over (a cooldown's cause left out where it is one of
// those failures); then what was needed.
std::string no_model_detail(const RunConfig& config, const fallback::FallbackState& state,
                            const fallback::ModelRequirements& requirements,
                            const fallback::ModelFacts& facts, platform::runtime::MonoTime now,
                            const TurnAttempts& bookkeeping) {
  const auto& chain = state.config().chain;
  if (chain.empty()) return "the fallback chain has no entries";
  const auto has_client = [&](ProviderId provider) {
    const auto client = config.providers.find(provider);
    return client != config.providers.end() && client->second != nullptr;
  };

  // Alike failures of one entry are one cause, with how often it came.
  struct Cause {
    std::string note;
    std::size_t times = 0;
  };
  std::vector<Cause> causes;
  std::set<std::string> failed_words;  // as a cooldown names its cause
  for (const auto& failure : bookkeeping.failures) {
    failed_words.insert(providers::error_words(failure.error));
    // A provider without a client is named in the passed-over list already.
    const auto colon = failure.key.find(':');
    const auto provider = providers::parse_provider_id(failure.key.substr(0, colon));
    if (provider && !has_client(*provider)) continue;
    std::string note = failure_note(failure.key, failure.error);
    auto same =
        std::find_if(causes.begin(), causes.end(), [&](const Cause& c) { return c.note == note; });
    if (same == causes.end()) {
      causes.push_back({std::move(note), 1});
    } else {
      ++same->times;
    }
  }

  std::vector<std::string> passed;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const fallback::ChainEntry& entry = chain[i];
    std::optional<std::string> why;
    if (!has_client(entry.provider)) {
      why = !providers::provider_facts(entry.provider).needs_key ? "provider turned off"
            : config.key_file_locked                             ? std::string(kKeyFileLocked)
                                     : "no API key or provider turned off";
    } else if (i < state.position()) {
      why = "left for a cheaper model";
    } else {
      // A cooldown this turn's failures started names its cause among them already.
      const auto cause = state.cooldown_cause(entry, now);
      why = state.passed_over_reason(entry, requirements, facts, now, bookkeeping.skips,
                                     !cause || !failed_words.contains(*cause));
    }
    passed.push_back(fmt::format("{} on {} ({})", entry.model,
                                 providers::provider_name(entry.provider),
                                 why.value_or("not taken")));
  }

  std::vector<std::string> pieces;
  if (!causes.empty()) {
    std::vector<std::string> named;
    for (const Cause& c : causes) {
      named.push_back(c.times > 1 ? fmt::format("{} ({} times)", c.note, c.times) : c.note);
    }
    pieces.push_back("errors: " + join(named, " | "));
  }
  pieces.push_back("passed over: " + join(passed, ", "));
  pieces.push_back("needed " + fallback::requirements_words(requirements));
  std::string detail = join(pieces, "; ");
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
  return detail;
}

// The chain entry for this attempt under the budgets, or the outcome that ends the turn when
// no entry can take it.
std::variant<AttemptPlan, RunOutcome> plan_attempt(const RunConfig& config, const RunInput& input,
                                                   const TurnSetup& setup,
                                                   const TurnAttempts& bookkeeping) {
  AttemptPlan attempt{start_call_record(config, input.session_id, input.run_id),
                      config.prices->snapshot(),
                      config.budgets->snapshot(),
                      {},
                      std::nullopt};
  const fallback::PriceTableFacts facts(attempt.prices);
  const fallback::BudgetGateFn gate = [&](const fallback::ChainEntry& entry) {
    return budget_gate(config, setup, attempt, entry);
  };
  const auto now = monotonic_now(config);
  std::optional<RunOutcome> refused;
  auto planned = config.fallback->with([&](fallback::FallbackState& state) {
    auto plan = state.openrouter_routing(setup.requirements, facts, gate, now, bookkeeping.skips);
    if (!plan &&
        !std::holds_alternative<fallback::FallbackError::BudgetReached>(plan.error().value)) {
      refused = RunOutcome{RunOutcome::NoModel{
          no_model_detail(config, state, setup.requirements, facts, now, bookkeeping)}};
    }
    return plan;
  });
  if (refused) return std::move(*refused);
  if (!planned) return budget_reached(config, attempt);
  attempt.plan = std::move(planned).value();
  if (attempt.plan.reason)
    attempt.reason = std::string(fallback::reason_text(*attempt.plan.reason));
  return attempt;
}

void warn_on_budgets(const RunConfig& config, const TurnSetup& setup, const AttemptPlan& attempt,
                     EventSink& sink) {
  const fallback::ChainEntry& entry = attempt.plan.entry;
  const double cost = projected_cost(attempt.prices, entry, setup.input_estimate,
                                     setup.output_estimate, attempt.scope.now);
  auto statuses =
      check_budgets(attempt.budgets, *config.usage_store, attempt.scope, entry.provider, cost);
  if (!statuses) return;
  const bool warn = std::any_of(statuses->begin(), statuses->end(),
                                [](const BudgetStatus& s) { return s.level != BudgetLevel::ok; });
  if (warn) sink.emit(ZuvidEvent{ZuvidEvent::BudgetWarning{std::move(statuses).value()}});
}

void announce_model(const AttemptPlan& attempt, EventSink& sink,
                    std::optional<std::string>& last_model_key) {
  std::string key = providers::model_key(attempt.plan.entry.provider, attempt.plan.entry.model);
  if (last_model_key && *last_model_key == key) return;
  sink.emit(ZuvidEvent{ZuvidEvent::ModelSwitched{last_model_key, key, attempt.reason}});
  last_model_key = std::move(key);
}

providers::ChatRequest request_for(const providers::ChatRequest& request_template,
                                   const fallback::TurnPlan& plan) {
  providers::ChatRequest request = request_template;
  request.model = plan.entry.model;
  if (plan.openrouter) {
    request.openrouter =
        providers::OpenRouterExtras{plan.openrouter->models, plan.openrouter->routing};
  } else {
    request.openrouter.reset();
  }
  return request;
}

// What one attempt's stream delivered.
struct StreamRead {
  std::string text;
  std::vector<providers::ToolCall> tool_calls;
  std::optional<StreamEvent::Finished> finish;
  std::optional<ProviderError> failure;
  bool streamed = false;  // a text, reasoning or tool-call fragment arrived
};

// Reads the stream to its end, forwarding the deltas to the page one by one.
StreamRead read_stream(providers::ProviderStream& stream, EventSink& sink) {
  StreamRead read;
  while (auto item = stream.next()) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, StreamEvent::TextDelta>) {
            read.streamed = true;
            read.text += e.text;
            sink.emit(ZuvidEvent{ZuvidEvent::TextDelta{std::move(e.text)}});
          } else if constexpr (std::is_same_v<T, StreamEvent::ReasoningDelta>) {
            read.streamed = true;
            sink.emit(ZuvidEvent{ZuvidEvent::ReasoningDelta{std::move(e.text)}});
          } else if constexpr (std::is_same_v<T, StreamEvent::ToolCallDelta>) {
            read.streamed = true;
          } else if constexpr (std::is_same_v<T, StreamEvent::ToolCallDone>) {
            read.tool_calls.push_back(std::move(e.call));
          } else if constexpr (std::is_same_v<T, StreamEvent::Finished>) {
            read.finish = std::move(e);
          } else {
            read.failure = std::move(e.error);
          }
        },
        item->value);
  }
  return read;
}

TurnOutput turn_output(const AttemptPlan& attempt, StreamRead read, CallHold hold) {
  TurnOutput out;
  out.hold = std::move(hold);
  out.usage = std::move(read.finish->usage);
  out.provider = attempt.plan.entry.provider;
  out.model_requested = attempt.plan.entry.model;
  out.text = std::move(read.text);
  out.tool_calls = std::move(read.tool_calls);
  out.model_actual = std::move(read.finish->model_actual);
  out.fallback_reason = attempt.reason;
  out.usage_reported = read.finish->usage_reported;
  out.finish_reason = read.finish->finish_reason;
  out.stop_detail = std::move(read.finish->stop_detail);
  out.refusal_text = read.finish->refusal_text;
  out.reasoning_details = std::move(read.finish->reasoning_details);
  return out;
}

// What the broken call cost so far, from the sizes alone; a later lookup may correct it.
providers::NormalizedUsage record_partial_call(
    const RunConfig& config, const RunInput& input, const TurnSetup& setup,
    const AttemptPlan& attempt, const std::shared_ptr<const providers::ProviderClient>& client,
    const StreamRead& read, const ProviderError& error, bool cancelled, EventSink& sink) {
  const fallback::ChainEntry& entry = attempt.plan.entry;
  providers::NormalizedUsage usage;
  usage.input_tokens = setup.input_estimate;
  usage.output_tokens = ceil_quarter(read.text.size());
  usage.image_count = setup.images;
  usage.cost_source = providers::CostSource::estimated;
  usage = pricing::call_cost(attempt.prices, entry.provider, entry.model, entry.model,
                             std::move(usage), utc_now(config));
  std::string reason =
      cancelled ? std::string("cancelled") : "interrupted: " + error.kind.display_name();
  const RecordedUsage recorded = record_usage(
      *config.usage_store, input.session_id, input.run_id, std::nullopt, entry.provider,
      entry.model, entry.model, usage, std::move(reason), config.clock.get());
  report_unrecorded_usage(recorded, sink);
  spawn_usage_reconcile(config, client, error.generation_id, recorded.id);
  return usage;
}

// Why a shown answer ends where it does, in the user's words.
providers::BrokenOff broken_off_mark(const RunConfig& config, const ProviderError& error,
                                     bool cancelled) {
  if (cancelled) {
    const bool estop = config.estop && config.estop->latched();
    return {providers::BrokenOff::Cause::stopped,
            estop ? "Stopped by the emergency stop." : "Stopped."};
  }
  return {providers::BrokenOff::Cause::failed, providers::error_words(error)};
}

// The turn ends before another attempt: every attempt it may make failed, the stop is latched,
// or the run was stopped. Counts the attempt otherwise.
std::optional<RunOutcome> no_more_attempts(const RunConfig& config, const CancelToken& stop,
                                           const TurnAttempts& bookkeeping,
                                           std::uint32_t& attempts) {
  if (attempts >= config.max_attempts) {
    return RunOutcome{RunOutcome::Paused{fmt::format("{} attempts failed: {}", config.max_attempts,
                                                     join(bookkeeping.notes, " | "))}};
  }
  ++attempts;
  if (config.estop && config.estop->latched()) return RunOutcome{RunOutcome::EStopped{}};
  if (stop.is_cancelled()) return RunOutcome{RunOutcome::Cancelled{}};
  return std::nullopt;
}

// The call holds its cost at its output limit until its usage is recorded, and that limit is
// what the tightest hard budget still buys.
Result<CallHold, std::string> hold_attempt_cost(const RunConfig& config, const TurnSetup& setup,
                                                const AttemptPlan& attempt,
                                                const providers::ChatRequest& request_template) {
  const fallback::ChainEntry& entry = attempt.plan.entry;
  return hold_call_cost(
      attempt.budgets, *config.usage_store, attempt.scope, entry.provider,
      call_price(attempt.prices, entry, setup.input_estimate, attempt.scope.now),
      request_template.max_tokens.value_or(std::numeric_limits<std::uint32_t>::max()));
}

// Why an entry of the chain has no client: no key, or the key file that holds it is locked.
ProviderError not_configured(const RunConfig& config, ProviderId provider) {
  const bool locked = config.key_file_locked && providers::provider_facts(provider).needs_key;
  return ProviderError::from_string(
      ProviderErrorKind::auth,
      fmt::format("provider {} is not configured ({})", providers::provider_name(provider),
                  locked ? kKeyFileLocked : "no API key"));
}

// The attempt's request, asking for no more output than the call's hold has room for.
providers::ChatRequest attempt_request(const providers::ChatRequest& request_template,
                                       const AttemptPlan& attempt, const CallHold& hold) {
  providers::ChatRequest request = request_for(request_template, attempt.plan);
  if (request.max_tokens || hold.max_tokens() != std::numeric_limits<std::uint32_t>::max()) {
    request.max_tokens = hold.max_tokens();
  }
  return request;
}

// A failed attempt that streamed: its call recorded as far as it went, and what the page shows
// of it until the next attempt's stream starts (nothing when it streamed no text).
std::optional<UnfinishedAnswer> record_streamed_attempt(
    const RunConfig& config, const RunInput& input, const TurnSetup& setup,
    const AttemptPlan& attempt, const std::shared_ptr<const providers::ProviderClient>& client,
    StreamRead& read, const ProviderError& error, bool cancelled, EventSink& sink) {
  providers::NormalizedUsage usage =
      record_partial_call(config, input, setup, attempt, client, read, error, cancelled, sink);
  if (read.text.empty()) return std::nullopt;
  const fallback::ChainEntry& entry = attempt.plan.entry;
  return UnfinishedAnswer{std::move(read.text), entry.provider,
                          entry.model,          attempt.reason,
                          std::move(usage),     broken_off_mark(config, error, cancelled)};
}

}  // namespace

std::variant<TurnOutput, RunOutcome> stream_turn(const RunConfig& config, const RunInput& input,
                                                 const providers::ChatRequest& request_template,
                                                 EventSink& sink, const CancelToken& stop,
                                                 std::uint32_t step,
                                                 std::optional<std::string>& last_model_key,
                                                 std::optional<UnfinishedAnswer>* unfinished) {
  const TurnSetup setup = set_up_turn(config, request_template);
  // What the page shows of a failed attempt until the next attempt's stream starts.
  std::optional<UnfinishedAnswer> shown;
  const auto ending = [&](RunOutcome outcome) {
    if (unfinished != nullptr) *unfinished = std::move(shown);
    return outcome;
  };
  std::uint32_t attempts = 0;
  TurnAttempts bookkeeping;
  std::optional<std::string> pending_reset;  // a failed attempt's text still shown

  for (;;) {
    if (auto outcome = no_more_attempts(config, stop, bookkeeping, attempts)) {
      return ending(std::move(*outcome));
    }

    auto planned = plan_attempt(config, input, setup, bookkeeping);
    if (auto* outcome = std::get_if<RunOutcome>(&planned)) return ending(std::move(*outcome));
    const AttemptPlan& attempt = std::get<AttemptPlan>(planned);
    const fallback::ChainEntry& entry = attempt.plan.entry;

    warn_on_budgets(config, setup, attempt, sink);
    announce_model(attempt, sink, last_model_key);

    const auto found = config.providers.find(entry.provider);
    if (found == config.providers.end() || !found->second) {
      const ProviderError failure = not_configured(config, entry.provider);
      if (auto outcome = handle_turn_error(config, entry, failure, bookkeeping, sink, stop)) {
        return ending(std::move(*outcome));
      }
      continue;
    }
    const std::shared_ptr<const providers::ProviderClient>& client = found->second;

    auto held = hold_attempt_cost(config, setup, attempt, request_template);
    if (!held) return ending(budget_reached(config, attempt));
    CallHold hold = std::move(held).value();

    if (pending_reset) {
      sink.emit(ZuvidEvent{ZuvidEvent::StreamReset{std::move(*pending_reset)}});
      pending_reset.reset();
      shown.reset();
    }
    sink.emit(
        ZuvidEvent{ZuvidEvent::StepStarted{step, entry.provider, entry.model, attempt.reason}});
    providers::ProviderStream stream =
        client->stream_chat(attempt_request(request_template, attempt, hold), stop.child());
    StreamRead read = read_stream(stream, sink);
    if (read.finish && !read.failure) return turn_output(attempt, std::move(read), std::move(hold));

    ProviderError error = read.failure ? std::move(*read.failure)
                                       : ProviderError(ProviderErrorKind::interrupted,
                                                       "stream ended without completion");
    const bool cancelled = error.kind == ProviderErrorKind::cancelled || stop.is_cancelled();
    if (read.streamed) {
      // The page drops the partial text when the next attempt starts; a turn that ends first
      // keeps it as the answer, marked as broken off (the user saw it, and it was paid for).
      if (!cancelled) pending_reset = error.message;
      if (auto kept = record_streamed_attempt(config, input, setup, attempt, client, read, error,
                                              cancelled, sink)) {
        shown = std::move(kept);
      }
    }
    if (cancelled) return ending(stopped_outcome(config));
    if (auto outcome = handle_turn_error(config, entry, error, bookkeeping, sink, stop)) {
      return ending(std::move(*outcome));
    }
  }
}

}  // namespace zz::zuvid_core
