// Model fallback: the application-wide bookkeeping over the chain of (provider, model) entries
// (cooldowns, learned capabilities, context marks, the downgraded position), the choice of the
// entry for each model call with its OpenRouter routing, and the reaction to a failed call.
// Every operation is a plain function of the state and its inputs; the caller holds the state's
// mutex (FallbackCell) around each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/shared_locked.hpp"
#include "platform/text/result.hpp"
#include "pricing/price_table.hpp"
#include "providers/models.hpp"
#include "providers/provider_error.hpp"
#include "providers/records.hpp"

namespace zz::fallback {

using platform::runtime::MonoTime;
using providers::ProviderId;

// One model of one provider. The run-side form of the settings' chain entry (the settings record
// sits above this layer); two entries are equal when provider and model both are.
struct ChainEntry {
  ProviderId provider = ProviderId::openrouter;
  std::string model;
  friend bool operator==(const ChainEntry&, const ChainEntry&) = default;
};

// The chain and its six switches, as the settings hold them.
struct FallbackConfig {
  std::vector<ChainEntry> chain;
  bool downgrade_on_soft = true;
  bool fallback_on_error = true;
  bool openrouter_server_fallback = true;
  bool openrouter_cheapest = false;
  bool deny_data_collection = false;
  bool next_on_moderation = true;
  friend bool operator==(const FallbackConfig&, const FallbackConfig&) = default;
};

// The five OpenRouter models of a first start, every switch at its default.
FallbackConfig default_fallback_config();

// Why a plan is not on the first chain entry.
enum class FallbackReason : std::uint8_t {
  budget_near_limit,
  rate_limited,
  overloaded,
  server_error,
  network_error,
  insufficient_credits,
  spend_limit_reached,
  authentication_failed,
  context_too_long,
  lacks_tools,
  lacks_vision,
  moderation,
  primary_cooling_down,
  model_unavailable,
};
// "budget near limit", "rate limited", ..., "primary cooling down".
std::string_view reason_text(FallbackReason reason);

struct ModelRequirements {
  bool tools = false;
  bool vision = false;
  std::uint64_t min_ctx = 0;
};
// "tools=true vision=false min_ctx=12000"
std::string requirements_text(const ModelRequirements& req);
// The same in words for a person: "a model that supports tools and has a context of at least
// 12000 tokens".
std::string requirements_words(const ModelRequirements& req);

// Model keys taken out of the search for the rest of one turn (an entry that refused the
// request on moderation grounds would refuse it again).
using TurnSkips = std::set<std::string>;

// How the fallback sees prices and capabilities of a chain entry.
class ModelFacts {
 public:
  virtual ~ModelFacts() = default;
  virtual providers::ModelCaps capabilities(const ChainEntry& entry) const = 0;
  // Dollars per million tokens, (3 x in + out) / 4; nothing without a price.
  virtual std::optional<double> blended_price(const ChainEntry& entry) const = 0;
  virtual bool is_free(const ChainEntry& entry) const = 0;
};

// ModelFacts over a price table (the caller's copy, which must outlive this view).
class PriceTableFacts final : public ModelFacts {
 public:
  explicit PriceTableFacts(const pricing::PriceTable& table) : table_(table) {}
  providers::ModelCaps capabilities(const ChainEntry& entry) const override;
  std::optional<double> blended_price(const ChainEntry& entry) const override;
  bool is_free(const ChainEntry& entry) const override;

 private:
  const pricing::PriceTable& table_;
};

// What the budgets say of one chain entry.
struct BudgetGate {
  bool downgrade = false;  // a budget asks for a cheaper model
  bool allowed = true;     // no budget would be exceeded
};
using BudgetGateFn = std::function<BudgetGate(const ChainEntry&)>;

struct TurnPlan {
  struct OpenRouter {
    std::vector<std::string> models;  // the chosen model first
    nlohmann::json routing;           // an object
  };
  ChainEntry entry;
  std::optional<OpenRouter> openrouter;  // only for an OpenRouter entry
  std::size_t index = 0;
  std::optional<FallbackReason> reason;
};

struct FallbackError {
  struct EmptyChain {};
  struct BudgetReached {};
  struct NoCapableModel {
    std::string requirements;
  };
  std::variant<EmptyChain, BudgetReached, NoCapableModel> value;
  // "EmptyChain", "BudgetReached", "NoCapableModel { requirements: \"...\" }"
  std::string display() const;
};

struct FallbackAction {
  struct Retry {
    std::uint64_t delay_ms = 0;
  };
  struct Next {
    FallbackReason reason;
  };
  struct GiveUp {
    std::string message;
  };
  std::variant<Retry, Next, GiveUp> value;
};

struct ModelCooldown {
  MonoTime until;
  std::uint32_t count = 0;
  std::string cause;  // the failure that started it, as the user reads it
};

// The model cooldown the doubling starts from, and the longest it grows to.
inline constexpr std::chrono::seconds kFirstModelCooldown{120};
inline constexpr std::chrono::seconds kMaxModelCooldown{1800};
inline constexpr std::chrono::seconds kCreditsCooldown{1800};
inline constexpr std::chrono::seconds kProviderDayCooldown{86400};
inline constexpr std::uint64_t kDefaultRetryMs = 1000;
inline constexpr std::uint64_t kMaxRetryMs = 10000;
inline constexpr std::uint64_t kRetryJitterMs = 250;
// A provider's stated wait longer than this (a daily limit, a quota until tomorrow) is not
// worth a retry inside the turn: the model cools down for the stated wait instead, at most a
// day, and the chain moves on.
inline constexpr std::chrono::seconds kLongestRetriedWait = kFirstModelCooldown;

class FallbackState {
 public:
  // `clock` is read for the retry jitter (the time elapsed since the failure's instant); it is
  // borrowed and must outlive the state (null: the system clock). The process id is mixed into
  // the jitter, so two programs retrying the same provider spread apart.
  explicit FallbackState(FallbackConfig config, const platform::runtime::Clock* clock = nullptr);

