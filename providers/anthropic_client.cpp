#include "providers/anthropic_client.hpp"

#include <utility>

#include "providers/anthropic_request.hpp"
#include "providers/anthropic_stream.hpp"
#include "providers/client_common.hpp"
#include "providers/openai_request.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

using nlohmann::json;
namespace http = platform::http;
namespace rt = platform::runtime;

AnthropicClient::AnthropicClient(const ProviderConfig& config) : HttpProviderClient(config) {}

std::vector<http::Header> AnthropicClient::common_headers() const {
  std::vector<http::Header> headers;
  headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  if (api_key_) headers.push_back({"x-api-key", *api_key_});
  return headers;
}

http::Request AnthropicClient::chat_http_request(const ChatRequest& request) const {
  return json_post_request(base_url_, "messages", common_headers(), build_anthropic_body(request));
}

ProviderStream AnthropicClient::stream_chat(ChatRequest request,
                                            const rt::CancelToken& cancel) const {
  AnthropicStreamState state;
  state.requested_model = request.model;
  state.image_count = request_image_count(request);
  return launch_provider_stream(
      stream_runtime("AnthropicClient"), http_, chat_http_request(request),
      std::make_unique<AnthropicDecoder>(std::move(state)), cancel, stall_);
}

Result<std::vector<ModelInfo>, ProviderError> AnthropicClient::list_models(
    const rt::CancelToken& cancel) const {
  return get_model_list(*http_, base_url_, "models?limit=1000", common_headers(), "data",
                        parse_anthropic_model, cancel);
}

std::optional<ModelInfo> parse_anthropic_model(const json& entry) {
  const json* id = json_member(entry, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ModelInfo info;
  info.id = id->get<std::string>();
  if (const json* name = json_member(entry, "display_name"); name != nullptr && name->is_string()) {
    info.name = name->get<std::string>();
  }
  info.tools = true;
  if (const json* caps = json_member(entry, "capabilities")) {
    if (const json* image = json_member(*caps, "image_input")) {
      if (image->is_boolean()) {
        info.vision = image->get<bool>();
      } else if (const json* s = json_member(*image, "supported");
                 s != nullptr && s->is_boolean()) {
        info.vision = s->get<bool>();
      }
    }
  }
  return info;
}

}  // namespace zz::providers
