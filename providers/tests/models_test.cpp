#include "providers/models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zz::providers {
namespace {

namespace pjson = platform::json;
using platform::text::SysTime;
using namespace std::chrono;

std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message + " (no position)" : message.substr(0, at);
}

SysTime at_22_59_18(std::int64_t nanos) {
  return SysTime(sys_days{year{2026} / December / 13} + hours{22} + minutes{59} + seconds{18} +
                 nanoseconds{nanos});
}

TEST(Models, ModelInfoWritesEveryMember) {
  ModelInfo only_id;
  only_id.id = "m";
  const std::string text = pjson::to_text(only_id);
  EXPECT_EQ(text, R"({"id":"m","name":null,"context_length":null,"max_output":null,"tools":null,)"
                  R"("vision":null,"pricing":null})");
  EXPECT_EQ(pjson::read_text<ModelInfo>(text).value(), only_id);

  ModelInfo full{"openai/gpt",
                 "GPT",
                 128000,
                 0,
                 true,
                 false,
                 nlohmann::json::parse(R"({"prompt":"0.000001","completion":"0.000002"})")};
  const std::string full_text = pjson::to_text(full);
  EXPECT_EQ(
      full_text,
      R"({"id":"openai/gpt","name":"GPT","context_length":128000,"max_output":0,)"
      R"("tools":true,"vision":false,"pricing":{"completion":"0.000002","prompt":"0.000001"}})");
  EXPECT_EQ(pjson::read_text<ModelInfo>(full_text).value(), full);
}

