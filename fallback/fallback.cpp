#include "fallback/fallback.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "providers/provider_facts.hpp"

namespace zz::fallback {

using providers::ProviderErrorKind;

namespace {

constexpr std::string_view kReasonTexts[] = {
    "budget near limit",
    "rate limited",
    "overloaded",
    "server error",
    "network error",
    "insufficient credits",
    "spend limit reached",
    "authentication failed",
    "context too long",
    "model lacks tool support",
    "model lacks image input",
    "moderation",
    "primary cooling down",
    "model not available",
};

const platform::runtime::Clock& system_clock() {
  static const platform::runtime::SystemClock clock;
  return clock;
}

bool same_chain(const std::vector<ChainEntry>& a, const std::vector<ChainEntry>& b) {
  return a == b;
}

}  // namespace

FallbackConfig default_fallback_config() {
  FallbackConfig config;
  for (std::string_view model :
       {"openai/gpt-5.4-mini", "google/gemini-3-flash-preview", "anthropic/claude-haiku-5.5",
        "google/gemini-2.5-flash-lite", "qwen/qwen3.7-flash"}) {
    config.chain.push_back({ProviderId::openrouter, std::string(model)});
  }
  return config;
}

std::string_view reason_text(FallbackReason reason) {
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

std::string requirements_text(const ModelRequirements& req) {
  return fmt::format("tools={} vision={} min_ctx={}", req.tools, req.vision, req.min_ctx);
}

std::string requirements_words(const ModelRequirements& req) {
  std::vector<std::string> needs;
  if (req.tools) needs.emplace_back("supports tools");
  if (req.vision) needs.emplace_back("reads images");
  needs.push_back(fmt::format("has a context of at least {} {}", req.min_ctx,
                              req.min_ctx == 1 ? "token" : "tokens"));
  std::string out = "a model that ";
  for (std::size_t i = 0; i < needs.size(); ++i) {
    if (i > 0) out += i + 1 == needs.size() ? " and " : ", ";
    out += needs[i];
  }
  return out;
}

std::string FallbackError::display() const {
  if (std::holds_alternative<EmptyChain>(value)) return "EmptyChain";
  if (std::holds_alternative<BudgetReached>(value)) return "BudgetReached";
  return fmt::format("NoCapableModel {{ requirements: \"{}\" }}",
                     std::get<NoCapableModel>(value).requirements);
}

// ---- Price-table facts ----------------------------------------------------------------------

providers::ModelCaps PriceTableFacts::capabilities(const ChainEntry& entry) const {
  providers::ModelCaps caps;
  if (const auto* price = pricing::lookup_price(table_, entry.provider, entry.model)) {
    caps.tools = price->tools;
    caps.vision = price->vision;
    caps.context = price->context;
  }
  return caps;
}

std::optional<double> PriceTableFacts::blended_price(const ChainEntry& entry) const {
  if (providers::provider_facts(entry.provider).free) return 0.0;
  if (const auto* price = pricing::lookup_price(table_, entry.provider, entry.model)) {
    return (3.0 * price->in + price->out) / 4.0;
  }
  return std::nullopt;
}

bool PriceTableFacts::is_free(const ChainEntry& entry) const {
  if (providers::provider_facts(entry.provider).free) return true;
  auto blended = blended_price(entry);
  return blended && *blended == 0.0;
}

// ---- State ----------------------------------------------------------------------------------

FallbackState::FallbackState(FallbackConfig config, const platform::runtime::Clock* clock)
    : config_(std::move(config)),
      clock_(clock ? clock : &system_clock()),
      jitter_seed_(static_cast<std::uint64_t>(::getpid())) {}

void FallbackState::set_chain(FallbackConfig config) {
  if (!same_chain(config_.chain, config.chain)) position_ = 0;
  config_ = std::move(config);
}

bool FallbackState::is_cooling_down(const ChainEntry& entry, MonoTime now) const {
  if (auto it = model_cooldowns_.find(providers::model_key(entry.provider, entry.model));
      it != model_cooldowns_.end() && it->second.until > now) {
    return true;
  }
  auto it = provider_cooldowns_.find(entry.provider);
  return it != provider_cooldowns_.end() && it->second > now;
}

bool FallbackState::usable_entry(const ChainEntry& entry, const ModelRequirements& req,
                                 const ModelFacts& facts, MonoTime now,
                                 const TurnSkips& skips) const {
  return !passed_over_reason(entry, req, facts, now, skips);
}

std::optional<std::string> FallbackState::passed_over_reason(const ChainEntry& entry,
                                                             const ModelRequirements& req,
                                                             const ModelFacts& facts, MonoTime now,
                                                             const TurnSkips& skips,
                                                             bool with_cause) const {
  const std::string key = providers::model_key(entry.provider, entry.model);
  providers::ModelCaps caps = facts.capabilities(entry);
  if (auto it = learned_caps_.find(key); it != learned_caps_.end()) {
    if (it->second.tools) caps.tools = it->second.tools;
    if (it->second.vision) caps.vision = it->second.vision;
    if (it->second.context) caps.context = it->second.context;
  }
  if (req.tools && caps.tools == false) return "lacks tool support";
  if (req.vision && caps.vision == false) return "lacks image input";
  if (caps.context && *caps.context < req.min_ctx) {
    return fmt::format("context of {} tokens is too small", *caps.context);
  }
  if (context_marks_.contains(key)) return "context too long in this run";
  if (skips.contains(key)) return "refused the request on moderation grounds";
  if (auto words = cooldown_words(entry, now, with_cause)) return words;
  return std::nullopt;
}

namespace {

// "1 h 5 min", "1 min 40 s", "30 s": the time left, rounded up to the second.
std::string wait_words(std::chrono::steady_clock::duration left) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(left).count();
  if (duration_cast<seconds>(left) < left) ++secs;
  if (secs >= 3600) {
    const auto mins = (secs + 59) / 60;
    return mins % 60 ? fmt::format("{} h {} min", mins / 60, mins % 60)
                     : fmt::format("{} h", mins / 60);
  }
  if (secs >= 60) {
    return secs % 60 ? fmt::format("{} min {} s", secs / 60, secs % 60)
                     : fmt::format("{} min", secs / 60);
  }
  return fmt::format("{} s", secs);
}

// What started a cooldown, as the user reads it: the kind, the HTTP status when there was one,
// and the provider's message.
std::string cause_words(const providers::ProviderError& e) { return providers::error_words(e); }

}  // namespace

std::optional<std::string> FallbackState::cooldown_words(const ChainEntry& entry, MonoTime now,
                                                         bool with_cause) const {
  const auto running = running_cooldown(entry, now);
  if (!running) return std::nullopt;
  const auto& [until, cause] = *running;
  std::string words = "cooling down for " + wait_words(until - now);
  if (with_cause && cause != nullptr && !cause->empty()) words += " after: " + *cause;
  return words;
}

std::optional<std::string> FallbackState::cooldown_cause(const ChainEntry& entry,
                                                         MonoTime now) const {
  const auto running = running_cooldown(entry, now);
  if (!running || running->second == nullptr) return std::nullopt;
  return *running->second;
}

std::optional<std::pair<MonoTime, const std::string*>> FallbackState::running_cooldown(
    const ChainEntry& entry, MonoTime now) const {
  // The later of the two ends is the one the entry waits for.
  std::optional<MonoTime> until;
  const std::string* cause = nullptr;
  if (auto it = model_cooldowns_.find(providers::model_key(entry.provider, entry.model));
      it != model_cooldowns_.end() && it->second.until > now) {
    until = it->second.until;
    cause = &it->second.cause;
  }
  if (auto it = provider_cooldowns_.find(entry.provider);
      it != provider_cooldowns_.end() && it->second > now && (!until || it->second > *until)) {
    until = it->second;
    auto c = provider_cooldown_causes_.find(entry.provider);
    cause = c != provider_cooldown_causes_.end() ? &c->second : nullptr;
  }
  if (!until) return std::nullopt;
  return std::pair{*until, cause};
}

Result<TurnPlan, FallbackError> FallbackState::openrouter_routing(const ModelRequirements& req,
                                                                  const ModelFacts& facts,
                                                                  const BudgetGateFn& budget_gate,
                                                                  MonoTime now,
                                                                  const TurnSkips& skips) {
  const auto& chain = config_.chain;
  if (chain.empty()) return err(FallbackError{FallbackError::EmptyChain{}});
  position_ = std::min(position_, chain.size() - 1);

  if (config_.downgrade_on_soft && budget_gate(chain[position_]).downgrade) {
    const double p =
        facts.blended_price(chain[position_]).value_or(std::numeric_limits<double>::infinity());
    for (std::size_t j = position_ + 1; j < chain.size(); ++j) {
      if (!usable_entry(chain[j], req, facts, now, skips)) continue;
      auto price = facts.blended_price(chain[j]);
      if (price && p > *price) {
        position_ = j;
        last_reason_ = FallbackReason::budget_near_limit;
        break;
      }
    }
  }

  std::optional<std::size_t> taken;
  bool budget_blocked = false;
  for (std::size_t i = position_; i < chain.size(); ++i) {
    if (!usable_entry(chain[i], req, facts, now, skips)) continue;
    if (facts.is_free(chain[i]) || budget_gate(chain[i]).allowed) {
      taken = i;
      break;
    }
    budget_blocked = true;
  }
  if (!taken) {
    if (budget_blocked) return err(FallbackError{FallbackError::BudgetReached{}});
    return err(FallbackError{FallbackError::NoCapableModel{requirements_text(req)}});
  }

  TurnPlan plan;
  plan.entry = chain[*taken];
  plan.index = *taken;
  if (*taken == 0) {
    last_reason_.reset();
  } else {
    plan.reason = last_reason_.value_or(FallbackReason::primary_cooling_down);
  }

  if (plan.entry.provider == ProviderId::openrouter) {
    TurnPlan::OpenRouter extras;
    extras.models.push_back(plan.entry.model);
    if (config_.openrouter_server_fallback) {
      for (std::size_t i = *taken + 1; i < chain.size() && extras.models.size() < 3; ++i) {
        if (chain[i].provider != ProviderId::openrouter) continue;
        if (!usable_entry(chain[i], req, facts, now, skips) || !budget_gate(chain[i]).allowed)
          continue;
        extras.models.push_back(chain[i].model);
      }
    }
    // nlohmann objects keep their keys sorted, which is the order the routing object needs.
    extras.routing = nlohmann::json::object();
    extras.routing["allow_fallbacks"] = true;
    if (config_.deny_data_collection) extras.routing["data_collection"] = "deny";
    extras.routing["require_parameters"] = true;
    if (config_.openrouter_cheapest) extras.routing["sort"] = "price";
    plan.openrouter = std::move(extras);
  }
  return plan;
}

std::uint64_t FallbackState::jitter_ms(MonoTime now) const {
  const MonoTime read = clock_->monotonic_now();
  std::uint64_t nanos = 0;
  if (read >= now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(read - now);
    nanos = static_cast<std::uint64_t>(elapsed.count() % 1'000'000'000);
  }
  return (jitter_seed_ ^ nanos) % kRetryJitterMs;
}

void FallbackState::cool_provider(ProviderId provider, MonoTime until, std::string cause) {
  provider_cooldowns_[provider] = until;
  provider_cooldown_causes_[provider] = std::move(cause);
}

void FallbackState::cool_model(const std::string& key, MonoTime now, std::string cause,
                               std::optional<std::uint64_t> at_least_ms) {
  auto [it, inserted] = model_cooldowns_.try_emplace(key, ModelCooldown{now, 0, {}});
  it->second.cause = std::move(cause);
  const std::uint32_t n = it->second.count;
  const auto doubled = kFirstModelCooldown * (std::int64_t{1} << std::min<std::uint32_t>(n, 10));
  std::chrono::milliseconds d = std::min<std::chrono::seconds>(doubled, kMaxModelCooldown);
  if (at_least_ms) {
    const auto stated = std::chrono::milliseconds(std::min<std::uint64_t>(
        *at_least_ms, std::chrono::milliseconds(kProviderDayCooldown).count()));
    d = std::max(d, stated);
  }
  // Saturate: after four billion cooldowns the count stays put rather than wrap to 0.
  if (n != std::numeric_limits<std::uint32_t>::max()) it->second.count = n + 1;
  it->second.until = now + d;
}

FallbackAction FallbackState::on_provider_error(const ChainEntry& entry,
                                                const providers::ProviderError& error,
                                                std::uint32_t attempt, MonoTime now) {
  using Tag = ProviderErrorKind::Tag;
  const Tag tag = error.kind.tag();
  const bool retryable = tag == Tag::rate_limited || tag == Tag::overloaded || tag == Tag::server ||
                         tag == Tag::network || tag == Tag::timeout || tag == Tag::interrupted;
  // A stated wait beyond what a turn waits for: no retry, the model rests until then.
  const bool long_wait =
      error.retry_after_ms &&
      *error.retry_after_ms >
          static_cast<std::uint64_t>(std::chrono::milliseconds(kLongestRetriedWait).count());
  if (attempt == 0 && retryable && !long_wait) {
    const std::uint64_t base =
        error.retry_after_ms ? std::min(*error.retry_after_ms, kMaxRetryMs) : kDefaultRetryMs;
    if (base == 0) return {FallbackAction::Retry{0}};
    return {FallbackAction::Retry{base + jitter_ms(now)}};
  }
  if (!config_.fallback_on_error && tag != Tag::cancelled) {
    return {FallbackAction::GiveUp{error.message + " (fallback on errors is off)"}};
  }

  const std::string key = providers::model_key(entry.provider, entry.model);
  auto next = [&](FallbackReason reason) {
    last_reason_ = reason;
    return FallbackAction{FallbackAction::Next{reason}};
  };
  switch (tag) {
    case Tag::rate_limited:
      cool_model(key, now, cause_words(error), error.retry_after_ms);
      return next(FallbackReason::rate_limited);
    case Tag::overloaded:
      cool_model(key, now, cause_words(error), error.retry_after_ms);
      return next(FallbackReason::overloaded);
    case Tag::server:
    case Tag::interrupted:
      cool_model(key, now, cause_words(error), error.retry_after_ms);
      return next(FallbackReason::server_error);
    case Tag::network:
    case Tag::timeout:
      cool_model(key, now, cause_words(error), error.retry_after_ms);
      return next(FallbackReason::network_error);
    case Tag::model_not_found:
      // Well formed but not served to this key: the next entry may take it, and this one is
      // not asked again before its cooldown ends.
      cool_model(key, now, cause_words(error));
      return next(FallbackReason::model_unavailable);
    case Tag::insufficient_credits:
      cool_provider(entry.provider, now + kCreditsCooldown, cause_words(error));
      return next(FallbackReason::insufficient_credits);
    case Tag::spend_limit:
      cool_provider(entry.provider, now + kProviderDayCooldown, cause_words(error));
      return next(FallbackReason::spend_limit_reached);
    case Tag::auth:
      cool_provider(entry.provider, now + kProviderDayCooldown, cause_words(error));
      return next(FallbackReason::authentication_failed);
    case Tag::context_too_long:
      context_marks_.insert(key);
      return next(FallbackReason::context_too_long);
    case Tag::unsupported:
      if (error.kind.capability() == providers::Capability::vision) {
        learned_caps_[key].vision = false;
        return next(FallbackReason::lacks_vision);
      }
      learned_caps_[key].tools = false;
      return next(FallbackReason::lacks_tools);
    case Tag::moderation:
      if (config_.next_on_moderation) return next(FallbackReason::moderation);
      return {FallbackAction::GiveUp{error.message}};
    case Tag::bad_request:
    case Tag::cancelled:
    case Tag::decode:
      break;
  }
  return {FallbackAction::GiveUp{error.message}};
}

}  // namespace zz::fallback
