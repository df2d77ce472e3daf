// Token counts beyond what any model call can use, as a broken or hostile provider may report
// them: every provider's usage reading keeps each count at the records' bound, and counts within
// it stay exact.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "providers/anthropic_stream.hpp"
#include "providers/gemini_stream.hpp"
#include "providers/openai_client.hpp"
#include "providers/openai_stream.hpp"
#include "providers/records.hpp"

namespace zz::providers {
namespace {

using nlohmann::json;

// The third table row pins this bound to a number: a completion count of 4294967295 must come out
// both unchanged and equal to kMax, so a different kMaxTokenCount fails there.
constexpr std::uint64_t kMax = kMaxTokenCount;

// Filled by position, both in counts_of and in the table's braces. All six members have the same
// type, so a changed order still compiles and compares the wrong counts.
struct Counts {
  std::uint64_t input, cached, write_5m, write_1h, output, reasoning;
};

// Copies the counts out in the member order of Counts and leaves out the cost fields, which this
// test does not check.
Counts counts_of(const NormalizedUsage& u) {
  return {u.input_tokens,          u.cached_input_tokens, u.cache_write_5m_tokens,
          u.cache_write_1h_tokens, u.output_tokens,       u.reasoning_tokens};
}

// Runs each reader directly on a parsed usage object, with no server or stream in between, so a
// failure points at the reading of the numbers alone.
TEST(UsageBoundsTest, EveryProviderSaturatesHugeCountsAtTheBound) {
  struct Case {
    std::string name;
    std::string body;
    // A plain function pointer, so the lambdas in the table can capture nothing; each one fixes
    // its own provider and extra arguments and brings the readers to one signature.
    NormalizedUsage (*read)(const json&);
    Counts expected;
  };
  // The OpenAI rows show that the cached part is subtracted before the bound is applied. A prompt
  // of 4294967296 with 1 cached gives 4294967295, which is the bound; bounding first would give
  // one less. With prompt and cached both at 2^64-1 the difference is 0, while the cached count
  // itself is cut to the bound.
  const Case cases[] = {
      {"openai, 2^64-1 prompt and 2^63-1 completion",
       R"({"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775807,
           "prompt_tokens_details":{"cached_tokens":18446744073709551615},
           "completion_tokens_details":{"reasoning_tokens":18446744073709551615}})",
       [](const json& j) { return openai_usage(j, ProviderId::openai, 0); },
       {0, kMax, 0, 0, kMax, kMax}},
      {"openai, huge prompt minus a small cached part",
       R"({"prompt_tokens":18446744073709551615,"completion_tokens":7,
           "prompt_tokens_details":{"cached_tokens":5}})",
       [](const json& j) { return openai_usage(j, ProviderId::openrouter, 0); },
       {kMax, 5, 0, 0, 7, 0}},
      {"openai, counts at the bound stay exact",
       R"({"prompt_tokens":4294967296,"completion_tokens":4294967295,
           "prompt_tokens_details":{"cached_tokens":1}})",
       [](const json& j) { return openai_usage(j, ProviderId::openai, 0); },
       {kMax, 1, 0, 0, kMax, 0}},
      {"anthropic",
       R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":9223372036854775807,
           "cache_creation":{"ephemeral_5m_input_tokens":18446744073709551615,
                             "ephemeral_1h_input_tokens":18446744073709551615},
           "output_tokens":18446744073709551615})",
       [](const json& j) { return anthropic_usage(j, 0); },
       {kMax, kMax, kMax, kMax, kMax, 0}},
      {"gemini",
       R"({"promptTokenCount":18446744073709551615,"cachedContentTokenCount":3,
           "candidatesTokenCount":18446744073709551615,"thoughtsTokenCount":9223372036854775807})",
       [](const json& j) { return gemini_usage(j, 0); },
       {kMax, 3, 0, 0, kMax, kMax}},
      {"openrouter generation statistics",
       R"({"data":{"total_cost":0.5,"native_tokens_prompt":18446744073709551615,
           "native_tokens_completion":9223372036854775807,
           "native_tokens_reasoning":12}})",
       [](const json& j) { return *generation_usage_from_json(j); },
       {kMax, 0, 0, 0, kMax, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser keeps integers up to 2^64-1 as unsigned 64-bit values, so the largest figures in
    // the table reach the reader whole and not rounded to a double.
    const Counts got = counts_of(c.read(json::parse(c.body)));
    EXPECT_EQ(got.input, c.expected.input);
    EXPECT_EQ(got.cached, c.expected.cached);
    EXPECT_EQ(got.write_5m, c.expected.write_5m);
    EXPECT_EQ(got.write_1h, c.expected.write_1h);
    EXPECT_EQ(got.output, c.expected.output);
    EXPECT_EQ(got.reasoning, c.expected.reasoning);
  }
}

}  // namespace
}  // namespace zz::providers
