// The client for the three providers that speak the OpenAI chat-completions protocol:
// OpenRouter, OpenAI and Ollama. One code path; the few differences are keyed on `kind`.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"
#include "providers/client_common.hpp"
#include "providers/provider_client.hpp"

namespace zz::providers {

// OpenRouter's attribution headers: the product's address and its title.
inline constexpr std::string_view kAttributionReferer = "https://zovzuvid.example/";
inline constexpr std::string_view kAttributionTitle = "Zov Zuvid";

class OpenAiCompatClient final : public HttpProviderClient {
 public:
  // `kind` is openrouter, openai or ollama; config.runtime must be set.
  OpenAiCompatClient(ProviderId kind, const ProviderConfig& config);

  ProviderId kind() const override { return kind_; }
  Result<std::vector<ModelInfo>, ProviderError> list_models(
      const platform::runtime::CancelToken& cancel) const override;
  ProviderStream stream_chat(ChatRequest request,
                             const platform::runtime::CancelToken& cancel) const override;
  bool supports_generation_lookup() const override;
  Result<std::optional<NormalizedUsage>, ProviderError> generation_usage(
      const std::string& generation_id,
      const platform::runtime::CancelToken& cancel) const override;

  // The streamed chat request, as stream_chat sends it (exposed for tests).
  platform::http::Request chat_http_request(const ChatRequest& request) const;

 private:
  std::vector<platform::http::Header> common_headers() const;
  Result<platform::http::FullResponse, ProviderError> get(
      std::string_view path, const platform::runtime::CancelToken& cancel) const;

  bool attribution_;
  ProviderId kind_;
};

// One entry of a model list, or nothing when it is not an object with a text `id`.
std::optional<ModelInfo> parse_model_entry(const nlohmann::json& entry);

// OpenRouter's generation statistics; nothing when the body has no numeric data.total_cost.
std::optional<NormalizedUsage> generation_usage_from_json(const nlohmann::json& body);

}  // namespace zz::providers
