// Message JSON throughput: writing and reading a session history the way the store does (one
// text per message), with tool calls, tool results and one 2 MiB base64 screenshot per 200
// messages.
//   BM_WriteHistory/N, BM_ReadHistory/N: N = 1 is 200 messages and one image, N = 10 is ten
//   times that; bytes/s must stay about the same (time grows linearly with the input).
//   BM_ParseOnly/N: the text parser alone on the same texts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "providers/records.hpp"

namespace {

using namespace zz::providers;

std::string base64_noise(std::size_t size, std::mt19937& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(size, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

std::vector<Message> make_history(int scale) {
  std::mt19937 rng(42);
  std::vector<Message> history;
  const std::string output(1000, 'x');
  for (int block = 0; block < scale; ++block) {
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(block * 50 + i);
      history.push_back(new_message(Role::user, {Part::text("Please look at file " + n + ".")}));

      Message call = new_message(Role::assistant, {Part::text("Reading it now.")});
      call.parts.push_back(Part::tool_call(
          {"call_" + n, "fs_read",
           nlohmann::json{{"path", "src/module_" + n + "/main.cpp"}, {"offset", 0}, {"limit", 400}},
           std::nullopt}));
      call.model_requested = "openai/gpt-5.4-mini";
      call.model_actual = "openai/gpt-5.4-mini";
      call.provider = ProviderId::openrouter;
      NormalizedUsage u;
      u.input_tokens = 1200 + static_cast<std::uint64_t>(i);
      u.output_tokens = 80;
      u.cost_usd = 0.000123 * (i + 1);
      u.cost_source = CostSource::computed;
      call.usage = u;
      history.push_back(std::move(call));

      std::vector<Part> result = {Part::text("line 1\n\"quoted\"\tline 2\n" + output)};
      if (i == 0) result.push_back(Part::image("image/png", base64_noise(2 << 20, rng), 1280, 800));
      history.push_back(new_message(
          Role::tool, {Part::tool_result("call_" + n, "fs_read", std::move(result), false)}));

      history.push_back(
          new_message(Role::assistant, {Part::text("The file defines " + n + " functions.")}));
    }
  }
  return history;
}

std::vector<std::string> texts_of(const std::vector<Message>& history, std::size_t& bytes) {
  std::vector<std::string> texts;
  bytes = 0;
  for (const Message& m : history) {
    texts.push_back(serialize_message(m));
    bytes += texts.back().size();
  }
  return texts;
}

void BM_WriteHistory(benchmark::State& state) {
  const auto history = make_history(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  texts_of(history, bytes);
  for (auto _ : state) {
    for (const Message& m : history) {
      std::string text = serialize_message(m);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["messages"] = static_cast<double>(history.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ReadHistory(benchmark::State& state) {
  std::size_t bytes = 0;
  const auto texts = texts_of(make_history(static_cast<int>(state.range(0))), bytes);
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto m = deserialize_message(t);
      if (!m) state.SkipWithError(m.error().message.c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ParseOnly(benchmark::State& state) {
  std::size_t bytes = 0;
  const auto texts = texts_of(make_history(static_cast<int>(state.range(0))), bytes);
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto doc = zz::platform::json::Document::parse(t);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_WriteHistory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHistory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
