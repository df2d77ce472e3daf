#include "providers/factory.hpp"

#include "providers/anthropic_client.hpp"
#include "providers/gemini_client.hpp"
#include "providers/openai_client.hpp"

namespace zz::providers {

std::shared_ptr<ProviderClient> create_provider_client(ProviderId id,
                                                       const ProviderConfig& config) {
  switch (id) {
    case ProviderId::anthropic:
      return std::make_shared<AnthropicClient>(config);
    case ProviderId::gemini:
      return std::make_shared<GeminiClient>(config);
    case ProviderId::openrouter:
    case ProviderId::openai:
    case ProviderId::ollama:
      break;
  }
  return std::make_shared<OpenAiCompatClient>(id, config);
}

}  // namespace zz::providers
