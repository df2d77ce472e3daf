#include "providers/anthropic_client.hpp"

#include <stdexcept>
#include <utility>

#include "providers/anthropic_request.hpp"
#include "providers/anthropic_stream.hpp"
#include "providers/free_json.hpp"
#include "providers/openai_request.hpp"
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

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

AnthropicClient::AnthropicClient(const ProviderConfig& config)
    : base_url_(config.base_url),
      api_key_(config.api_key),
      http_(new_http_client(config)),
      runtime_(config.runtime) {}

std::vector<http::Header> AnthropicClient::common_headers() const {
  std::vector<http::Header> headers;
  headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  if (api_key_) headers.push_back({"x-api-key", *api_key_});
  return headers;
}

http::Request AnthropicClient::chat_http_request(const ChatRequest& request) const {
  http::Request req;
  req.method = "POST";
  req.url = join_url(base_url_, "messages");
  req.headers = common_headers();
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = write_free_json(build_anthropic_body(request));
  return req;
}

ProviderStream AnthropicClient::stream_chat(ChatRequest request,
                                            const rt::CancelToken& cancel) const {
  if (runtime_ == nullptr) throw std::logic_error("AnthropicClient: no runtime configured");
  AnthropicStreamState state;
  state.requested_model = request.model;
  state.image_count = request_image_count(request);
  return launch_provider_stream(*runtime_, http_, chat_http_request(request),
                                std::make_unique<AnthropicDecoder>(std::move(state)), cancel);
}

Result<std::vector<ModelInfo>, ProviderError> AnthropicClient::list_models(
    const rt::CancelToken& cancel) const {
  http::Request req;
  req.url = join_url(base_url_, "models?limit=1000");
  req.headers = common_headers();
  auto res = http_->fetch(std::move(req), cancel);
  if (!res) return err(classify_transport_error(res.error()));
  if (!is_success(res->head.status)) {
    return err(classify_http_error(res->head.status, std::nullopt, res->body));
  }
  auto parsed = parse_free_json(res->body);
  if (!parsed) return err(ProviderError(ProviderErrorKind::decode, parsed.error()));
  std::vector<ModelInfo> models;
  if (const json* data = member(parsed.value(), "data"); data != nullptr && data->is_array()) {
    for (const json& entry : *data) {
      if (auto info = parse_anthropic_model(entry)) models.push_back(std::move(*info));
    }
  }
  return models;
}

std::optional<ModelInfo> parse_anthropic_model(const json& entry) {
  const json* id = member(entry, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ModelInfo info;
  info.id = id->get<std::string>();
  if (const json* name = member(entry, "display_name"); name != nullptr && name->is_string()) {
    info.name = name->get<std::string>();
  }
  info.tools = true;
  if (const json* caps = member(entry, "capabilities")) {
    if (const json* image = member(*caps, "image_input")) {
      if (image->is_boolean()) {
        info.vision = image->get<bool>();
      } else if (const json* s = member(*image, "supported"); s != nullptr && s->is_boolean()) {
        info.vision = s->get<bool>();
      }
    }
  }
  return info;
}

}  // namespace zz::providers
