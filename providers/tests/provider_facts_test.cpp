// The provider table: one row per provider in ProviderId order, and the clients, the default
// addresses and the usage costs follow it.
#include "providers/provider_facts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/factory.hpp"
#include "providers/openai_stream.hpp"
#include "providers/provider_client.hpp"

namespace zz::providers {
namespace {

TEST(ProviderFacts, EveryProviderHasItsRowAndEveryLayerReadsIt) {
  ASSERT_EQ(all_provider_facts().size(), kProviderIds.size());
  platform::runtime::Runtime runtime;
  for (ProviderId id : kProviderIds) {
    SCOPED_TRACE(provider_name(id));
    const ProviderFacts& f = provider_facts(id);
    EXPECT_EQ(f.id, id);
    EXPECT_FALSE(f.label.empty());
    EXPECT_EQ(default_base_url(id), f.default_base_url);
    // A free provider needs no key, and its usage costs nothing whatever it reports.
    EXPECT_EQ(f.free, f.cost == CostReport::free);
    if (f.free) EXPECT_FALSE(f.needs_key);

    ProviderConfig config;
    config.base_url = "http://127.0.0.1:9/v1";
    config.runtime = &runtime;
    auto client = create_provider_client(id, config);
    EXPECT_EQ(client->kind(), id);
    EXPECT_EQ(client->supports_generation_lookup(), f.cost == CostReport::in_usage);

    const nlohmann::json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"cost", 0.5}};
    const NormalizedUsage read = openai_usage(usage, id, 0, nullptr);
    switch (f.cost) {
      case CostReport::in_usage:
        EXPECT_EQ(read.cost_source, CostSource::provider_reported);
        EXPECT_EQ(read.cost_usd, 0.5);
        break;
      case CostReport::free:
        EXPECT_EQ(read.cost_source, CostSource::free);
        EXPECT_EQ(read.cost_usd, 0.0);
        break;
      case CostReport::price_table:
        EXPECT_EQ(read.cost_source, CostSource::unknown);
        break;
    }
  }
}

// What the call cost the user: with their own key (BYOK) OpenRouter's cost is its fee only, and
// the provider billed the rest to that key; without it the upstream figure is inside the cost.
TEST(ProviderFacts, OpenRouterCountsWhatACallCostTheUser) {
  struct Case {
    const char* name;
    nlohmann::json usage;
    std::optional<double> cost;
    CostSource source;
  };
  const Case cases[] = {
      {"own key",
       {{"prompt_tokens", 1000},
        {"completion_tokens", 100},
        {"cost", 0.00105},
        {"is_byok", true},
        {"cost_details", {{"upstream_inference_cost", 0.0285}}}},
       0.00105 + 0.0285,
       CostSource::provider_reported},
      {"credits: the upstream cost is the cost",
       {{"prompt_tokens", 1000},
        {"completion_tokens", 100},
        {"cost", 0.0285},
        {"is_byok", false},
        {"cost_details", {{"upstream_inference_cost", 0.0285}}}},
       0.0285,
       CostSource::provider_reported},
      {"own key, upstream unstated: priced from the tables instead",
       {{"prompt_tokens", 1000},
        {"completion_tokens", 100},
        {"cost", 0.00105},
        {"is_byok", true},
        {"cost_details", {{"upstream_inference_cost", nullptr}}}},
       std::nullopt,
       CostSource::unknown},
      {"no byok member",
       {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"cost", 0.25}},
       0.25,
       CostSource::provider_reported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NormalizedUsage u = openai_usage(c.usage, ProviderId::openrouter, 0, nullptr);
    EXPECT_EQ(u.cost_source, c.source);
    if (c.cost) {
      ASSERT_TRUE(u.cost_usd);
      EXPECT_DOUBLE_EQ(*u.cost_usd, *c.cost);
    } else {
      EXPECT_FALSE(u.cost_usd);
    }
  }
}

}  // namespace
}  // namespace zz::providers
