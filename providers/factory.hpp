// Makes the client of one provider from its configuration.
#pragma once

#include <memory>

#include "providers/provider_client.hpp"

namespace zz::providers {

// OpenRouter, OpenAI and Ollama get the OpenAI-compatible client, Anthropic and Gemini their
// own; each with an HTTP client of its own, or the one config.http_clients keeps for its root.
// Never fails; config.runtime must be set before the client streams.
std::shared_ptr<ProviderClient> create_provider_client(ProviderId id, const ProviderConfig& config);

}  // namespace zz::providers
