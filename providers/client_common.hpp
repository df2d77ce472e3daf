// Plumbing the provider clients share: reading members of free JSON, the plain GET of an API
// path and the check of its answer, and the streamed chat request's common form.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/json/document.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"
#include "providers/provider_client.hpp"
#include "providers/provider_error.hpp"

namespace zz::providers {

// What every HTTP provider client holds: its API root, its key, its HTTP client and the runtime
// its streams run on.
class HttpProviderClient : public ProviderClient {
 protected:
  explicit HttpProviderClient(const ProviderConfig& config);
  // The runtime the streams run on; a client built without one is a programming error.
  platform::runtime::Runtime& stream_runtime(const char* client_name) const;

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::shared_ptr<const platform::http::Client> http_;
  platform::runtime::Runtime* runtime_;
  StallOptions stall_;
};

// The member `key` of an object; nothing when `v` is no object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& v, std::string_view key);

// A count as providers write it: a non-negative integer, also one written with a zero fraction
// (1000.0), saturated at the largest 64-bit value; anything else is absent.
std::optional<std::uint64_t> json_count(const nlohmann::json* v);
// Present (not null) and yet no count: a fraction, a negative number, a text. A usage block
// holding one cannot be trusted, and the call is estimated instead.
bool json_count_unreadable(const nlohmann::json* v);
// The largest cost one call may report; anything above is no reading.
inline constexpr double kMaxReportedCostUsd = 1e9;
// A reported cost in dollars: a finite JSON number from 0 to kMaxReportedCostUsd; anything else
// (negative, not finite, absurd, not a number) is absent, so the call is priced from the tables.
std::optional<double> json_cost(const nlohmann::json* v);
// What an OpenRouter call cost the user: the member `cost_key` of `usage` (what OpenRouter
// charged), plus, when `usage` says is_byok true, the upstream_inference_cost member of
// `details` (what the provider billed to the user's own key; OpenRouter's charge is then only
// its fee). Without BYOK the upstream figure is already inside the charge and is not added.
// Nothing when the charge, or a BYOK call's upstream figure, cannot be read.
std::optional<double> openrouter_user_cost(const nlohmann::json& usage, std::string_view cost_key,
                                           const nlohmann::json* details);

// The same readings over the strict reader's values, which the stream decoders use (provider
// events can be large: an inline image is megabytes of one string).
// The member `key` of an object (of a key named twice the last, as free values keep it);
// nothing when `v` is no object or lacks it.
std::optional<platform::json::Value> member(platform::json::Value v, std::string_view key);
// The member's text when it is a string.
std::optional<std::string_view> text_member(platform::json::Value v, std::string_view key);
// A non-negative JSON integer counts; anything else (fraction, negative, text, absent) is 0.
std::uint64_t count(std::optional<platform::json::Value> v);
std::uint64_t count_member(platform::json::Value obj, std::string_view key);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

bool is_success_status(std::uint16_t status);

// GET base_url/path with `headers`; a transport failure comes back classified.
Result<platform::http::FullResponse, ProviderError> provider_get(
    const platform::http::Client& http, std::string_view base_url, std::string_view path,
    std::vector<platform::http::Header> headers, const platform::runtime::CancelToken& cancel);

// The JSON body of a 2xx answer; any other status, or a body that is no JSON, as its error.
Result<nlohmann::json, ProviderError> success_json(const platform::http::FullResponse& res);

// A provider's model list: GET base_url/path, then each element of the answer's array member
// `list` read by `parse`; an element it gives nothing for is left out, and so is the whole list
// when the member is missing or no array.
Result<std::vector<ModelInfo>, ProviderError> get_model_list(
    const platform::http::Client& http, std::string_view base_url, std::string_view path,
    std::vector<platform::http::Header> headers, std::string_view list,
    std::optional<ModelInfo> (*parse)(const nlohmann::json& entry),
    const platform::runtime::CancelToken& cancel);

// A provider may cut a text between the two halves of a surrogate pair and write each half as
// an escape of its own ("\ud83d" in one event, "\ude00" in the next), which no JSON reader
// takes. This gives the event text with each such lone half escaped once more, so that it reads
// as the six characters of its escape: joined with the next fragment, tool-call arguments then
// read as the whole character. Nothing when the text has no lone half.
std::optional<std::string> escape_lone_surrogates(std::string_view json_text);

// A stream cut off by the transport: "transport error: " + message, kind interrupted.
ProviderError transport_interruption(std::string_view message);

// POST base_url/path carrying `body` as JSON text, with `headers` before the content type.
platform::http::Request json_post_request(std::string_view base_url, std::string_view path,
                                          std::vector<platform::http::Header> headers,
                                          const nlohmann::json& body);

}  // namespace zz::providers
