#include "providers/openai_client.hpp"

#include <utility>

#include "providers/client_common.hpp"
#include "providers/openai_request.hpp"
#include "providers/openai_stream.hpp"
#include "providers/provider_facts.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;
namespace http = platform::http;
namespace rt = platform::runtime;

bool list_has_text(const json* list, std::string_view text) {
  for (const json& e : *list) {
    if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

}  // namespace

bool OpenAiCompatClient::supports_generation_lookup() const {
  return provider_facts(kind_).cost == CostReport::in_usage;
}

OpenAiCompatClient::OpenAiCompatClient(ProviderId kind, const ProviderConfig& config)
    : HttpProviderClient(config), attribution_(config.attribution), kind_(kind) {}

std::vector<http::Header> OpenAiCompatClient::common_headers() const {
  std::vector<http::Header> headers;
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  if (provider_facts(kind_).attribution_headers && attribution_) {
    headers.push_back({"HTTP-Referer", std::string(kAttributionReferer)});
    headers.push_back({"X-Title", std::string(kAttributionTitle)});
  }
  return headers;
}

http::Request OpenAiCompatClient::chat_http_request(const ChatRequest& request) const {
  return json_post_request(base_url_, "chat/completions", common_headers(),
                           build_chat_body(kind_, request));
}

ProviderStream OpenAiCompatClient::stream_chat(ChatRequest request,
                                               const rt::CancelToken& cancel) const {
  OpenAiStreamState state;
  state.requested_model = request.model;
  state.kind = kind_;
  state.image_count = request_image_count(request);
  return launch_provider_stream(stream_runtime("OpenAiCompatClient"), http_,
                                chat_http_request(request),
                                std::make_unique<OpenAiDecoder>(std::move(state)), cancel, stall_);
}

Result<http::FullResponse, ProviderError> OpenAiCompatClient::get(
    std::string_view path, const rt::CancelToken& cancel) const {
  return provider_get(*http_, base_url_, path, common_headers(), cancel);
}

Result<std::vector<ModelInfo>, ProviderError> OpenAiCompatClient::list_models(
    const rt::CancelToken& cancel) const {
  return get_model_list(*http_, base_url_, "models", common_headers(), "data", parse_model_entry,
                        cancel);
}

Result<std::optional<NormalizedUsage>, ProviderError> OpenAiCompatClient::generation_usage(
    const std::string& generation_id, const rt::CancelToken& cancel) const {
  if (provider_facts(kind_).cost != CostReport::in_usage) return std::optional<NormalizedUsage>();
  auto res = get("generation?id=" + percent_encode(generation_id, UrlPart::query_value), cancel);
  if (!res) return err(std::move(res).error());
  if (res->head.status == 404) return std::optional<NormalizedUsage>();
  auto parsed = success_json(res.value());
  if (!parsed) return err(std::move(parsed).error());
  return generation_usage_from_json(parsed.value());
}

std::optional<ModelInfo> parse_model_entry(const json& entry) {
  const json* id = json_member(entry, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ModelInfo info;
  info.id = id->get<std::string>();
  if (const json* name = json_member(entry, "name"); name != nullptr && name->is_string()) {
    info.name = name->get<std::string>();
  }
  info.context_length = json_count(json_member(entry, "context_length"));
  if (const json* top = json_member(entry, "top_provider")) {
    info.max_output = json_count(json_member(*top, "max_completion_tokens"));
  }
  if (const json* params = json_member(entry, "supported_parameters");
      params != nullptr && params->is_array()) {
    info.tools = list_has_text(params, "tools");
  }
  if (const json* arch = json_member(entry, "architecture")) {
    if (const json* modalities = json_member(*arch, "input_modalities");
        modalities != nullptr && modalities->is_array()) {
      info.vision = list_has_text(modalities, "image");
    }
  }
  if (const json* pricing = json_member(entry, "pricing")) info.pricing = *pricing;
  return info;
}

std::optional<NormalizedUsage> generation_usage_from_json(const json& body) {
  const json* d = json_member(body, "data");
  if (d == nullptr || !d->is_object()) return std::nullopt;
  // A cost or a count that cannot be read gives no statistics: the record keeps its estimate.
  const auto total = openrouter_user_cost(*d, "total_cost", d);
  if (!total) return std::nullopt;
  bool readable = true;
  auto first_count = [&](std::string_view a, std::string_view b) -> std::uint64_t {
    for (std::string_view key : {a, b}) {
      if (key.empty()) continue;
      const json* v = json_member(*d, key);
      if (json_count_unreadable(v)) readable = false;
      if (auto n = json_count(v)) return *n;
    }
    return 0;
  };
  std::uint64_t prompt = first_count("native_tokens_prompt", "tokens_prompt");
  std::uint64_t cached = first_count("native_tokens_cached", "");
  std::uint64_t completion = first_count("native_tokens_completion", "tokens_completion");
  std::uint64_t reasoning = first_count("native_tokens_reasoning", "");
  NormalizedUsage u{};
  u.input_tokens = prompt > cached ? prompt - cached : 0;
  u.cached_input_tokens = cached;
  u.cache_write_5m_tokens = 0;
  u.cache_write_1h_tokens = 0;
  u.output_tokens = completion;
  u.reasoning_tokens = reasoning;
  u.image_count = 0;
  if (!readable) return std::nullopt;
  u.cost_usd = *total;
  u.cost_source = CostSource::provider_reported;
  return saturated_counts(u);
}

}  // namespace zz::providers
