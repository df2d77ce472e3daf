// OpenRouter's catalogue as prices: its pricing objects (dollars per token, amounts as text or
// number) turned into ModelPrice records, the catalogue put into the price table, and the
// model/price list the page's model picker shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "pricing/price_table.hpp"
#include "providers/models.hpp"

namespace zz::pricing {

// The price of one catalogue entry; nothing when its pricing has no usable prompt and
// completion amount (a negative amount, such as -1, means "no price").
std::optional<ModelPrice> price_from_openrouter(const providers::ModelInfo& model);

// The priced models by id; of two entries with one id the later wins.
PriceMap openrouter_price_map(const std::vector<providers::ModelInfo>& models);

// Replaces the table's OpenRouter prices whole and its fetch time with the catalogue's.
void set_openrouter_prices(PriceTable& table, const providers::OpenRouterCache& cache);

// One row of the model/price list.
struct PriceListEntry {
  ProviderId provider = ProviderId::openrouter;
  std::string model;
  ModelPrice price;
  std::string source;  // "static <asOf>" or "openrouter /models"
  bool operator==(const PriceListEntry&) const = default;
};

inline constexpr std::string_view kOpenRouterPriceSource = "openrouter /models";

// The static prices (keys "provider:model" split at the first colon; keys without a known
// provider skipped), then the OpenRouter prices, each in ascending key order, never merged.
std::vector<PriceListEntry> list_prices(const PriceTable& table);

void write_json(platform::json::Writer& w, const PriceListEntry& entry);
// The compact JSON array list_models answers with.
std::string price_list_json(const std::vector<PriceListEntry>& entries);

}  // namespace zz::pricing
