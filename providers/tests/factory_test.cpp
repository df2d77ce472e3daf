#include "providers/factory.hpp"

#include <gtest/gtest.h>

namespace zz::providers {
namespace {

TEST(CreateProviderClient, EveryKindGetsItsClient) {
  platform::runtime::Runtime runtime;
  ProviderConfig config;
  config.base_url = "http://127.0.0.1:9/v1";
  config.api_key = "k";
  config.runtime = &runtime;
  for (ProviderId id : kProviderIds) {
    SCOPED_TRACE(provider_name(id));
    auto client = create_provider_client(id, config);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->kind(), id);
    // Only OpenRouter reports generation statistics; Ollama's OpenAI-compatible client does not.
    EXPECT_EQ(client->supports_generation_lookup(), id == ProviderId::openrouter);
  }
}

}  // namespace
}  // namespace zz::providers