TEST(Models, ModelInfoReading) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // failure text without position, or "" when it reads
  };
  const Case cases[] = {
      {"only id", R"({"id":"m"})", ""},
      {"array of one", R"(["m"])", ""},
      {"full array", R"(["m","n",1,2,true,false,{"a":1}])", ""},
      {"pricing as string", R"({"id":"m","pricing":"0.1"})", ""},
      {"pricing as number", R"({"id":"m","pricing":0.1})", ""},
      {"pricing as array", R"({"id":"m","pricing":[1,"2"]})", ""},
      {"no id", R"({"name":"n"})", "missing field `id`"},
      {"empty array", "[]", "invalid length 0, expected struct ModelInfo with 7 elements"},
      {"eight elements", R"(["m",null,null,null,null,null,null,null])", "trailing characters"},
      {"tools as string", R"({"id":"m","tools":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"negative context", R"({"id":"m","context_length":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional output", R"({"id":"m","max_output":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"name as number", R"({"id":"m","name":5})", "invalid type: integer `5`, expected a string"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct ModelInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pjson::read_text<ModelInfo>(c.text);
    if (*c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(without_position(r.error().message), c.expected);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
  }
  // A pricing value is kept as received and written back in sorted form.
  auto r = pjson::read_text<ModelInfo>(R"({"id":"m","pricing":[1,"2"],"max_output":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->max_output, std::nullopt);
  EXPECT_NE(pjson::to_text(*r).find(R"("pricing":[1,"2"])"), std::string::npos);
}

TEST(Models, FetchTimeTexts) {
  struct Case {
    std::int64_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {0, "2026-12-13T22:59:18Z"},
      {250'000'000, "2026-12-13T22:59:18.250Z"},
      {250'100'000, "2026-12-13T22:59:18.250100Z"},
      {250'100'300, "2026-12-13T22:59:18.250100300Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const OpenRouterCache cache{at_22_59_18(c.nanos), {}};
    const std::string text = serialize_openrouter_cache(cache);
    EXPECT_EQ(text, std::string(R"({"fetched_at":")") + c.expected + R"(","models":[]})");
    auto back = deserialize_openrouter_cache(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, cache);
  }
}

TEST(Models, DateTimeReading) {
  struct Case {
    const char* text;
    const char* expected;  // failure text, or "" for 22:59:18 UTC (with `nanos`)
    std::int64_t nanos = 0;
  };
  const Case cases[] = {
      {"2026-12-13T22:59:18Z", ""},
      {"2026-12-13t22:59:18z", ""},
      {"2026-12-13 23:59:18+01:00", ""},
      {"2026-12-13T21:29:18-01:30", ""},
      // Only the RFC 3339 forms: no zone names, offsets without a colon or inner blanks.
      {"2026-12-13T22:59:18 UTC", "input contains invalid characters"},
      {"2026-12-13T22:59:18utc  ", "input contains invalid characters"},
      {"2026-12-13T23:59:18+0100", "input contains invalid characters"},
      {"2026-12-13T23:59:18 +01 00", "input contains invalid characters"},
      {" 2026 - 12 - 13T22 : 59 : 18Z", "input contains invalid characters"},
      {"2026-12-13T22:59:18.25Z", "", 250'000'000},
      {"2026-12-13T22:59:18.123456789Z", "", 123'456'789},
      {"2026-12-13T22:59:18.", "premature end of input"},
      {"2026-12-14T00:59:18+02:00", ""},
      {"2026-12-13T22:59:18", "input is not enough for unique date and time"},
      {"2026-12-13", "input is not enough for unique date and time"},
      {"2026-12-13T22:59", "premature end of input"},
      {"", "premature end of input"},
      {"2026-12-13T22:59:18.Z", "input contains invalid characters"},
      {"2026-12-13X22:59:18Z", "input contains invalid characters"},
      {"abc", "input contains invalid characters"},
      {"2026-12-13T22:59:18Zx", "trailing input"},
      {"2026-12-13T22:59:18+01", "premature end of input"},
      {"2026-13-13T22:59:18Z", "input is out of range"},
      {"2026-02-30T22:59:18Z", "input is out of range"},
      {"2026-12-13T24:59:18Z", "input is out of range"},
      {"2026-12-13T22:59:18+24:00", "input is out of range"},
      {"2026-12-13T22:59:18+01:60", "input is out of range"},
      {"2026-12-13T22:59:18+aa:00", "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_date_time(c.text);
    if (*c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, at_22_59_18(c.nanos));
    }
  }
}

TEST(Models, CatalogueReading) {
  auto shifted = deserialize_openrouter_cache(
      R"({"models":[{"id":"a"}],"fetched_at":"2026-12-13 23:59:18+01:00"})");
  ASSERT_TRUE(shifted.ok()) << shifted.error().message;
  EXPECT_EQ(shifted->fetched_at, at_22_59_18(0));
  EXPECT_EQ(
      serialize_openrouter_cache(*shifted),
      R"({"fetched_at":"2026-12-13T22:59:18Z","models":[{"id":"a","name":null,)"
      R"("context_length":null,"max_output":null,"tools":null,"vision":null,"pricing":null}]})");

  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"time as number", R"({"fetched_at":5,"models":[]})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 15"},
      {"time without offset", R"({"fetched_at":"2026-12-13T22:59:18","models":[]})",
       "input is not enough for unique date and time at line 1 column 35"},
      {"entry without id", R"({"fetched_at":"2026-12-13T22:59:18Z","models":[{"id":"a"},{}]})",
       "missing field `id` at line 1 column 60"},
      {"models missing", R"({"fetched_at":"2026-12-13T22:59:18Z"})",
       "missing field `models` at line 1 column 37"},
      {"models not an array", R"({"fetched_at":"2026-12-13T22:59:18Z","models":{}})",
       "invalid type: map, expected a sequence at line 1 column 47"},
      {"short array", R"(["2026-12-13T22:59:18Z"])",
       "invalid length 1, expected struct OpenRouterCache with 2 elements at line 1 column 24"},
      {"duplicate", R"({"models":[],"models":[]})", "duplicate field `models` at line 1 column 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_openrouter_cache(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.expected);
  }
  auto array_form = deserialize_openrouter_cache(R"(["2026-12-13T22:59:18Z",[["m"]]])");
  ASSERT_TRUE(array_form.ok()) << array_form.error().message;
  EXPECT_EQ(array_form->models.at(0).id, "m");
}

TEST(Models, LearnedCapabilities) {
  std::string out;
  serialize_model_caps(out, {});
  EXPECT_EQ(out, "{}");

  LearnedCaps caps;
  caps[model_key(ProviderId::anthropic, "claude-haiku-5-5")].vision = false;
  EXPECT_EQ(model_key(ProviderId::openrouter, "openai/gpt-5.4-mini"),
            "openrouter:openai/gpt-5.4-mini");
  out = "prefix:";
  serialize_model_caps(out, caps);
  EXPECT_EQ(
      out, R"(prefix:{"anthropic:claude-haiku-5-5":{"tools":null,"vision":false,"context":null}})");

  auto back = deserialize_learned_caps(out.substr(7));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, caps);

  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // failure, or "" when it reads as tools false only
  };
  const Case cases[] = {
      {"object", R"({"k":{"tools":false}})", ""},
      {"array form", R"({"k":[false,null,null]})", ""},
      {"unknown member", R"({"k":{"tools":false,"note":[1]}})", ""},
      {"later key wins", R"({"k":{"tools":true},"k":{"tools":false}})", ""},
      {"short array", R"({"k":[false]})",
       "invalid length 1, expected struct ModelCaps with 3 elements at line 1 column 12"},
      {"long array", R"({"k":[false,null,null,1]})", "trailing characters at line 1 column 23"},
      {"entry of wrong type", R"({"k":"x"})",
       "invalid type: string \"x\", expected struct ModelCaps at line 1 column 8"},
      {"map as array", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"duplicate member", R"({"k":{"tools":false,"tools":false}})",
       "duplicate field `tools` at line 1 column 27"},
      {"negative context", R"({"k":{"context":-5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 18"},
      {"not JSON", "{k}", "key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_learned_caps(c.text);
    if (*c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.expected);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, (LearnedCaps{{"k", ModelCaps{false, std::nullopt, std::nullopt}}}));
    }
  }
  EXPECT_EQ(parse_model_caps(R"({"context":1000})")->context, 1000u);
}

}  // namespace
}  // namespace zz::providers
