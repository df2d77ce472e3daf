// Usage records of model calls and the interface the agent run writes and sums them through.
// Defined here, the lowest layer that needs them; the run builds the records and the filters.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/text/result.hpp"
#include "platform/text/time.hpp"
#include "providers/records.hpp"
#include "storage/store_error.hpp"

namespace zz::storage {

// One model call: who asked, which model answered, its token counts and cost.
struct UsageEvent {
  std::string id;  // UUID version 4
  platform::text::SysTime ts;
  std::string session_id;
  std::string run_id;
  std::optional<std::string> message_id;
  providers::ProviderId provider = providers::ProviderId::openrouter;
  std::string model_requested;
  std::string model_actual;
  providers::NormalizedUsage usage;
  std::optional<std::string> fallback_reason;
};

// Which usage rows a totals query sums; an absent field does not restrict.
struct UsageFilter {
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> message_id;
  std::optional<platform::text::SysTime> since;  // inclusive
  std::optional<platform::text::SysTime> until;  // exclusive
  std::optional<providers::ProviderId> provider;
};

struct UsageTotals {
  std::uint64_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_write_tokens = 0;  // five-minute and one-hour writes together
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost_usd = 0;         // known costs only
  bool has_estimates = false;  // some row's cost is "computed" or "estimated"
  std::uint64_t unknown_cost_calls = 0;

  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// {"calls":..,"input_tokens":..,...,"unknown_cost_calls":..} in declaration order.
void write_json(platform::json::Writer& w, const UsageTotals& t);

// The cost of one UTC day.
struct DailyCost {
  std::string day;  // YYYY-MM-DD
  double cost_usd = 0;
  std::int64_t calls = 0;

  friend bool operator==(const DailyCost&, const DailyCost&) = default;
};

// {"day":..,"cost_usd":..,"calls":..}
void write_json(platform::json::Writer& w, const DailyCost& d);

// The failure of a usage-store operation: the store's message and what kind of failure it was.
struct UsageStoreError {
  std::string message;
  StoreErrorKind kind = StoreErrorKind::other;
  // "usage store: {}", how the run logs it.
  std::string text() const { return "usage store: " + message; }
};

// What the model calls in flight are expected to cost, held against the budgets until their
// usage is recorded: every run checks a hard limit against the recorded spending plus these
// holds, so calls running at the same time cannot pass the limit together. Kept with the store
// whose totals they complete.
class HeldCosts {
 public:
  struct Hold {
    std::string session_id;
    std::string run_id;
    providers::ProviderId provider = providers::ProviderId::openrouter;
    platform::text::SysTime ts;
    double cost_usd = 0;
  };

  // Checks and holds must happen under one lock, so that no two calls both see room for one.
  std::mutex& mutex() const { return mu_; }
  // The sum of the holds the filter matches (message and until filters match none). Under
  // mutex().
  double held_usd(const UsageFilter& filter) const;
  // Under mutex(); returns the hold's number for release().
  std::uint64_t add(Hold hold);
  // Takes the lock itself; an unknown number is ignored.
  void release(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Hold> holds_;
};

class UsageStore {
 public:
  virtual ~UsageStore() = default;
  // The costs of calls in flight against this store's records.
  HeldCosts& held_costs() { return held_; }
  // Stores the event, replacing a row with the same id.
  virtual Result<void, UsageStoreError> insert(const UsageEvent& event) = 0;
  virtual Result<UsageTotals, UsageStoreError> totals(const UsageFilter& filter) = 0;
  // output_tokens of the newest rows (by ts_ms), newest first, at most `limit`.
  virtual Result<std::vector<std::uint64_t>, UsageStoreError> recent_output_tokens(
      std::uint64_t limit) = 0;
  // Rewrites the token counts (not image_count), cost and cost source of one row; false when no
  // row has that id.
  virtual Result<bool, UsageStoreError> update_usage(std::string_view id,
                                                     const providers::NormalizedUsage& usage) = 0;

 private:
  HeldCosts held_;
};

// The totals statement for a filter: fixed SQL fragments only, the values bound in order.
struct TotalsQuery {
  std::string sql;
  std::vector<std::variant<std::string, std::int64_t>> values;  // ?1, ?2, ...
};
TotalsQuery build_totals_query(const UsageFilter& filter);

}  // namespace zz::storage