  void load_learned_caps(providers::LearnedCaps caps) { learned_caps_ = std::move(caps); }
  const providers::LearnedCaps& learned_caps() const { return learned_caps_; }

  // Installs the config; another chain resets the position to 0, an identical one keeps it.
  void set_chain(FallbackConfig config);
  const FallbackConfig& config() const { return config_; }

  // At a run's start.
  void clear_context_marks() { context_marks_.clear(); }

  // A key added or changed for `provider`: its calls may work again at once.
  void clear_provider_cooldown(ProviderId provider) {
    provider_cooldowns_.erase(provider);
    provider_cooldown_causes_.erase(provider);
  }

  Result<TurnPlan, FallbackError> openrouter_routing(const ModelRequirements& req,
                                                     const ModelFacts& facts,
                                                     const BudgetGateFn& budget_gate, MonoTime now,
                                                     const TurnSkips& skips = {});

  // `attempt`: earlier failures of this entry within the current turn.
  FallbackAction on_provider_error(const ChainEntry& entry, const providers::ProviderError& error,
                                   std::uint32_t attempt, MonoTime now);

  bool is_cooling_down(const ChainEntry& entry, MonoTime now) const;
  // "cooling down for 1 min 40 s after: network: Failed to connect"; nothing when not cooling.
  // Without the cause ("cooling down for 1 min 40 s") where the reader sees it beside.
  std::optional<std::string> cooldown_words(const ChainEntry& entry, MonoTime now,
                                            bool with_cause = true) const;
  // The failure words that started the cooldown the entry waits for; nothing when not cooling.
  std::optional<std::string> cooldown_cause(const ChainEntry& entry, MonoTime now) const;
  bool usable_entry(const ChainEntry& entry, const ModelRequirements& req, const ModelFacts& facts,
                    MonoTime now, const TurnSkips& skips = {}) const;
  // Why the search passes the entry over, in words ("lacks tool support", "cooling down", ...);
  // nothing when it is usable.
  std::optional<std::string> passed_over_reason(const ChainEntry& entry,
                                                const ModelRequirements& req,
                                                const ModelFacts& facts, MonoTime now,
                                                const TurnSkips& skips = {},
                                                bool with_cause = true) const;

  // Read access for the run and for tests.
  std::size_t position() const { return position_; }
  std::optional<FallbackReason> last_reason() const { return last_reason_; }
  const std::map<std::string, ModelCooldown>& model_cooldowns() const { return model_cooldowns_; }
  const std::map<ProviderId, MonoTime>& provider_cooldowns() const { return provider_cooldowns_; }
  const std::set<std::string>& context_marks() const { return context_marks_; }

  // Replaces the process id mixed into the retry jitter (tests).
  void set_jitter_seed(std::uint64_t seed) { jitter_seed_ = seed; }

 private:
  // `at_least`: the provider's stated wait, which the cooldown does not end before.
  void cool_model(const std::string& key, MonoTime now, std::string cause,
                  std::optional<std::uint64_t> at_least_ms = std::nullopt);
  void cool_provider(ProviderId provider, MonoTime until, std::string cause);
  std::uint64_t jitter_ms(MonoTime now) const;
  // The later of the entry's model and provider cooldowns still running, with its cause.
  std::optional<std::pair<MonoTime, const std::string*>> running_cooldown(const ChainEntry& entry,
                                                                          MonoTime now) const;

  FallbackConfig config_;
  const platform::runtime::Clock* clock_;
  std::uint64_t jitter_seed_;
  std::map<std::string, ModelCooldown> model_cooldowns_;
  std::map<ProviderId, MonoTime> provider_cooldowns_;
  std::map<ProviderId, std::string> provider_cooldown_causes_;
  providers::LearnedCaps learned_caps_;
  std::set<std::string> context_marks_;
  std::size_t position_ = 0;
  std::optional<FallbackReason> last_reason_;
};

// The application's one FallbackState behind its lock. The lock is held for the function run
// only, never across a wait.
class FallbackCell {
 public:
  explicit FallbackCell(FallbackState state) : state_(std::move(state)) {}
  template <class F>
  auto with(F&& f) {
    return state_.update(std::forward<F>(f));
  }
  // A key added or changed for the provider (the key store's change hook).
  void key_changed(ProviderId provider) {
    with([&](FallbackState& s) { s.clear_provider_cooldown(provider); });
  }

 private:
  platform::runtime::SharedLocked<FallbackState> state_;
};

}  // namespace zz::fallback
