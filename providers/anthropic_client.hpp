// The client of Anthropic's Messages protocol: streamed chat turns and the model list.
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

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicClient final : public HttpProviderClient {
 public:
  // config.runtime must be set before stream_chat is called.
  explicit AnthropicClient(const ProviderConfig& config);

  ProviderId kind() const override { return ProviderId::anthropic; }
  Result<std::vector<ModelInfo>, ProviderError> list_models(
      const platform::runtime::CancelToken& cancel) const override;
  ProviderStream stream_chat(ChatRequest request,
                             const platform::runtime::CancelToken& cancel) const override;

  // The streamed chat request, as stream_chat sends it (exposed for tests).
  platform::http::Request chat_http_request(const ChatRequest& request) const;

 private:
  std::vector<platform::http::Header> common_headers() const;
};

// One entry of the model list, or nothing when it is not an object with a text `id`.
std::optional<ModelInfo> parse_anthropic_model(const nlohmann::json& entry);

}  // namespace zz::providers
