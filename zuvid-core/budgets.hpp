// Budgets: how each spending limit stands once a call's projected cost is added, the guess of
// an answer's length that the projection needs, and the figures of the usage panel. Everything
// here only reads its arguments and the usage store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/runtime/shared_locked.hpp"
#include "platform/text/result.hpp"
#include "platform/text/time.hpp"
#include "providers/records.hpp"
#include "storage/usage_store.hpp"

namespace zz::zuvid_core {

using platform::text::SysTime;
using providers::ProviderId;

// The run-side forms of the settings' budget records (the settings record sits above this
// layer and hands its budgets down as these values).
enum class BudgetScope : std::uint8_t { message, run, session, day, month, provider_limit };
enum class SoftAction : std::uint8_t { warn, downgrade, warn_and_downgrade };
enum class BudgetLevel : std::uint8_t { ok, soft, hard };

inline constexpr std::string_view kBudgetScopeNames[] = {"message", "run",   "session",
                                                         "day",     "month", "provider_limit"};
inline constexpr std::string_view kSoftActionNames[] = {"warn", "downgrade", "warn_and_downgrade"};
inline constexpr std::string_view kBudgetLevelNames[] = {"ok", "soft", "hard"};
inline std::span<const std::string_view> json_enum_names(BudgetScope) { return kBudgetScopeNames; }
inline std::span<const std::string_view> json_enum_names(SoftAction) { return kSoftActionNames; }
inline std::span<const std::string_view> json_enum_names(BudgetLevel) { return kBudgetLevelNames; }

// "Message", "Run", "Session", "Day", "Month", "ProviderLimit".
std::string_view budget_scope_display_name(BudgetScope scope);

struct Budget {
  BudgetScope scope = BudgetScope::message;
  std::optional<ProviderId> provider;  // absent: every provider
  double hard_usd = 0.0;
  double soft_pct = 80.0;
  SoftAction action_on_soft = SoftAction::warn_and_downgrade;
  bool enabled = true;
  friend bool operator==(const Budget&, const Budget&) = default;
};

// The budgets in force and the OpenRouter key's remaining credit.
struct BudgetConfig {
  std::optional<double> openrouter_remaining;
  std::vector<Budget> budgets;
  friend bool operator==(const BudgetConfig&, const BudgetConfig&) = default;
};

// The application's BudgetConfig behind its read-write lock; callers copy and let go.
class BudgetCell {
 public:
  explicit BudgetCell(BudgetConfig config = {}) : config_(std::move(config)) {}
  BudgetConfig snapshot() const { return config_.snapshot(); }
  void set_budgets(std::vector<Budget> budgets) {
    config_.update([&](BudgetConfig& c) { c.budgets = std::move(budgets); });
  }
  void set_openrouter_remaining(std::optional<double> remaining) {
    config_.update([&](BudgetConfig& c) { c.openrouter_remaining = remaining; });
  }

 private:
  platform::runtime::SharedLocked<BudgetConfig> config_;
};

// One call's (or one usage request's) place in time and in the conversation.
struct CallScope {
  std::string session_id;
  std::string run_id;  // empty: no run
  SysTime now;
  std::int32_t utc_offset_seconds = 0;  // local time minus UTC
};

struct BudgetStatus {
  BudgetScope scope = BudgetScope::message;
  std::optional<ProviderId> provider;
  double spent_usd = 0.0;
  double projected_usd = 0.0;
  double soft_usd = 0.0;
  double hard_usd = 0.0;
  BudgetLevel level = BudgetLevel::ok;
  SoftAction action_on_soft = SoftAction::warn;
  friend bool operator==(const BudgetStatus&, const BudgetStatus&) = default;
};
// Declaration order; an absent provider and non-finite amounts as null.
void write_json(platform::json::Writer& w, const BudgetStatus& s);

struct ScopeUsage {
  BudgetScope scope = BudgetScope::session;
  storage::UsageTotals totals;
  std::optional<double> hard_usd;
  std::optional<double> soft_usd;
  friend bool operator==(const ScopeUsage&, const ScopeUsage&) = default;
};

struct UsageSummary {
  std::optional<ScopeUsage> message;
  std::optional<ScopeUsage> run;
  ScopeUsage session;
  ScopeUsage day;
  ScopeUsage month;
};

// {"scope":..,"totals":{..},"hard_usd":..,"soft_usd":..}; absent limits as null.
void write_json(platform::json::Writer& w, const ScopeUsage& usage);
// {"message":..,"run":..,"session":..,"day":..,"month":..}; an unasked scope as null.
void write_json(platform::json::Writer& w, const UsageSummary& summary);

// Start of the local day or month (scope day or month) containing `now`, as a UTC instant.
SysTime budget_window_start(BudgetScope scope, SysTime now, std::int32_t utc_offset_seconds);

// The records a scope counts; nothing for message and provider_limit (they count as 0).
std::optional<storage::UsageFilter> usage_filter(BudgetScope scope, const CallScope& call);

inline constexpr std::uint64_t kRecentOutputSamples = 20;
inline constexpr std::uint64_t kDefaultOutputEstimate = 800;

// The 75th percentile of the last 20 answers' output tokens (at least 1), 800 without any,
// never more than max_tokens.
std::uint64_t estimate_output_tokens(storage::UsageStore& store, std::uint32_t max_tokens);

// Every applicable budget's status for a call to `provider` costing `projected_cost_usd`.
// Fails with the store's message; statuses computed before the failure are dropped.
Result<std::vector<BudgetStatus>, std::string> check_budgets(const BudgetConfig& config,
                                                             storage::UsageStore& store,
                                                             const CallScope& scope,
                                                             ProviderId provider,
                                                             double projected_cost_usd);

// What one call costs by the price table: its prompt and per-request fee, and each token of
// its answer.
struct CallPrice {
  double fixed_usd = 0;
  double per_output_token_usd = 0;
};

// The estimate a call in flight holds against the budgets (see storage::HeldCosts), released
// when this handle goes: after the call's usage has been recorded, or when it produced nothing.
class CallHold {
 public:
  CallHold() = default;
  CallHold(storage::UsageStore* store, std::uint64_t id, std::uint32_t max_tokens)
      : store_(store), id_(id), max_tokens_(max_tokens) {}
  CallHold(CallHold&& o) noexcept;
  CallHold& operator=(CallHold&& o) noexcept;
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold() { release(); }
  void release();
  // The call's output limit: at most what the tightest remaining hard budget buys.
  std::uint32_t max_tokens() const { return max_tokens_; }

 private:
  storage::UsageStore* store_ = nullptr;
  std::uint64_t id_ = 0;
  std::uint32_t max_tokens_ = 0;
};

// Checks and holds in one step: the room the tightest enabled hard budget for `provider` leaves
// after what is recorded and held (the OpenRouter credit included), less the call's fixed cost,
// bounds its output limit (at most `max_tokens`); the call then holds its cost at that limit, so
// no answer and no set of calls in flight can pass a hard limit. Fails when no token fits.
Result<CallHold, std::string> hold_call_cost(const BudgetConfig& config, storage::UsageStore& store,
                                             const CallScope& scope, ProviderId provider,
                                             const CallPrice& price, std::uint32_t max_tokens);

// "Day $5.0213/$5.00"
std::string over_budget_line(const BudgetStatus& status);

Result<UsageSummary, std::string> budget_status(const BudgetConfig& config,
                                                storage::UsageStore& store, const CallScope& scope,
                                                const std::optional<std::string>& last_message_id);

}  // namespace zz::zuvid_core
