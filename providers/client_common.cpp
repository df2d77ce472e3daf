#include "providers/client_common.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/text/ascii.hpp"
#include "providers/free_json.hpp"
#include "providers/provider_client.hpp"

namespace zz::providers {

HttpProviderClient::HttpProviderClient(const ProviderConfig& config)
    : base_url_(config.base_url),
      api_key_(config.api_key),
      http_(config.http_clients ? config.http_clients->client_for(config)
                                : new_http_client(config)),
      runtime_(config.runtime),
      stall_(config.stall) {}

platform::runtime::Runtime& HttpProviderClient::stream_runtime(const char* client_name) const {
  if (runtime_ == nullptr) {
    throw std::logic_error(std::string(client_name) + ": no runtime configured");
  }
  return *runtime_;
}

using nlohmann::json;
namespace http = platform::http;

const json* json_member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> json_count(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d)) return std::nullopt;
    // 2^64 as a double; anything at or above it saturates.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

bool json_count_unreadable(const json* v) {
  return v != nullptr && !v->is_null() && !json_count(v);
}

std::optional<double> json_cost(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0 || d > kMaxReportedCostUsd) return std::nullopt;
  return d;
}

std::optional<double> openrouter_user_cost(const json& usage, std::string_view cost_key,
                                           const json* details) {
  const auto charged = json_cost(json_member(usage, cost_key));
  if (!charged) return std::nullopt;
  const json* byok = json_member(usage, "is_byok");
  if (byok == nullptr || !byok->is_boolean() || !byok->get<bool>()) return charged;
  const json* upstream = details != nullptr && details->is_object()
                             ? json_member(*details, "upstream_inference_cost")
                             : nullptr;
  // A BYOK call whose own-key bill is not stated is not known: OpenRouter's fee alone would
  // count it some twenty times too low.
  const auto billed = json_cost(upstream);
  if (!billed) return std::nullopt;
  return *charged + *billed;
}

std::optional<platform::json::Value> member(platform::json::Value v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = v.size(); i-- > 0;) {
    if (v.key(i) == key) return v.member(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> text_member(platform::json::Value v, std::string_view key) {
  auto m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::uint64_t count(std::optional<platform::json::Value> v) {
  return (v && v->kind() == platform::json::Kind::unsigned_int) ? v->as_unsigned() : 0;
}

std::uint64_t count_member(platform::json::Value obj, std::string_view key) {
  return count(member(obj, key));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

Result<http::FullResponse, ProviderError> provider_get(
    const http::Client& client, std::string_view base_url, std::string_view path,
    std::vector<http::Header> headers, const platform::runtime::CancelToken& cancel) {
  http::Request req;
  req.url = join_url(base_url, path);
  req.headers = std::move(headers);
  auto res = client.fetch(std::move(req), cancel);
  if (!res) return err(classify_transport_error(res.error()));
  return std::move(res).value();
}

Result<json, ProviderError> success_json(const http::FullResponse& res) {
  if (!is_success_status(res.head.status)) {
    return err(classify_http_error(res.head.status, std::nullopt, res.body));
  }
  auto parsed = parse_free_json(res.body);
  if (!parsed) return err(ProviderError(ProviderErrorKind::decode, parsed.error()));
  return std::move(parsed).value();
}

Result<std::vector<ModelInfo>, ProviderError> get_model_list(
    const http::Client& http, std::string_view base_url, std::string_view path,
    std::vector<http::Header> headers, std::string_view list,
    std::optional<ModelInfo> (*parse)(const json& entry),
    const platform::runtime::CancelToken& cancel) {
  auto res = provider_get(http, base_url, path, std::move(headers), cancel);
  if (!res) return err(std::move(res).error());
  auto parsed = success_json(res.value());
  if (!parsed) return err(std::move(parsed).error());
  std::vector<ModelInfo> models;
  if (const json* entries = json_member(parsed.value(), list);
      entries != nullptr && entries->is_array()) {
    for (const json& entry : *entries) {
      if (auto info = parse(entry)) models.push_back(std::move(*info));
    }
  }
  return models;
}

ProviderError transport_interruption(std::string_view message) {
  return ProviderError(ProviderErrorKind::interrupted, fmt::format("transport error: {}", message));
}

http::Request json_post_request(std::string_view base_url, std::string_view path,
                                std::vector<http::Header> headers, const json& body) {
  http::Request req;
  req.method = "POST";
  req.url = join_url(base_url, path);
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = write_free_json(body);
  return req;
}

namespace {

// The value of four hex digits at `p`, or nothing.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t p) {
  if (p > text.size()) return std::nullopt;
  return platform::text::hex4(text.substr(p));
}

}  // namespace

std::optional<std::string> escape_lone_surrogates(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // text before this is in `out` already
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const auto v = hex4(text, i + 2);
    if (!v) continue;
    bool lone = false;
    if (*v >= 0xD800 && *v <= 0xDBFF) {
      const bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          hex4(text, i + 8).value_or(0) >= 0xDC00 &&
                          hex4(text, i + 8).value_or(0) <= 0xDFFF;
      if (paired) {
        i += 11;
        continue;
      }
      lone = true;
    } else if (*v >= 0xDC00 && *v <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      out.append(text.substr(copied, i - copied));
      out.push_back('\\');
      copied = i;
      changed = true;
    }
    i += 5;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace zz::providers
