#include "zuvid-core/turn.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "fallback/fallback.hpp"
#include "platform/text/time.hpp"
#include "pricing/price_table.hpp"
#include "providers/models.hpp"
#include "zuvid-core/budgets.hpp"
#include "zuvid-core/usage.hpp"
#include "zuvid-core/waits.hpp"

namespace zz::zuvid_core {

namespace {

using platform::runtime::CancelToken;
using providers::ProviderError;
using providers::ProviderErrorKind;
using providers::ProviderId;
using providers::StreamEvent;

constexpr double kContextMargin = 1.15;

std::uint64_t ceil_quarter(std::uint64_t bytes) { return bytes / 4 + (bytes % 4 != 0 ? 1 : 0); }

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

platform::runtime::UtcTime utc_now(const RunConfig& config) {
  return config.clock ? config.clock->utc_now() : platform::text::now_utc();
}

platform::runtime::MonoTime monotonic_now(const RunConfig& config) {
  return config.clock ? config.clock->monotonic_now() : std::chrono::steady_clock::now();
}

// What one call to the entry would cost by the price table: prompt and answer at the rates in
// force, plus a per-request fee. Cached, cache-write and image terms are left out.
double projected_cost(const pricing::PriceTable& prices, const fallback::ChainEntry& entry,
                      std::uint64_t input_estimate, std::uint64_t output_estimate,
                      platform::runtime::UtcTime now) {
  if (entry.provider == ProviderId::ollama) return 0.0;
  const pricing::ModelPrice* price = pricing::lookup_price(prices, entry.provider, entry.model);
  if (price == nullptr) return 0.0;
  const pricing::Rates rates = pricing::effective_rates(*price, input_estimate, now);
  return (static_cast<double>(input_estimate) * rates.in +
          static_cast<double>(output_estimate) * rates.out) /
             1'000'000.0 +
         price->per_request.value_or(0.0);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

RunOutcome stopped_outcome(const RunConfig& config) {
  if (config.estop && config.estop->latched()) return RunOutcome{RunOutcome::EStopped{}};
  return RunOutcome{RunOutcome::Cancelled{}};
}

}  // namespace

std::variant<TurnOutput, RunOutcome> stream_turn(const RunConfig& config, const RunInput& input,
                                                 const providers::ChatRequest& request_template,
                                                 EventSink& sink, const CancelToken& stop,
                                                 std::uint32_t step,
                                                 std::optional<std::string>& last_model_key) {
  storage::UsageStore& store = *config.usage_store;

  const std::uint64_t input_estimate = estimate_request_tokens(request_template);
  const std::uint32_t images = template_images(request_template);
  fallback::ModelRequirements requirements;
  requirements.min_ctx = saturate_u64(kContextMargin * static_cast<double>(input_estimate));
  requirements.tools = !request_template.tools.empty();
  requirements.vision = images > 0;
  const std::uint64_t output_estimate = estimate_output_tokens(store, config.max_tokens);

  std::uint32_t attempts = 0;
  TurnAttempts bookkeeping;

  for (;;) {
    if (attempts >= config.max_attempts) {
      return RunOutcome{RunOutcome::Paused{fmt::format(
          "{} attempts failed: {}", config.max_attempts, join(bookkeeping.notes, " | "))}};
    }
    ++attempts;
    if (config.estop && config.estop->latched()) return RunOutcome{RunOutcome::EStopped{}};
    if (stop.is_cancelled()) return RunOutcome{RunOutcome::Cancelled{}};

    const CallScope scope = start_call_record(config, input.session_id, input.run_id);
    // Copies for the whole attempt: planning and budget checks never wait for a writer.
    const pricing::PriceTable prices = config.prices->snapshot();
    const BudgetConfig budgets = config.budgets->snapshot();

    const fallback::PriceTableFacts facts(prices);
    const fallback::BudgetGateFn gate = [&](const fallback::ChainEntry& entry) {
      const double cost = projected_cost(prices, entry, input_estimate, output_estimate, scope.now);
      auto statuses = check_budgets(budgets, store, scope, entry.provider, cost);
      if (!statuses) return fallback::BudgetGate{false, true};
      fallback::BudgetGate answer;
      for (const auto& s : *statuses) {
        if (s.level != BudgetLevel::ok && s.action_on_soft != SoftAction::warn) {
          answer.downgrade = true;
        }
        if (s.level == BudgetLevel::hard) answer.allowed = false;
      }
      return answer;
    };
    const auto now_mono = monotonic_now(config);
    auto planned = config.fallback->with([&](fallback::FallbackState& state) {
      return state.openrouter_routing(requirements, facts, gate, now_mono);
    });

    if (!planned) {
      const fallback::FallbackError& error = planned.error();
      if (std::holds_alternative<fallback::FallbackError::BudgetReached>(error.value)) {
        auto statuses = check_budgets(budgets, store, scope, ProviderId::openrouter, 0.0);
        if (!statuses) return RunOutcome{RunOutcome::BudgetReached{""}};
        std::vector<std::string> lines;
        for (const auto& s : *statuses) {
          if (s.spent_usd >= s.soft_usd) lines.push_back(over_budget_line(s));
        }
        return RunOutcome{RunOutcome::BudgetReached{join(lines, ", ")}};
      }
      std::string detail = error.display();
      if (!bookkeeping.notes.empty()) {
        detail = fmt::format("{}; errors: {}", detail, join(bookkeeping.notes, " | "));
      }
      return RunOutcome{RunOutcome::NoModel{std::move(detail)}};
    }
    fallback::TurnPlan plan = std::move(planned).value();
    const fallback::ChainEntry& entry = plan.entry;

    const double cost = projected_cost(prices, entry, input_estimate, output_estimate, scope.now);
    if (auto statuses = check_budgets(budgets, store, scope, entry.provider, cost)) {
      bool warn = false;
      for (const auto& s : *statuses) warn = warn || s.level != BudgetLevel::ok;
      if (warn) sink.emit(ZuvidEvent{ZuvidEvent::BudgetWarning{std::move(statuses).value()}});
    }

    std::optional<std::string> reason;
    if (plan.reason) reason = std::string(fallback::reason_text(*plan.reason));

    std::string key = providers::model_key(entry.provider, entry.model);
    if (!last_model_key || *last_model_key != key) {
      sink.emit(ZuvidEvent{ZuvidEvent::ModelSwitched{last_model_key, key, reason}});
      last_model_key = std::move(key);
    }

    const auto found = config.providers.find(entry.provider);
    if (found == config.providers.end() || !found->second) {
      const ProviderError failure = ProviderError::from_string(
          ProviderErrorKind::auth, fmt::format("provider {} is not configured (no API key)",
                                               providers::provider_name(entry.provider)));
      if (auto outcome = handle_turn_error(config, entry, failure, bookkeeping, sink, stop)) {
        return std::move(*outcome);
      }
      continue;
    }
    const std::shared_ptr<const providers::ProviderClient>& client = found->second;

    sink.emit(ZuvidEvent{ZuvidEvent::StepStarted{step, entry.provider, entry.model, reason}});

    providers::ChatRequest request = request_template;
    request.model = entry.model;
    if (plan.openrouter) {
      request.openrouter =
          providers::OpenRouterExtras{plan.openrouter->models, plan.openrouter->routing};
    } else {
      request.openrouter.reset();
    }

    providers::ProviderStream stream = client->stream_chat(std::move(request), stop.child());
    std::string text;
    std::vector<providers::ToolCall> tool_calls;
    std::optional<StreamEvent::Finished> finish;
    std::optional<ProviderError> failure;
    bool streamed = false;
    while (auto item = stream.next()) {
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, StreamEvent::TextDelta>) {
              streamed = true;
              text += e.text;
              sink.emit(ZuvidEvent{ZuvidEvent::TextDelta{std::move(e.text)}});
            } else if constexpr (std::is_same_v<T, StreamEvent::ReasoningDelta>) {
              streamed = true;
              sink.emit(ZuvidEvent{ZuvidEvent::ReasoningDelta{std::move(e.text)}});
            } else if constexpr (std::is_same_v<T, StreamEvent::ToolCallDelta>) {
              streamed = true;
            } else if constexpr (std::is_same_v<T, StreamEvent::ToolCallDone>) {
              tool_calls.push_back(std::move(e.call));
            } else if constexpr (std::is_same_v<T, StreamEvent::Finished>) {
              finish = std::move(e);
            } else {
              failure = std::move(e.error);
            }
          },
          item->value);
    }

