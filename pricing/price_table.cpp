// Price records, the compiled-in static table, look-ups, rates and call costs.
#include "pricing/price_table.hpp"

#include <chrono>
#include <stdexcept>

#include "providers/provider_facts.hpp"

namespace zz::pricing {

namespace pjson = platform::json;

// Generated from static_prices.json at build time.
extern const std::string_view kStaticPricesJson;

namespace {

// Fallbacks for cache rates a price does not state, as multiples of the input rate in force. With
// input at 3 they give 0.3 for reads, 3.75 for five-minute writes and 6 for one-hour writes.
constexpr double kDefaultCacheReadRatio = 0.1;
constexpr double kDefaultCacheWrite5mFactor = 1.25;
constexpr double kDefaultCacheWrite1hFactor = 2.0;
constexpr double kTokensPerUnit = 1'000'000.0;

// "%H:%M": one or two digits each, hour 0-23, minute 0-59, nothing around them. Seconds since
// midnight, or nothing.
std::optional<int> parse_hour_minute(std::string_view text) {
  // Reads at most two digits and moves pos past them, so the caller can check what follows. In
  // "123:00" it stops after "12", and the "3" found where the colon belongs makes the whole text
  // fail.
  auto number = [&](std::size_t& pos, int max) -> std::optional<int> {
    int value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && digits < 2 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > max) return std::nullopt;
    return value;
  };
  std::size_t pos = 0;
  auto hour = number(pos, 23);
  if (!hour || pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  auto minute = number(pos, 59);
  if (!minute || pos != text.size()) return std::nullopt;
  // "7:05" gives 7 * 3600 + 5 * 60 = 25500. "24:00" gives nothing, as the hour is above 23.
  return *hour * 3600 + *minute * 60;
}

// Expects time_of_day in seconds since midnight UTC, the unit parse_hour_minute returns. A tier
// without a window holds at all times, while one with an unreadable end does not hold.
bool window_holds(const PriceTier& tier, int time_of_day) {
  if (!tier.utc_start && !tier.utc_end) return true;
  if (!tier.utc_start || !tier.utc_end) return false;  // a one-ended window never holds
  auto start = parse_hour_minute(*tier.utc_start);
  auto end = parse_hour_minute(*tier.utc_end);
  if (!start || !end) return false;
  // The start is included and the end is not, so adjoining windows do not overlap. Equal start and
  // end make an empty window.
  if (*start <= *end) return *start <= time_of_day && time_of_day < *end;
  // From "22:00" to "06:00" is 79200 to 21600: 23:00 (82800) passes the first test, 05:59 (21540)
  // the second, and 06:00 neither.
  return time_of_day >= *start || time_of_day < *end;  // across midnight
}

bool tier_matches(const PriceTier& tier, std::uint64_t prompt_tokens, int time_of_day) {
  // The threshold is inclusive: a minimum of 200000 is met by a prompt of exactly 200000 tokens.
  if (tier.min_prompt_tokens && prompt_tokens < *tier.min_prompt_tokens) return false;
  return window_holds(tier, time_of_day);
}

// Must build the same "provider:model" form as the keys of the static table, which list_prices
// splits again at the first colon.
std::string price_key(ProviderId provider, std::string_view model_id) {
  std::string key(providers::provider_name(provider));
  key += ':';
  key += model_id;
  return key;
}

}  // namespace

// ---- JSON -----------------------------------------------------------------------------------

void write_json(pjson::Writer& w, const PriceTier& tier) {
  w.begin_object()
      .field("min_prompt_tokens", tier.min_prompt_tokens)
      .field_if("utc_start", tier.utc_start)
      .field_if("utc_end", tier.utc_end)
      .field("in", tier.in)
      .field("out", tier.out)
      .field("cached_in", tier.cached_in)
      .field("cache_write_5m", tier.cache_write_5m)
      .end_object();
}

void write_json(pjson::Writer& w, const ModelPrice& price) {
  w.begin_object()
      .field("in", price.in)
      .field("out", price.out)
      .field("cached_in", price.cached_in)
      .field("cache_write_5m", price.cache_write_5m)
      .field("cache_write_1h", price.cache_write_1h)
      .field("cache_read_ratio", price.cache_read_ratio)
      .field("per_image", price.per_image)
      .field("per_request", price.per_request)
      .field("tiers", price.tiers)
      .field("context", price.context)
      .field("max_out", price.max_out)
      .field("tools", price.tools)
      .field("vision", price.vision)
      .end_object();
}

pjson::Status read_json(pjson::Value v, PriceTier& out) {
  // Built on the first call and reused afterwards; initialisation of a function-local static is
  // thread-safe.
  static const pjson::Record<PriceTier> kRecord(
      "struct PriceTier", {
                              pjson::optional<&PriceTier::min_prompt_tokens>("min_prompt_tokens"),
                              pjson::optional<&PriceTier::utc_start>("utc_start"),
                              pjson::optional<&PriceTier::utc_end>("utc_end"),
                              pjson::optional<&PriceTier::in>("in"),
                              pjson::optional<&PriceTier::out>("out"),
                              pjson::optional<&PriceTier::cached_in>("cached_in"),
                              pjson::optional<&PriceTier::cache_write_5m>("cache_write_5m"),
                          });
  return kRecord.read(v, out);
}

pjson::Status read_json(pjson::Value v, ModelPrice& out) {
  // A member added to ModelPrice needs an entry here and in write_json, or it is lost when a
  // record is written and read back.
  static const pjson::Record<ModelPrice> kRecord(
      "struct ModelPrice", {
                               pjson::required<&ModelPrice::in>("in"),
                               pjson::required<&ModelPrice::out>("out"),
                               pjson::optional<&ModelPrice::cached_in>("cached_in"),
                               pjson::optional<&ModelPrice::cache_write_5m>("cache_write_5m"),
                               pjson::optional<&ModelPrice::cache_write_1h>("cache_write_1h"),
                               pjson::optional<&ModelPrice::cache_read_ratio>("cache_read_ratio"),
                               pjson::optional<&ModelPrice::per_image>("per_image"),
                               pjson::optional<&ModelPrice::per_request>("per_request"),
                               pjson::defaulted<&ModelPrice::tiers>("tiers"),
                               pjson::optional<&ModelPrice::context>("context"),
                               pjson::optional<&ModelPrice::max_out>("max_out"),
                               pjson::optional<&ModelPrice::tools>("tools"),
                               pjson::optional<&ModelPrice::vision>("vision"),
                           });
  return kRecord.read(v, out);
}

pjson::Status read_json(pjson::Value v, StaticTable& out) {
  static const pjson::Record<StaticTable> kRecord("struct StaticTable",
                                                 {
                                                     pjson::required<&StaticTable::as_of>("asOf"),
                                                     pjson::required<&StaticTable::models>("models"),
                                                 });
  return kRecord.read(v, out);
}

Result<StaticTable, pjson::Error> parse_static_table(std::string_view text) {
  return pjson::read_text<StaticTable>(text);
}

std::string_view static_prices_json() { return kStaticPricesJson; }

// ---- Look-ups and costs ---------------------------------------------------------------------

PriceTable price_table_from(StaticTable table) {
  // The OpenRouter map stays empty and its fetch time unset until set_openrouter_prices fills
  // them.
  PriceTable out;
  out.as_of = std::move(table.as_of);
  out.static_prices = std::move(table.models);
  return out;
}

PriceTable load_static_prices() {
  auto table = parse_static_table(kStaticPricesJson);
  if (!table) {
    throw std::logic_error("shipped static_prices.json is valid: " + table.error().message);
  }
  return price_table_from(std::move(table).value());
}

// Tries the exact key first, then ever shorter ones. For "p:m-2-2024-05" it looks up "p:m-2-2024",
// then "p:m-2", and stops there if that key exists, even if "p:m" does too. The returned pointer
// refers into the map, so it must not outlive the map or the entry.
const ModelPrice* find_price(const PriceMap& prices, std::string_view query) {
  if (auto it = prices.find(query); it != prices.end()) return &it->second;
  // A key K matches when the query is K followed by "-" and more, so K is the query cut at one
  // of its dashes: try the dashes from the last one back, the first hit is the longest key.
  for (std::size_t pos = query.rfind('-'); pos != std::string_view::npos && pos > 0;
       pos = query.rfind('-', pos - 1)) {
    // Stopping at position 0 matters: pos - 1 would wrap round to the largest value and the search
    // would start again from the end, without terminating.
    if (auto it = prices.find(query.substr(0, pos)); it != prices.end()) return &it->second;
  }
  return nullptr;
}

const ModelPrice* lookup_price(const PriceTable& table, ProviderId provider,
                               std::string_view model_id) {
  if (provider == ProviderId::openrouter) {
    // No shortening at dashes here: an id that is not in the catalogue under its full name has no
    // price.
    auto it = table.openrouter_prices.find(model_id);
    return it == table.openrouter_prices.end() ? nullptr : &it->second;
  }
  // The key is a temporary that lives until find_price returns; the result points into the table
  // and not into the key.
  return find_price(table.static_prices, price_key(provider, model_id));
}

Rates effective_rates(const ModelPrice& price, std::uint64_t prompt_tokens, SysTime now) {
  using namespace std::chrono;
  // SysTime counts in UTC, so flooring to days gives UTC midnight, the base the tier windows use.
  const auto since_midnight = now - floor<days>(now);
  // Drops the seconds but keeps seconds as the unit: 10:30:45 becomes 630 minutes, then 37800.
  const int time_of_day = static_cast<int>(duration_cast<minutes>(since_midnight).count()) * 60;

  // Starts from the base rates and lays each matching tier over them in list order. Tiers combine
  // member by member: one may set the input rate and a later one the output rate.
  double in = price.in;
  double out = price.out;
  // A flag and a rate rather than an optional: g++ 12 at -O2 wrongly reports the optional's
  // value as maybe uninitialised after reset().
  bool has_cached_in = price.cached_in.has_value();
  double cached_in = price.cached_in.value_or(0.0);
  std::optional<double> write_5m = price.cache_write_5m;
  for (const PriceTier& tier : price.tiers) {
    if (!tier_matches(tier, prompt_tokens, time_of_day)) continue;
    if (tier.in) {
      in = *tier.in;
      // Without an explicit cached rate of its own, cached input follows the new input rate.
      if (!price.cached_in && !tier.cached_in) has_cached_in = false;
    }
    if (tier.out) out = *tier.out;
    // Runs after the input step, so a tier that sets both rates keeps its own cached rate. Take a
    // base without a cached rate, a first tier with cached 0.5 and a second with input 6 only: the
    // second discards the 0.5, and the cached rate ends at 0.1 * 6 = 0.6. An explicit base cached
    // rate would have kept the first tier's value.
    if (tier.cached_in) {
      has_cached_in = true;
      cached_in = *tier.cached_in;
    }
    // Unlike the cached rate, a write rate set by the base or an earlier tier stays when a later
    // tier changes just the input rate.
    if (tier.cache_write_5m) write_5m = tier.cache_write_5m;
  }

  Rates r;
  r.in = in;
  r.out = out;
  // The fallbacks come after the loop because they depend on the final input rate: a tier that
  // raises it from 3 to 6 also raises the default five-minute write rate from 3.75 to 7.5. Tiers
  // have no one-hour write rate, so that one comes from the base price or from the factor.
  r.cached_in =
      has_cached_in ? cached_in : price.cache_read_ratio.value_or(kDefaultCacheReadRatio) * in;
  r.cache_write_5m = write_5m.value_or(kDefaultCacheWrite5mFactor * in);
  r.cache_write_1h = price.cache_write_1h.value_or(kDefaultCacheWrite1hFactor * in);
  return r;
}

providers::NormalizedUsage call_cost(const PriceTable& table, ProviderId provider,
                                     std::string_view model_actual,
                                     std::string_view model_requested,
                                     providers::NormalizedUsage usage, SysTime now) {
  using providers::CostSource;
  // Both parts are needed: a usage marked as provider-reported but without an amount goes on and
  // is priced from the table.
  if (usage.cost_source == CostSource::provider_reported && usage.cost_usd) return usage;
  if (providers::provider_facts(provider).free) {
    usage.cost_usd = 0.0;
    usage.cost_source = CostSource::free;
    return usage;
  }
  const ModelPrice* price = lookup_price(table, provider, model_actual);
  // The requested name is tried only when the model that actually answered has no price.
  if (price == nullptr) price = lookup_price(table, provider, model_requested);
  if (price == nullptr) {
    // Clears an amount that came in with the usage, so an unknown cost cannot be mistaken for a
    // real figure or for zero.
    usage.cost_usd.reset();
    usage.cost_source = CostSource::unknown;
    return usage;
  }
  // The four counts are added and billed separately, so they must not overlap: input_tokens
  // excludes cached and cache-write tokens. The sum selects the tiers: 100000 fresh and 120000
  // cached tokens reach a threshold of 200000.
  const std::uint64_t prompt = usage.input_tokens + usage.cached_input_tokens +
                               usage.cache_write_5m_tokens + usage.cache_write_1h_tokens;
  const Rates r = effective_rates(*price, prompt, now);
  // Rates are per million tokens, hence the division at the end: 1000 input tokens at 3 and 500
  // output tokens at 15 give (3000 + 7500) / 1000000 = 0.0105 dollars.
  double cost = (static_cast<double>(usage.input_tokens) * r.in +
                 static_cast<double>(usage.cached_input_tokens) * r.cached_in +
                 static_cast<double>(usage.cache_write_5m_tokens) * r.cache_write_5m +
                 static_cast<double>(usage.cache_write_1h_tokens) * r.cache_write_1h +
                 static_cast<double>(usage.output_tokens) * r.out) /
                kTokensPerUnit;
  // These surcharges are plain dollars and must stay outside the division above. The request fee
  // is added once per call, whatever the token counts.
  if (price->per_image) cost += static_cast<double>(usage.image_count) * *price->per_image;
  if (price->per_request) cost += *price->per_request;
  usage.cost_usd = cost;
  // An estimated mark survives pricing, since a cost worked out from such a usage is no firmer
  // than the usage itself. Other sources that reach this point become computed.
  usage.cost_source =
      usage.cost_source == CostSource::estimated ? CostSource::estimated : CostSource::computed;
  return usage;
}

}  // namespace zz::pricing
