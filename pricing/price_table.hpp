// Prices of models and what a call costs: the price records with their JSON forms, the static
// table compiled into the program, the price table (static prices plus OpenRouter's), look-ups,
// the rates in force for one call, and the cost of a finished call. Everything here is a pure
// computation; callers pass the current time and hold the table's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/runtime/shared_locked.hpp"
#include "platform/text/result.hpp"
#include "platform/text/time.hpp"
#include "providers/records.hpp"

namespace zz::pricing {

using platform::text::SysTime;
using providers::ProviderId;

// Conditional rates: applied when the prompt is large enough and the time of day falls inside
// the window. Every member is optional.
struct PriceTier {
  std::optional<std::uint64_t> min_prompt_tokens;
  std::optional<std::string> utc_start;  // "HH:MM", UTC
  std::optional<std::string> utc_end;    // "HH:MM", UTC, exclusive
  std::optional<double> in;
  std::optional<double> out;
  std::optional<double> cached_in;
  std::optional<double> cache_write_5m;
  bool operator==(const PriceTier&) const = default;
};

// US dollars per million tokens, except per_image and per_request. The defaults of the cache
// rates are applied by effective_rates, never stored, so a record reads back as it was written.
struct ModelPrice {
  double in = 0.0;
  double out = 0.0;
  std::optional<double> cached_in;         // default cache_read_ratio x in
  std::optional<double> cache_write_5m;    // default 1.25 x in
  std::optional<double> cache_write_1h;    // default 2 x in
  std::optional<double> cache_read_ratio;  // default 0.1
  std::optional<double> per_image;
  std::optional<double> per_request;
  std::vector<PriceTier> tiers;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> max_out;
  std::optional<bool> tools;
  std::optional<bool> vision;
  bool operator==(const ModelPrice&) const = default;
};

using PriceMap = std::map<std::string, ModelPrice, std::less<>>;

// The static price file: its date and its prices by price key ("provider:model").
struct StaticTable {
  std::string as_of;  // "asOf" in the file
  PriceMap models;
  bool operator==(const StaticTable&) const = default;
};

// The prices in force, one per application (behind PriceTableCell's lock).
struct PriceTable {
  std::string as_of;
  PriceMap static_prices;      // by price key
  PriceMap openrouter_prices;  // by bare OpenRouter model id
  std::optional<SysTime> openrouter_fetched_at;
  bool operator==(const PriceTable&) const = default;
};

// The rates of one call, US dollars per million tokens.
struct Rates {
  double in = 0.0;
  double out = 0.0;
  double cached_in = 0.0;
  double cache_write_5m = 0.0;
  double cache_write_1h = 0.0;
  bool operator==(const Rates&) const = default;
};

// ---- JSON -----------------------------------------------------------------------------------
// ModelPrice is written with all thirteen members (absent ones as null); a tier writes
// min_prompt_tokens (or null), the window members only when present, then its four rates (or
// null). Readers: "struct ModelPrice" (in, out required; tiers an array when present),
// "struct PriceTier", "struct StaticTable" (asOf, models required); unknown members skipped.
void write_json(platform::json::Writer& w, const PriceTier& tier);
void write_json(platform::json::Writer& w, const ModelPrice& price);
platform::json::Status read_json(platform::json::Value v, PriceTier& out);
platform::json::Status read_json(platform::json::Value v, ModelPrice& out);
platform::json::Status read_json(platform::json::Value v, StaticTable& out);

Result<StaticTable, platform::json::Error> parse_static_table(std::string_view text);

// The JSON text of the static table compiled into the program.
std::string_view static_prices_json();

// ---- Look-ups and costs ---------------------------------------------------------------------

// A table from the compiled-in static prices; no OpenRouter prices yet. A compiled-in table
// that does not read is a build fault: std::logic_error "shipped static_prices.json is valid:
// ...", which stops the program at start-up.
PriceTable load_static_prices();
// The same from another table (for tests and the catalogue code).
PriceTable price_table_from(StaticTable table);

// The price of key `query`, or of the longest key K such that `query` is K, "-" and more
// (a dated variant of an undated key). Nothing otherwise.
const ModelPrice* find_price(const PriceMap& prices, std::string_view query);

// OpenRouter models by exact id among the OpenRouter prices; every other provider through
// find_price over the static prices with "provider:model".
const ModelPrice* lookup_price(const PriceTable& table, ProviderId provider,
                               std::string_view model_id);

// The rates in force for a prompt of `prompt_tokens` at `now` (UTC, whole minutes).
Rates effective_rates(const ModelPrice& price, std::uint64_t prompt_tokens, SysTime now);

// The usage with cost_usd and cost_source settled; token counts unchanged. A provider-reported
// cost wins; Ollama is free; otherwise the price of model_actual, else of model_requested.
providers::NormalizedUsage call_cost(const PriceTable& table, ProviderId provider,
                                     std::string_view model_actual,
                                     std::string_view model_requested,
                                     providers::NormalizedUsage usage, SysTime now);

// ---- The shared table -----------------------------------------------------------------------

// The application's one price table behind a read-write lock. Each call holds the lock for the
// function it runs only; never call back into the cell from inside.
class PriceTableCell {
 public:
  explicit PriceTableCell(PriceTable table = {}) : table_(std::move(table)) {}

  // A copy (a turn copies the table once per attempt and works on the copy).
  PriceTable snapshot() const { return table_.snapshot(); }
  template <class F>
  auto read(F&& f) const {
    return table_.read(std::forward<F>(f));
  }
  template <class F>
  auto write(F&& f) {
    return table_.update(std::forward<F>(f));
  }

 private:
  platform::runtime::SharedLocked<PriceTable> table_;
};

}  // namespace zz::pricing
