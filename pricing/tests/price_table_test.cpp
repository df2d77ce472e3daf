#include "pricing/price_table.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zz::pricing {
namespace {

using namespace std::chrono;
using providers::CostSource;
using providers::NormalizedUsage;

ModelPrice price_in(double in, double out = 0.0) {
  ModelPrice p;
  p.in = in;
  p.out = out;
  return p;
}

PriceTier tier(std::optional<std::uint64_t> min_prompt, std::optional<double> in,
               std::optional<double> out, std::optional<double> cached_in = std::nullopt) {
  PriceTier t;
  t.min_prompt_tokens = min_prompt;
  t.in = in;
  t.out = out;
  t.cached_in = cached_in;
  return t;
}

SysTime at(int h, int m, int s = 0) {
  return sys_days{year{2026} / 12 / 10} + hours(h) + minutes(m) + seconds(s);
}

TEST(StaticPrices, CompiledInTableReadsWithItsDateAndFourModels) {
  const PriceTable table = load_static_prices();
  EXPECT_EQ(table.as_of, "2026-12-08");
  EXPECT_TRUE(table.openrouter_prices.empty());
  EXPECT_FALSE(table.openrouter_fetched_at);
  ASSERT_EQ(table.static_prices.size(), 4u);
  const ModelPrice& haiku = table.static_prices.at("anthropic:claude-haiku-5-5");
  EXPECT_DOUBLE_EQ(haiku.in, 0.10);
  EXPECT_EQ(haiku.cache_read_ratio, 0.1);
  EXPECT_FALSE(haiku.cached_in);  // defaults are applied at use, not when read
  ASSERT_EQ(haiku.tiers.size(), 1u);
  EXPECT_EQ(haiku.tiers[0].min_prompt_tokens, 100000u);
  const ModelPrice& mini = table.static_prices.at("openai:gpt-5.4-mini");
  EXPECT_EQ(mini.cached_in, 0.075);
  EXPECT_EQ(mini.context, 400000u);
  EXPECT_EQ(mini.max_out, 128000u);
  EXPECT_EQ(mini.vision, true);
}

TEST(PriceJson, ReadersRejectWhatTheRecordsForbid) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"minimal", R"({"asOf":"d","models":{"a:b":{"in":1,"out":2}}})", nullptr},
      {"unknown keys skipped", R"({"schema":1,"note":"x","asOf":"d","models":{}})", nullptr},
      {"nulls are absent", R"({"asOf":"d","models":{"a:b":{"in":1,"out":2,"cached_in":null}}})",
       nullptr},
      {"missing asOf", R"({"models":{}})", "missing field `asOf`"},
      {"missing models", R"({"asOf":"d"})", "missing field `models`"},
      {"missing out", R"({"asOf":"d","models":{"a:b":{"in":1}}})", "missing field `out`"},
      {"tiers null", R"({"asOf":"d","models":{"a:b":{"in":1,"out":2,"tiers":null}}})",
       "invalid type: unit value, expected a sequence"},
      {"twice", R"({"asOf":"d","models":{"a:b":{"in":1,"in":2,"out":2}}})", "duplicate field `in`"},
      {"negative context", R"({"asOf":"d","models":{"a:b":{"in":1,"out":2,"context":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {"text price", R"({"asOf":"d","models":{"a:b":{"in":"1","out":2}}})",
       "invalid type: string \"1\", expected f64"},
      {"tier count as float",
       R"({"asOf":"d","models":{"a:b":{"in":1,"out":2,"tiers":[{"min_prompt_tokens":1.5}]}}})",
       "invalid type: floating point `1.5`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_static_table(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(table) << table.error().message;
    } else {
      ASSERT_FALSE(table);
      EXPECT_NE(table.error().message.find(c.error), std::string::npos) << table.error().message;
    }
  }
}

