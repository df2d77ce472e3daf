/*
 * Turns recorded usage and the cost of calls still in flight into budget levels, and reserves
 * money for a call before it is made. check_budgets and hold_call_cost both go through
 * statuses_held under the held-costs mutex. hold_call_cost then cuts the output tokens to the room
 * left and registers the expected cost, which later checks count as spent until the returned
 * CallHold releases it. budget_status reports recorded totals per scope for display, without the
 * holds. Failures of the usage store come back as error text.
 */
#include "zuvid-core/budgets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace zz::zuvid_core {

namespace {

// Indexed by the numeric value of BudgetScope, so the order must match the enumerators and a new
// scope needs an entry here.
constexpr std::string_view kScopeDisplayNames[] = {"Message", "Run",   "Session",
                                                   "Day",     "Month", "ProviderLimit"};

}  // namespace

std::string_view budget_scope_display_name(BudgetScope scope) {
  return kScopeDisplayNames[static_cast<std::size_t>(scope)];
}

void write_json(platform::json::Writer& w, const BudgetStatus& s) {
  w.begin_object()
      .field("scope", s.scope)
      .field("provider", s.provider)
      .field("spent_usd", s.spent_usd)
      .field("projected_usd", s.projected_usd)
      .field("soft_usd", s.soft_usd)
      .field("hard_usd", s.hard_usd)
      .field("level", s.level)
      .field("action_on_soft", s.action_on_soft)
      .end_object();
}

void write_json(platform::json::Writer& w, const ScopeUsage& usage) {
  w.begin_object()
      .field("scope", usage.scope)
      .field("totals", usage.totals)
      .field("hard_usd", usage.hard_usd)
      .field("soft_usd", usage.soft_usd)
      .end_object();
}

void write_json(platform::json::Writer& w, const UsageSummary& summary) {
  w.begin_object()
      .field("message", summary.message)
      .field("run", summary.run)
      .field("session", summary.session)
      .field("day", summary.day)
      .field("month", summary.month)
      .end_object();
}

// Finds local midnight, or local midnight on the first of the month, as a UTC instant. With an
// offset of +7200 at 23:00 UTC, 82800 + 7200 = 90000 seconds gives a shift of 1, so the local day
// is tomorrow's date and starts at 22:00 UTC today. The floor matters for negative sums: -3600
// must give -1, where integer division would give 0.
SysTime budget_window_start(BudgetScope scope, SysTime now, std::int32_t utc_offset_seconds) {
  using namespace std::chrono;
  const sys_days utc_day = floor<days>(now);
  const auto since_midnight = duration_cast<seconds>(now - utc_day).count();
  // The shift is -1, 0 or +1 day for any offset within a day either way.
  const auto shift = static_cast<int>(
      std::floor(static_cast<double>(since_midnight + utc_offset_seconds) / 86400.0));
  sys_days local_day = utc_day + days(shift);
  if (scope == BudgetScope::month) {
    const year_month_day ymd(local_day);
    local_day = sys_days(ymd.year() / ymd.month() / day(1));
  }
  return SysTime(local_day) - seconds(utc_offset_seconds);
}

// Returns nothing for the two scopes that have no recorded usage to sum. Callers that dereference
// the result directly must pass run, session, day or month.
std::optional<storage::UsageFilter> usage_filter(BudgetScope scope, const CallScope& call) {
  storage::UsageFilter filter;
  switch (scope) {
    case BudgetScope::message:
    case BudgetScope::provider_limit:
      return std::nullopt;
    case BudgetScope::run:
      filter.run_id = call.run_id;
      break;
    case BudgetScope::session:
      filter.session_id = call.session_id;
      break;
    case BudgetScope::day:
    case BudgetScope::month:
      filter.since = budget_window_start(scope, call.now, call.utc_offset_seconds);
      break;
  }
  return filter;
}

