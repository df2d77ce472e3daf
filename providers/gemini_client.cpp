#include "providers/gemini_client.hpp"

#include <utility>

#include "providers/client_common.hpp"
#include "providers/gemini_request.hpp"
#include "providers/gemini_stream.hpp"
#include "providers/openai_request.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

using nlohmann::json;
namespace http = platform::http;
namespace rt = platform::runtime;

GeminiClient::GeminiClient(const ProviderConfig& config) : HttpProviderClient(config) {}

std::vector<http::Header> GeminiClient::common_headers() const {
  std::vector<http::Header> headers;
  if (api_key_) headers.push_back({"x-goog-api-key", *api_key_});
  return headers;
}

std::string gemini_chat_path(std::string_view model) {
  return "models/" + percent_encode(model, UrlPart::path_segment) +
         ":streamGenerateContent?alt=sse";
}

http::Request GeminiClient::chat_http_request(const ChatRequest& request) const {
  return json_post_request(base_url_, gemini_chat_path(request.model), common_headers(),
                           build_gemini_body(request));
}

ProviderStream GeminiClient::stream_chat(ChatRequest request, const rt::CancelToken& cancel) const {
  GeminiStreamState state;
  state.requested_model = request.model;
  state.image_count = request_image_count(request);
  return launch_provider_stream(stream_runtime("GeminiClient"), http_, chat_http_request(request),
                                std::make_unique<GeminiDecoder>(std::move(state)), cancel, stall_);
}

Result<std::vector<ModelInfo>, ProviderError> GeminiClient::list_models(
    const rt::CancelToken& cancel) const {
  // Models that cannot generate content (embeddings, for one) are not offered for chat.
  const auto chat_model = [](const json& entry) -> std::optional<ModelInfo> {
    if (!keeps_gemini_model(entry)) return std::nullopt;
    return parse_gemini_model(entry);
  };
  return get_model_list(*http_, base_url_, "models?pageSize=1000", common_headers(), "models",
                        chat_model, cancel);
}

bool keeps_gemini_model(const json& entry) {
  const json* methods = json_member(entry, "supportedGenerationMethods");
  if (methods == nullptr || !methods->is_array()) return true;
  for (const json& m : *methods) {
    if (m.is_string() && m.get_ref<const std::string&>() == "generateContent") return true;
  }
  return false;
}

std::optional<ModelInfo> parse_gemini_model(const json& entry) {
  const json* name = json_member(entry, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  std::string_view id = name->get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "models/";
  while (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  ModelInfo info;
  info.id = std::string(id);
  if (const json* d = json_member(entry, "displayName"); d != nullptr && d->is_string()) {
    info.name = d->get<std::string>();
  }
  info.context_length = json_count(json_member(entry, "inputTokenLimit"));
  info.max_output = json_count(json_member(entry, "outputTokenLimit"));
  return info;
}

}  // namespace zz::providers