TEST(PriceJson, WritesEveryPriceMemberAndOmitsAbsentTierWindows) {
  ModelPrice p;
  p.in = 1.0;
  p.out = 2.5;
  p.tiers.push_back(tier(std::nullopt, 0.5, std::nullopt));
  PriceTier night = tier(10, std::nullopt, std::nullopt);
  night.utc_start = "22:00";
  night.utc_end = "06:00";
  p.tiers.push_back(night);
  EXPECT_EQ(platform::json::to_text(p),
            R"({"in":1.0,"out":2.5,"cached_in":null,"cache_write_5m":null,"cache_write_1h":null,)"
            R"("cache_read_ratio":null,"per_image":null,"per_request":null,"tiers":[)"
            R"({"min_prompt_tokens":null,"in":0.5,"out":null,"cached_in":null,)"
            R"("cache_write_5m":null},{"min_prompt_tokens":10,"utc_start":"22:00",)"
            R"("utc_end":"06:00","in":null,"out":null,"cached_in":null,"cache_write_5m":null}],)"
            R"("context":null,"max_out":null,"tools":null,"vision":null})");
  auto back = platform::json::read_text<ModelPrice>(platform::json::to_text(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(FindPrice, ExactThenLongestDatedPrefix) {
  PriceMap prices;
  prices["a:x"] = price_in(1);
  prices["a:x-mini"] = price_in(2);
  struct Case {
    const char* query;
    std::optional<double> in;
  };
  const Case cases[] = {
      {"a:x", 1},
      {"a:x-mini", 2},
      {"a:x-mini-2026-01-01", 2},  // the longest matching key
      {"a:x-2026-01-01", 1},
      {"a:x-", 1},
      {"a:xmini", std::nullopt},  // no dash after the key
      {"a:", std::nullopt},       // a shorter form of a key finds nothing
      {"a:x-min", 1},
      {"b:x-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ModelPrice* p = find_price(prices, c.query);
    ASSERT_EQ(p != nullptr, c.in.has_value());
    if (p) {
      EXPECT_EQ(p->in, *c.in);
    }
  }
}

TEST(LookupPrice, OpenRouterExactOnlyOthersByStaticPrefix) {
  PriceTable table = load_static_prices();
  table.static_prices["openrouter:vendor/m"] = price_in(9);
  table.openrouter_prices["vendor/m"] = price_in(3);
  const ModelPrice* dated = lookup_price(table, ProviderId::anthropic, "claude-haiku-5-5-20261001");
  ASSERT_NE(dated, nullptr);
  EXPECT_DOUBLE_EQ(dated->in, 0.10);
  EXPECT_EQ(lookup_price(table, ProviderId::openai, "claude-haiku-5-5"), nullptr);
  const ModelPrice* routed = lookup_price(table, ProviderId::openrouter, "vendor/m");
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->in, 3);  // never the static "openrouter:" key
  EXPECT_EQ(lookup_price(table, ProviderId::openrouter, "vendor/m-2026"), nullptr);
  EXPECT_EQ(lookup_price(table, ProviderId::openai, "vendor/m"), nullptr);
}

TEST(EffectiveRates, TiersByPromptSizeAndTimeWindow) {
  ModelPrice windowed;
  windowed.in = 1;
  windowed.out = 2;
  struct Case {
    const char* name;
    PriceTier tier;
    SysTime now;
    bool matches;
  };
  auto window = [](const char* start, const char* end) {
    PriceTier t;
    if (start) t.utc_start = start;
    if (end) t.utc_end = end;
    t.out = 9;
    return t;
  };
  const Case cases[] = {
      {"night 23:59", window("22:00", "06:00"), at(23, 59), true},
      {"night 05:59", window("22:00", "06:00"), at(5, 59), true},
      {"night 06:00", window("22:00", "06:00"), at(6, 0), false},
      {"night 21:59", window("22:00", "06:00"), at(21, 59), false},
      {"night 22:00", window("22:00", "06:00"), at(22, 0), true},
      {"day start inclusive", window("09:00", "17:00"), at(9, 0), true},
      {"day end exclusive", window("09:00", "17:00"), at(17, 0), false},
      {"seconds ignored", window("09:00", "09:30"), at(9, 29, 59), true},
      {"equal ends never", window("09:00", "09:00"), at(9, 0), false},
      {"only a start never", window("09:00", nullptr), at(10, 0), false},
      {"only an end never", window(nullptr, "09:00"), at(8, 0), false},
      {"no window always", window(nullptr, nullptr), at(3, 0), true},
      {"unparsable never", window("9h", "17:00"), at(10, 0), false},
      {"hour out of range never", window("24:00", "17:00"), at(10, 0), false},
      {"one-digit hour", window("9:00", "17:00"), at(10, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPrice p = windowed;
    p.tiers = {c.tier};
    EXPECT_EQ(effective_rates(p, 0, c.now).out, c.matches ? 9.0 : 2.0);
  }
}

TEST(EffectiveRates, PromptThresholdAndCacheDefaultsOfTheStaticHaiku) {
  const PriceTable table = load_static_prices();
  const ModelPrice& haiku = table.static_prices.at("anthropic:claude-haiku-5-5");
  const Rates below = effective_rates(haiku, 99'999, at(12, 0));
  EXPECT_DOUBLE_EQ(below.in, 0.10);
  EXPECT_DOUBLE_EQ(below.out, 0.50);
  const Rates above = effective_rates(haiku, 100'000, at(12, 0));
  EXPECT_DOUBLE_EQ(above.in, 0.50);
  EXPECT_DOUBLE_EQ(above.out, 2.50);
  EXPECT_DOUBLE_EQ(above.cached_in, 0.05);
  EXPECT_DOUBLE_EQ(above.cache_write_5m, 0.625);
  EXPECT_DOUBLE_EQ(above.cache_write_1h, 1.00);
}

TEST(EffectiveRates, LaterMatchingTierOverridesFieldByField) {
  ModelPrice p;
  p.in = 1;
  p.out = 2;
  p.cache_write_1h = 7;
  p.tiers = {tier(std::nullopt, 3, 4, 0.9), tier(std::nullopt, std::nullopt, 5),
             tier(1000, std::nullopt, 99)};
  Rates r = effective_rates(p, 10, at(0, 0));
  EXPECT_EQ(r.in, 3);  // the earlier in stays
  EXPECT_EQ(r.out, 5);
  EXPECT_EQ(r.cached_in, 0.9);
  EXPECT_EQ(r.cache_write_5m, 3.75);
  EXPECT_EQ(r.cache_write_1h, 7);  // tiers cannot change it

  // A later tier's in drops a cached rate an earlier tier set, so cached input follows it.
  p.tiers = {tier(std::nullopt, 3, std::nullopt, 0.9), tier(std::nullopt, 10, std::nullopt)};
  r = effective_rates(p, 10, at(0, 0));
  EXPECT_EQ(r.in, 10);
  EXPECT_DOUBLE_EQ(r.cached_in, 1.0);
  // ...unless the base price names one of its own.
  p.cached_in = 0.2;
  r = effective_rates(p, 10, at(0, 0));
  EXPECT_EQ(r.cached_in, 0.9);
}

TEST(CallCost, SettlesCostAndSource) {
  PriceTable table = load_static_prices();
  ModelPrice imaging = price_in(1, 2);
  imaging.per_image = 0.002;
  imaging.per_request = 0.01;
  table.static_prices["openai:imaging"] = imaging;
  NormalizedUsage usage;
  usage.input_tokens = 1'000'000;
  usage.output_tokens = 500'000;
  usage.image_count = 3;

  struct Case {
    const char* name;
    ProviderId provider;
    const char* actual;
    const char* requested;
    CostSource source_in;
    std::optional<double> cost_in;
    std::optional<double> cost;
    CostSource source;
  };
  const Case cases[] = {
      {"computed with images and request", ProviderId::openai, "imaging", "imaging",
       CostSource::unknown, std::nullopt, 1 + 1 + 0.006 + 0.01, CostSource::computed},
      {"provider cost wins", ProviderId::openai, "imaging", "imaging",
       CostSource::provider_reported, 0.123, 0.123, CostSource::provider_reported},
      {"reported without cost is computed", ProviderId::openai, "imaging", "imaging",
       CostSource::provider_reported, std::nullopt, 2.016, CostSource::computed},
      {"estimate stays an estimate", ProviderId::openai, "imaging", "imaging",
       CostSource::estimated, std::nullopt, 2.016, CostSource::estimated},
      {"ollama is free", ProviderId::ollama, "imaging", "imaging", CostSource::unknown, 5.0, 0.0,
       CostSource::free},
      {"requested model when actual unknown", ProviderId::openai, "nope", "imaging-2026",
       CostSource::unknown, std::nullopt, 2.016, CostSource::computed},
      {"no price anywhere", ProviderId::openai, "nope", "nope2", CostSource::estimated, 1.0,
       std::nullopt, CostSource::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedUsage u = usage;
    u.cost_source = c.source_in;
    u.cost_usd = c.cost_in;
    const NormalizedUsage out = call_cost(table, c.provider, c.actual, c.requested, u, at(1, 0));
    EXPECT_EQ(out.cost_source, c.source);
    ASSERT_EQ(out.cost_usd.has_value(), c.cost.has_value());
    if (c.cost) {
      EXPECT_NEAR(*out.cost_usd, *c.cost, 1e-12);
    }
    EXPECT_EQ(out.input_tokens, u.input_tokens);
    EXPECT_EQ(out.image_count, u.image_count);
  }
}

TEST(CallCost, CacheCountsJoinThePromptSizeForTiers) {
  const PriceTable table = load_static_prices();
  NormalizedUsage u;
  u.input_tokens = 40'000;
  u.cached_input_tokens = 40'000;
  u.cache_write_5m_tokens = 10'000;
  u.cache_write_1h_tokens = 10'000;  // 100,000 in all: the large-prompt tier applies
  u.output_tokens = 1'000;
  u.reasoning_tokens = 5'000;  // no charge of its own
  const auto out = call_cost(table, ProviderId::anthropic, "claude-haiku-5-5", "x", u, at(1, 0));
  const double expected =
      (40'000 * 0.5 + 40'000 * 0.05 + 10'000 * 0.625 + 10'000 * 1.0 + 1'000 * 2.5) / 1e6;
  ASSERT_TRUE(out.cost_usd);
  EXPECT_NEAR(*out.cost_usd, expected, 1e-12);
}

}  // namespace
}  // namespace zz::pricing