    if (finish && !failure) {
      TurnOutput out;
      out.usage = std::move(finish->usage);
      out.provider = entry.provider;
      out.model_requested = entry.model;
      out.text = std::move(text);
      out.tool_calls = std::move(tool_calls);
      out.model_actual = std::move(finish->model_actual);
      out.fallback_reason = std::move(reason);
      out.usage_reported = finish->usage_reported;
      return out;
    }

    ProviderError error =
        failure ? std::move(*failure)
                : ProviderError(ProviderErrorKind::interrupted, "stream ended without completion");
    const bool cancelled = error.kind == ProviderErrorKind::cancelled || stop.is_cancelled();

    if (streamed) {
      // What the broken call cost so far, from the sizes alone; a later lookup may correct it.
      providers::NormalizedUsage usage;
      usage.input_tokens = input_estimate;
      usage.output_tokens = ceil_quarter(text.size());
      usage.image_count = images;
      usage.cost_source = providers::CostSource::estimated;
      usage = pricing::call_cost(prices, entry.provider, entry.model, entry.model, std::move(usage),
                                 utc_now(config));
      std::string partial_reason =
          cancelled ? std::string("cancelled") : "interrupted: " + error.kind.display_name();
      const std::string record_id = record_usage(
          store, input.session_id, input.run_id, std::nullopt, entry.provider, entry.model,
          entry.model, std::move(usage), std::move(partial_reason), config.clock.get());
      spawn_usage_reconcile(config, client, error.generation_id, record_id);
      if (!cancelled) sink.emit(ZuvidEvent{ZuvidEvent::StreamReset{error.message}});
    }
    if (cancelled) return stopped_outcome(config);

    if (auto outcome = handle_turn_error(config, entry, error, bookkeeping, sink, stop)) {
      return std::move(*outcome);
    }
  }
}

}  // namespace zz::zuvid_core
