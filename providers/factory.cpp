#include "providers/factory.hpp"

#include "providers/anthropic_client.hpp"
#include "providers/gemini_client.hpp"
#include "providers/openai_client.hpp"
#include "providers/provider_facts.hpp"

namespace zz::providers {

std::shared_ptr<ProviderClient> create_provider_client(ProviderId id,
                                                       const ProviderConfig& config) {
  switch (provider_facts(id).protocol) {
    case Protocol::anthropic_messages:
      return std::make_shared<AnthropicClient>(config);
    case Protocol::gemini:
      return std::make_shared<GeminiClient>(config);
    case Protocol::openai_compatible:
      break;
  }
  return std::make_shared<OpenAiCompatClient>(id, config);
}

}  // namespace zz::providers
