// What each provider is, in one table every layer reads (the clients, the fallback, the run,
// the prices, the settings and key commands) and the page receives: its protocol, where it is
// called by default, whether it needs a key, whether its models cost anything, which path a
// bare server address gets, how a call's cost becomes known, and how its errors read. A sixth
// provider is one more row here (and its ProviderId); a switch over providers that misses a
// case fails the build.
#pragma once

#include <span>
#include <string_view>

#include "platform/json/write.hpp"
#include "providers/records.hpp"

namespace zz::providers {

// The wire protocol a provider speaks; one client implementation each.
enum class Protocol : std::uint8_t { openai_compatible, anthropic_messages, gemini };
inline constexpr std::string_view kProtocolNames[] = {"openai_compatible", "anthropic_messages",
                                                      "gemini"};
inline std::span<const std::string_view> json_enum_names(Protocol) { return kProtocolNames; }

// How the cost of a call becomes known.
enum class CostReport : std::uint8_t {
  in_usage,     // the answer's usage states what it cost (and a generation lookup confirms it)
  price_table,  // computed from the price table and the token counts
  free,         // local models: nothing to pay
};
inline constexpr std::string_view kCostReportNames[] = {"in_usage", "price_table", "free"};
inline std::span<const std::string_view> json_enum_names(CostReport) { return kCostReportNames; }

// The shape of the provider's error bodies, which the classifier reads (provider_error.hpp).
enum class ErrorShape : std::uint8_t {
  openai,      // {"error":{"message","type","code"}}; 404 model_not_found
  openrouter,  // {"error":{"code":<status>,"message","metadata":{headers, raw}}}
  anthropic,   // {"type":"error","error":{"type":"not_found_error",...}}
  google_rpc,  // google.rpc.Status: code, status, details (ErrorInfo reason, RetryInfo)
  ollama,      // OpenAI-style object; 404 "model ... not found, try pulling it first"
};
inline constexpr std::string_view kErrorShapeNames[] = {"openai", "openrouter", "anthropic",
                                                        "google_rpc", "ollama"};
inline std::span<const std::string_view> json_enum_names(ErrorShape) { return kErrorShapeNames; }

struct ProviderFacts {
  ProviderId id;
  std::string_view label;  // the name the page shows: "OpenRouter"
  Protocol protocol;
  std::string_view default_base_url;  // the API root, its version path included
  bool needs_key;                     // false: called without one (a key given is not sent)
  bool free;                          // its models cost nothing, whatever the budgets say
  bool on_by_default;                 // enabled in the settings of a first start
  // The path a base URL that names only a server ("http://host:11434") gets, so that the
  // address the provider's own documents give works; empty: the URL is taken as it stands.
  std::string_view root_path;
  CostReport cost;
  ErrorShape errors;
  bool attribution_headers;  // takes the app's attribution headers (a setting of its own)
};

// The row of one provider.
const ProviderFacts& provider_facts(ProviderId id);
// Every row, in ProviderId order.
std::span<const ProviderFacts> all_provider_facts();

// {"id":..,"label":..,"protocol":..,"default_base_url":..,"needs_key":..,"free":..,
//  "on_by_default":..,"root_path":..,"cost":..,"errors":..,"attribution_headers":..}
void write_json(platform::json::Writer& w, const ProviderFacts& facts);

}  // namespace zz::providers
