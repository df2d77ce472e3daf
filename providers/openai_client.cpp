#include "providers/openai_client.hpp"

#include <stdexcept>
#include <utility>

#include "providers/free_json.hpp"
#include "providers/openai_request.hpp"
#include "providers/openai_stream.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;
namespace http = platform::http;
namespace rt = platform::runtime;

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> count(const json* v) {
  if (v != nullptr && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

bool list_has_text(const json* list, std::string_view text) {
  for (const json& e : *list) {
    if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

OpenAiCompatClient::OpenAiCompatClient(ProviderId kind, const ProviderConfig& config)
    : base_url_(config.base_url),
      api_key_(config.api_key),
      attribution_(config.attribution),
      http_(new_http_client(config)),
      kind_(kind),
      runtime_(config.runtime) {}

std::vector<http::Header> OpenAiCompatClient::common_headers() const {
  std::vector<http::Header> headers;
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  if (kind_ == ProviderId::openrouter && attribution_) {
    headers.push_back({"HTTP-Referer", std::string(kAttributionReferer)});
    headers.push_back({"X-Title", std::string(kAttributionTitle)});
  }
  return headers;
}

http::Request OpenAiCompatClient::chat_http_request(const ChatRequest& request) const {
  http::Request req;
  req.method = "POST";
  req.url = join_url(base_url_, "chat/completions");
  req.headers = common_headers();
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = write_free_json(build_chat_body(kind_, request));
  return req;
}

ProviderStream OpenAiCompatClient::stream_chat(ChatRequest request,
                                               const rt::CancelToken& cancel) const {
  if (runtime_ == nullptr) throw std::logic_error("OpenAiCompatClient: no runtime configured");
  OpenAiStreamState state;
  state.requested_model = request.model;
  state.kind = kind_;
  state.image_count = request_image_count(request);
  return launch_provider_stream(*runtime_, http_, chat_http_request(request),
                                std::make_unique<OpenAiDecoder>(std::move(state)), cancel);
}

Result<http::FullResponse, ProviderError> OpenAiCompatClient::get(
    std::string_view path, const rt::CancelToken& cancel) const {
  http::Request req;
  req.url = join_url(base_url_, path);
  req.headers = common_headers();
  auto res = http_->fetch(std::move(req), cancel);
  if (!res) return err(classify_transport_error(res.error()));
  return std::move(res).value();
}

Result<std::vector<ModelInfo>, ProviderError> OpenAiCompatClient::list_models(
    const rt::CancelToken& cancel) const {
  auto res = get("models", cancel);
  if (!res) return err(std::move(res).error());
  if (!is_success(res->head.status)) {
    return err(classify_http_error(res->head.status, std::nullopt, res->body));
  }
  auto parsed = parse_free_json(res->body);
  if (!parsed) return err(ProviderError(ProviderErrorKind::decode, parsed.error()));
  std::vector<ModelInfo> models;
  if (const json* data = member(parsed.value(), "data"); data != nullptr && data->is_array()) {
    for (const json& entry : *data) {
      if (auto info = parse_model_entry(entry)) models.push_back(std::move(*info));
    }
  }
  return models;
}

Result<std::optional<NormalizedUsage>, ProviderError> OpenAiCompatClient::generation_usage(
    const std::string& generation_id, const rt::CancelToken& cancel) const {
  if (kind_ != ProviderId::openrouter) return std::optional<NormalizedUsage>();
  auto res = get("generation?id=" + form_encode(generation_id), cancel);
  if (!res) return err(std::move(res).error());
  if (res->head.status == 404) return std::optional<NormalizedUsage>();
  if (!is_success(res->head.status)) {
    return err(classify_http_error(res->head.status, std::nullopt, res->body));
  }
  auto parsed = parse_free_json(res->body);
  if (!parsed) return err(ProviderError(ProviderErrorKind::decode, parsed.error()));
  return generation_usage_from_json(parsed.value());
}

std::optional<ModelInfo> parse_model_entry(const json& entry) {
  const json* id = member(entry, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ModelInfo info;
  info.id = id->get<std::string>();
  if (const json* name = member(entry, "name"); name != nullptr && name->is_string()) {
    info.name = name->get<std::string>();
  }
  info.context_length = count(member(entry, "context_length"));
  if (const json* top = member(entry, "top_provider")) {
    info.max_output = count(member(*top, "max_completion_tokens"));
  }
  if (const json* params = member(entry, "supported_parameters");
      params != nullptr && params->is_array()) {
    info.tools = list_has_text(params, "tools");
  }
  if (const json* arch = member(entry, "architecture")) {
    if (const json* modalities = member(*arch, "input_modalities");
        modalities != nullptr && modalities->is_array()) {
      info.vision = list_has_text(modalities, "image");
    }
  }
  if (const json* pricing = member(entry, "pricing")) info.pricing = *pricing;
  return info;
}

std::optional<NormalizedUsage> generation_usage_from_json(const json& body) {
  const json* d = member(body, "data");
  if (d == nullptr || !d->is_object()) return std::nullopt;
  const json* total = member(*d, "total_cost");
  if (total == nullptr || !total->is_number()) return std::nullopt;
  auto first_count = [&](std::string_view a, std::string_view b) -> std::uint64_t {
    if (auto v = count(member(*d, a))) return *v;
    if (!b.empty()) {
      if (auto v = count(member(*d, b))) return *v;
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
  u.cost_usd = total->get<double>();
  u.cost_source = CostSource::provider_reported;
  return u;
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace zz::providers
