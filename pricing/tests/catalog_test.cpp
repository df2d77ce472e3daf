#include "pricing/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zz::pricing {
namespace {

using nlohmann::json;
using providers::ModelInfo;

ModelPrice price_in(double in) {
  ModelPrice p;
  p.in = in;
  return p;
}

ModelInfo model(std::string id, json pricing) {
  ModelInfo m;
  m.id = std::move(id);
  m.pricing = std::move(pricing);
  return m;
}

TEST(PriceFromOpenRouter, AmountsAsTextOrNumberNegativeMeansNoPrice) {
  struct Case {
    const char* name;
    json pricing;
    std::optional<double> in;
    std::optional<double> out;
  };
  const Case cases[] = {
      {"texts", {{"prompt", "0.000001"}, {"completion", "0.000002"}}, 1.0, 2.0},
      {"numbers", {{"prompt", 0.000003}, {"completion", 0}}, 3.0, 0.0},
      {"integer", {{"prompt", 1}, {"completion", "0"}}, 1e6, 0.0},
      {"exponent text", {{"prompt", "1e-6"}, {"completion", "+2e-6"}}, 1.0, 2.0},
      {"negative text", {{"prompt", "-1"}, {"completion", "0.1"}}, std::nullopt, std::nullopt},
      {"negative number", {{"prompt", 0.1}, {"completion", -1}}, std::nullopt, std::nullopt},
      {"missing completion", {{"prompt", "0.1"}}, std::nullopt, std::nullopt},
      {"unparsable", {{"prompt", "free"}, {"completion", "0"}}, std::nullopt, std::nullopt},
      {"trailing garbage", {{"prompt", "1x"}, {"completion", "0"}}, std::nullopt, std::nullopt},
      {"not finite", {{"prompt", "inf"}, {"completion", "0"}}, std::nullopt, std::nullopt},
      {"wrong type", {{"prompt", true}, {"completion", "0"}}, std::nullopt, std::nullopt},
      {"not an object", json::array({1, 2}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto price = price_from_openrouter(model("m", c.pricing));
    ASSERT_EQ(price.has_value(), c.in.has_value());
    if (!price) continue;
    EXPECT_NEAR(price->in, *c.in, 1e-9);
    EXPECT_NEAR(price->out, *c.out, 1e-9);
  }
  ModelInfo unpriced;
  unpriced.id = "no pricing";
  EXPECT_FALSE(price_from_openrouter(unpriced));
}

TEST(PriceFromOpenRouter, OptionalRatesTiersAndCapabilities) {
  ModelInfo m = model(
      "vendor/m",
      {{"prompt", "0.000001"},
       {"completion", "0.000002"},
       {"input_cache_write", "0.0000015"},
       {"image", "0.001"},
       {"request", 0},
       {"ignored", "x"},
       {"overrides",
        json::array({
            {{"min_prompt_tokens", 200000},
             {"prompt", "0.000002"},
             {"utc_start", "22:00"},
             {"utc_end", 6}},
            "not an object",
            {{"min_prompt_tokens", -5}, {"completion", "-1"}, {"input_cache_read", 0.0000001}},
        })}});
  m.context_length = 1000;
  m.max_output = 100;
  m.tools = true;
  auto price = price_from_openrouter(m);
  ASSERT_TRUE(price);
  EXPECT_FALSE(price->cached_in);  // charged at 0.1 x in
  ASSERT_TRUE(price->cache_write_5m);
  EXPECT_NEAR(*price->cache_write_5m, 1.5, 1e-9);
  EXPECT_FALSE(price->cache_write_1h);  // 2 x in at use
  EXPECT_FALSE(price->cache_read_ratio);
  EXPECT_EQ(price->per_image, 0.001);  // per image, not scaled
  EXPECT_FALSE(price->per_request);    // 0 leaves it absent
  EXPECT_EQ(price->context, 1000u);
  EXPECT_EQ(price->max_out, 100u);
  EXPECT_EQ(price->tools, true);
  EXPECT_FALSE(price->vision);
  ASSERT_EQ(price->tiers.size(), 3u);
  EXPECT_EQ(price->tiers[0].min_prompt_tokens, 200000u);
  EXPECT_EQ(price->tiers[0].utc_start, "22:00");
  EXPECT_FALSE(price->tiers[0].utc_end);  // not a text
  EXPECT_NEAR(*price->tiers[0].in, 2.0, 1e-9);
  EXPECT_EQ(price->tiers[1], PriceTier{});
  EXPECT_FALSE(price->tiers[2].min_prompt_tokens);
  EXPECT_FALSE(price->tiers[2].out);
  EXPECT_NEAR(*price->tiers[2].cached_in, 0.1, 1e-9);

  const Rates r = effective_rates(*price, 0, SysTime{});
  EXPECT_NEAR(r.cached_in, 0.1, 1e-9);
  EXPECT_NEAR(r.cache_write_1h, 2.0, 1e-9);
}

TEST(OpenRouterPriceMap, DropsUnpricedAndTheLaterDuplicateWins) {
  const std::vector<ModelInfo> models = {
      model("a", {{"prompt", "0.000001"}, {"completion", "0.000001"}}),
      model("b", {{"prompt", "-1"}, {"completion", "-1"}}),
      model("a", {{"prompt", "0.000005"}, {"completion", "0.000001"}}),
  };
  const PriceMap map = openrouter_price_map(models);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_NEAR(map.at("a").in, 5.0, 1e-9);
}

TEST(SetOpenRouterPrices, ReplacesTheMapWholeAndTheTime) {
  PriceTable table = load_static_prices();
  table.openrouter_prices["old"] = price_in(1);
  providers::OpenRouterCache cache;
  cache.fetched_at = SysTime{std::chrono::seconds(1'800'000'000)};
  cache.models = {model("new", {{"prompt", 0}, {"completion", 0}})};
  set_openrouter_prices(table, cache);
  ASSERT_EQ(table.openrouter_prices.size(), 1u);
  EXPECT_TRUE(table.openrouter_prices.contains("new"));
  EXPECT_EQ(table.openrouter_fetched_at, cache.fetched_at);
  EXPECT_EQ(table.static_prices.size(), 4u);

  set_openrouter_prices(table, providers::OpenRouterCache{});
  EXPECT_TRUE(table.openrouter_prices.empty());
}

TEST(ListPrices, StaticKeysSplitAtTheFirstColonThenOpenRouter) {
  PriceTable table;
  table.as_of = "2026-12-08";
  table.static_prices["ollama:llama3:8b"] = price_in(0);
  table.static_prices["nocolon"] = price_in(0);
  table.static_prices["acme:m"] = price_in(0);
  table.static_prices["openrouter:vendor/m"] = price_in(1);
  table.openrouter_prices["vendor/m"] = price_in(2);
  table.openrouter_prices["a/b"] = price_in(3);
  const auto list = list_prices(table);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].provider, ProviderId::ollama);
  EXPECT_EQ(list[0].model, "llama3:8b");
  EXPECT_EQ(list[0].source, "static 2026-12-08");
  EXPECT_EQ(list[1].provider, ProviderId::openrouter);
  EXPECT_EQ(list[1].model, "vendor/m");
  EXPECT_EQ(list[1].price.in, 1);
  EXPECT_EQ(list[2].model, "a/b");
  EXPECT_EQ(list[2].source, "openrouter /models");
  EXPECT_EQ(list[3].model, "vendor/m");
  EXPECT_EQ(list[3].price.in, 2);
}

TEST(ListPrices, JsonOfTheCompiledInTableStartsWithItsFirstKey) {
  const std::string text = price_list_json(list_prices(load_static_prices()));
  EXPECT_EQ(text.rfind(R"([{"provider":"anthropic","model":"claude-haiku-5-5","price":{"in":0.1,)"
                       R"("out":0.5,"cached_in":null,)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("tiers":[{"min_prompt_tokens":100000,"in":0.5,"out":2.5,)"
                      R"("cached_in":null,"cache_write_5m":null}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("source":"static 2026-12-08"})"), std::string::npos);
}

}  // namespace
}  // namespace zz::pricing
