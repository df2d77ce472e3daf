// Catalogue prices and the model/price list.
#include "pricing/catalog.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zz::pricing {

namespace {

using nlohmann::json;

constexpr double kPerMillion = 1'000'000.0;

// A text parses as a decimal number (one leading "+" allowed); a JSON number is taken as it is.
// Other types, a missing key, a negative amount and one that is not finite give nothing.
std::optional<double> amount(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  double value = 0.0;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars does not accept a leading "+", so it is skipped here. "+-5" keeps its sign
    // and fails, as otherwise it would read as -5; a lone "+" fails too.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be used up, so "0.5 usd" is refused. Texts such as "inf" and "nan" do
    // parse and are caught by the finite check below.
    if (ec != std::errc() || ptr != end) return std::nullopt;
  } else if (it->is_number()) {
    value = it->get<double>();
  } else {
    return std::nullopt;
  }
  // A not-a-number or infinite price would make every cost of the model meaningless.
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

// Turns dollars per token into the dollars per million tokens that ModelPrice holds: "0.000003"
// becomes 3.
std::optional<double> per_million(const json& object, const char* key) {
  auto a = amount(object, key);
  if (!a) return std::nullopt;
  return *a * kPerMillion;
}

std::optional<std::uint64_t> token_count(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers non-negative values that the JSON object stores as signed integers; a negative one
  // falls through and gives nothing.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  // An integral number written with a fraction (131072.0) is that integer.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The upper bound is 2^64, the first value that no longer fits. It must be tested before the
    // cast, because converting an out-of-range double to an integer is undefined behaviour.
    if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<std::string> text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Conditions and rates that are missing or unreadable stay empty; an empty rate leaves the one in
// force unchanged when effective_rates applies the tier. Rates get the same per-million scaling as
// the base prices.
PriceTier tier_from_override(const json& element) {
  PriceTier tier;
  if (!element.is_object()) return tier;  // matches always and changes nothing
  tier.min_prompt_tokens = token_count(element, "min_prompt_tokens");
  tier.utc_start = text(element, "utc_start");
  tier.utc_end = text(element, "utc_end");
  tier.in = per_million(element, "prompt");
  tier.out = per_million(element, "completion");
  tier.cached_in = per_million(element, "input_cache_read");
  tier.cache_write_5m = per_million(element, "input_cache_write");
  return tier;
}

// A surcharge of zero is stored as absent, which costs the same in call_cost.
std::optional<double> positive(std::optional<double> a) {
  if (a && *a > 0.0) return a;
  return std::nullopt;
}

}  // namespace

std::optional<ModelPrice> price_from_openrouter(const providers::ModelInfo& model) {
  if (!model.pricing || !model.pricing->is_object()) return std::nullopt;
  const json& pricing = *model.pricing;
  auto in = per_million(pricing, "prompt");
  auto out = per_million(pricing, "completion");
  // Tests for presence, not value: a model whose amounts are "0" is kept with a price of zero,
  // which differs from having no price.
  if (!in || !out) return std::nullopt;

  ModelPrice price;
  price.in = *in;
  price.out = *out;
  price.cached_in = per_million(pricing, "input_cache_read");
  price.cache_write_5m = per_million(pricing, "input_cache_write");
  // These two stay unscaled, in dollars per image and per request, because call_cost adds them
  // after its division by a million.
  price.per_image = positive(amount(pricing, "image"));
  price.per_request = positive(amount(pricing, "request"));
  if (auto it = pricing.find("overrides"); it != pricing.end() && it->is_array()) {
    // The order of the overrides must be kept: where several tiers match, effective_rates lets the
    // later one win.
    for (const json& element : *it) price.tiers.push_back(tier_from_override(element));
  }
  price.context = model.context_length;
  price.max_out = model.max_output;
  price.tools = model.tools;
  price.vision = model.vision;
  return price;
}

PriceMap openrouter_price_map(const std::vector<providers::ModelInfo>& models) {
  PriceMap map;
  for (const auto& model : models) {
    // A model without a usable price gets no entry, so lookup_price finds nothing for it instead
    // of a price of zero.
    if (auto price = price_from_openrouter(model)) {
      map.insert_or_assign(model.id, std::move(*price));
    }
  }
  return map;
}

void set_openrouter_prices(PriceTable& table, const providers::OpenRouterCache& cache) {
  // A model that has left the catalogue loses its price here. Both assignments belong under one
  // hold of the table's lock, or a reader could pair new prices with the old fetch time.
  table.openrouter_prices = openrouter_price_map(cache.models);
  table.openrouter_fetched_at = cache.fetched_at;
}

// Both maps iterate in ascending key order, which gives the list its order without a sort.
std::vector<PriceListEntry> list_prices(const PriceTable& table) {
  std::vector<PriceListEntry> entries;
  const std::string static_source = "static " + table.as_of;
  for (const auto& [key, price] : table.static_prices) {
    // Splitting at the first colon leaves later ones in the model name: "p:a:b" gives provider "p"
    // and model "a:b".
    const auto colon = key.find(':');
    if (colon == std::string::npos) continue;
    auto provider = providers::parse_provider_id(std::string_view(key).substr(0, colon));
    if (!provider) continue;
    entries.push_back({*provider, key.substr(colon + 1), price, static_source});
  }
  for (const auto& [id, price] : table.openrouter_prices) {
    // These keys carry no provider prefix, so the id is taken whole, including a colon inside it.
    entries.push_back({ProviderId::openrouter, id, price, std::string(kOpenRouterPriceSource)});
  }
  return entries;
}

void write_json(platform::json::Writer& w, const PriceListEntry& entry) {
  w.begin_object()
      .field("provider", entry.provider)
      .field("model", entry.model)
      .field("price", entry.price)
      .field("source", entry.source)
      .end_object();
}

std::string price_list_json(const std::vector<PriceListEntry>& entries) {
  return platform::json::to_text(entries);
}

}  // namespace zz::pricing