// Takes the 75th percentile of recent output sizes, raised to at least 1 and capped at max_tokens.
// A failed or empty read leaves the default estimate, under the same cap.
std::uint64_t estimate_output_tokens(storage::UsageStore& store, std::uint32_t max_tokens) {
  std::uint64_t estimate = kDefaultOutputEstimate;
  auto recent = store.recent_output_tokens(kRecentOutputSamples);
  if (recent && !recent->empty()) {
    std::vector<std::uint64_t> values = std::move(recent).value();
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Integer form of the rounding up: n = 5 gives 18 / 4 - 1 = 3, the fourth smallest value, and
    // n = 1 gives 0, so the index stays in range.
    const std::size_t index = (3 * n + 3) / 4 - 1;  // ceil(0.75 n) - 1
    estimate = std::max<std::uint64_t>(values[index], 1);
  }
  return std::min<std::uint64_t>(estimate, max_tokens);
}

namespace {

// check_budgets with the holds' lock taken by the caller.
Result<std::vector<BudgetStatus>, std::string> statuses_held(const BudgetConfig& config,
                                                             storage::UsageStore& store,
                                                             const CallScope& scope,
                                                             ProviderId provider,
                                                             double projected_cost_usd) {
  const storage::HeldCosts& held = store.held_costs();
  std::vector<BudgetStatus> statuses;
  for (const Budget& budget : config.budgets) {
    if (!budget.enabled || (budget.provider && *budget.provider != provider)) continue;
    double spent = 0.0;
    // A message budget gets no filter, so its spent stays 0 and only the projected cost of this
    // call is measured against it.
    if (auto filter = usage_filter(budget.scope, scope)) {
      // The budget's own provider, not the call's: a budget without one is not narrowed to the
      // provider being called.
      filter->provider = budget.provider;
      auto totals = store.totals(*filter);
      // One failed read drops the whole answer, so unknown spending is never taken for zero.
      if (!totals) return err(std::move(totals).error().message);
      // What calls in flight are expected to cost counts as spent until their usage is in.
      spent = totals->cost_usd + held.held_usd(*filter);
    }
    const double projected = spent + projected_cost_usd;
    // 80 percent of a 10 dollar hard limit gives a soft limit of 8 dollars. Reaching either limit
    // exactly already raises the level.
    const double soft = budget.soft_pct * budget.hard_usd / 100.0;
    // A NaN compares false both ways, so it never raises the level.
    BudgetLevel level = BudgetLevel::ok;
    if (projected >= budget.hard_usd) {
      level = BudgetLevel::hard;
    } else if (projected >= soft) {
      level = BudgetLevel::soft;
    }
    statuses.push_back({budget.scope, budget.provider, spent, projected, soft, budget.hard_usd,
                        level, budget.action_on_soft});
  }
  // The remaining amount is itself the limit, so only held costs are set against it, not recorded
  // usage. Soft and hard are equal here, and a projection exactly equal to the remainder is still
  // ok.
  if (provider == ProviderId::openrouter && config.openrouter_remaining) {
    const double r = *config.openrouter_remaining;
    storage::UsageFilter on_openrouter;
    on_openrouter.provider = ProviderId::openrouter;
    const double in_flight = held.held_usd(on_openrouter);
    const double projected = in_flight + projected_cost_usd;
    statuses.push_back({BudgetScope::provider_limit, ProviderId::openrouter, in_flight, projected,
                        r, r, projected > r ? BudgetLevel::hard : BudgetLevel::ok,
                        SoftAction::warn});
  }
  return statuses;
}

}  // namespace

Result<std::vector<BudgetStatus>, std::string> check_budgets(const BudgetConfig& config,
                                                             storage::UsageStore& store,
                                                             const CallScope& scope,
                                                             ProviderId provider,
                                                             double projected_cost_usd) {
  std::lock_guard lock(store.held_costs().mutex());
  return statuses_held(config, store, scope, provider, projected_cost_usd);
}

CallHold::CallHold(CallHold&& o) noexcept
    : store_(std::exchange(o.store_, nullptr)), id_(o.id_), max_tokens_(o.max_tokens_) {}

CallHold& CallHold::operator=(CallHold&& o) noexcept {
  // Without this test a self-move would release the hold it is meant to keep.
  if (this != &o) {
    release();
    store_ = std::exchange(o.store_, nullptr);
    id_ = o.id_;
    max_tokens_ = o.max_tokens_;
  }
  return *this;
}

// Clearing the pointer makes a second release do nothing, as it does for a moved-from hold. The
// store must outlive the hold.
void CallHold::release() {
  if (store_ != nullptr) store_->held_costs().release(id_);
  store_ = nullptr;
}

Result<CallHold, std::string> hold_call_cost(const BudgetConfig& config, storage::UsageStore& store,
                                             const CallScope& scope, ProviderId provider,
                                             const CallPrice& price, std::uint32_t max_tokens) {
  // One lock spans the check and the add, so two calls at once cannot both claim the same room.
  std::lock_guard lock(store.held_costs().mutex());
  // The projected cost is 0 because only the spent and hard amounts are used below; the levels are
  // ignored.
  auto statuses = statuses_held(config, store, scope, provider, 0.0);
  if (!statuses) return err(std::move(statuses).error());
  // The room the tightest hard limit leaves, after what is spent and held.
  double room = std::numeric_limits<double>::infinity();
  for (const BudgetStatus& s : *statuses) {
    if (s.scope == BudgetScope::message) {
      room = std::min(room, s.hard_usd);
    } else {
      room = std::min(room, s.hard_usd - s.spent_usd);
    }
  }
  const double after_input = room - price.fixed_usd;
  // Written as a negation so that a NaN is refused too.
  if (!(after_input > 0)) return err(std::string("no room left under a hard budget"));
  std::uint32_t tokens = max_tokens;
  // With 1.00 of room, 0.50 fixed and 0.25 per token, 2 tokens are affordable and 1.00 is held.
  // Free output or no limit keeps max_tokens. Comparing as doubles first keeps the cast within
  // range.
  if (price.per_output_token_usd > 0 && std::isfinite(after_input)) {
    const double affordable = std::floor(after_input / price.per_output_token_usd);
    if (affordable < static_cast<double>(tokens)) tokens = static_cast<std::uint32_t>(affordable);
  }
  if (tokens == 0) return err(std::string("no room left under a hard budget"));
  storage::HeldCosts::Hold hold;
  hold.session_id = scope.session_id;
  hold.run_id = scope.run_id;
  hold.provider = provider;
  hold.ts = scope.now;
  hold.cost_usd = price.fixed_usd + static_cast<double>(tokens) * price.per_output_token_usd;
  const std::uint64_t id = store.held_costs().add(std::move(hold));
  return CallHold(&store, id, tokens);
}

// Gives text such as "Day $1.5000/$2.00".
std::string over_budget_line(const BudgetStatus& status) {
  return fmt::format("{} ${:.4f}/${:.2f}", budget_scope_display_name(status.scope),
                     status.spent_usd, status.hard_usd);
}

Result<UsageSummary, std::string> budget_status(const BudgetConfig& config,
                                                storage::UsageStore& store, const CallScope& scope,
                                                const std::optional<std::string>& last_message_id) {
  auto usage_of = [&](BudgetScope s,
                      storage::UsageFilter filter) -> Result<ScopeUsage, std::string> {
    auto totals = store.totals(filter);
    if (!totals) return err(std::move(totals).error().message);
    ScopeUsage usage{s, std::move(totals).value(), std::nullopt, std::nullopt};
    for (const Budget& b : config.budgets) {
      // Only the first enabled budget that covers all providers supplies the limits; with none,
      // both stay unset.
      if (b.enabled && b.scope == s && !b.provider) {
        usage.hard_usd = b.hard_usd;
        usage.soft_usd = b.soft_pct * b.hard_usd / 100.0;
        break;
      }
    }
    return usage;
  };

  UsageSummary summary;
  if (last_message_id) {
    storage::UsageFilter f;
    f.message_id = *last_message_id;
    auto u = usage_of(BudgetScope::message, f);
    if (!u) return err(std::move(u).error());
    summary.message = std::move(u).value();
  }
  // Without a run, or without a last message above, that part of the summary keeps its default.
  if (!scope.run_id.empty()) {
    auto u = usage_of(BudgetScope::run, *usage_filter(BudgetScope::run, scope));
    if (!u) return err(std::move(u).error());
    summary.run = std::move(u).value();
  }
  for (auto [s, slot] :
       {std::pair{BudgetScope::session, &summary.session},
        std::pair{BudgetScope::day, &summary.day}, std::pair{BudgetScope::month, &summary.month}}) {
    auto u = usage_of(s, *usage_filter(s, scope));
    if (!u) return err(std::move(u).error());
    *slot = std::move(u).value();
  }
  return summary;
}

}  // namespace zz::zuvid_core
