// Message JSON throughput: writing and reading a session history the way the store does (one
// text per message), with tool calls, tool results and one 2 MiB base64 screenshot per 200
// messages.
//   BM_WriteHistory/N, BM_ReadHistory/N: N = 1 is 200 messages and one image, N = 10 is ten
//   times that; bytes/s must stay about the same (time grows linearly with the input).
//   BM_ParseOnly/N: the text parser alone on the same texts.
//   BM_ParseProviderLike / BM_SimdjsonProviderLike: one 52 MB document shaped like what providers
//   send (a model list: short keys and strings, escapes, non-ASCII text, numbers), read by our
//   parser and by simdjson's DOM parser; target: ours at most 2 times simdjson's time.
//   BM_ParseShaped/S / BM_SimdjsonShaped/S: 50 MB documents of nine other generated shapes
//   (see shaped_document); target: ours at most 1.2 times simdjson's time on each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "platform/json/document.hpp"
#include "platform/json/json.hpp"
#include "providers/records.hpp"

#if ZZ_HAVE_SIMDJSON
#include <simdjson.h>
#endif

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

// A model list as the providers' catalogue endpoints send it, repeated with variations to 52 MB.
const std::string& provider_like_document() {
  static const std::string doc = [] {
    static constexpr const char* kDescriptions[] = {
        "A fast model for everyday tasks.\\nSupports tools and \\\"structured\\\" output.",
        "Modèle multilingue — précis, rapide ; idéal pour le résumé.",
        "高速で安価なモデル。長い文脈に対応します。",
        "Reasoning model \\u2014 thinks before it answers \\ud83e\\udde0 (beta)",
        "Ein schnelles Modell für Übersetzungen und Zusammenfassungen.",
    };
    std::string out = "{\"data\":[";
    for (int i = 0; out.size() < 52'000'000; ++i) {
      if (i > 0) out += ',';
      out += fmt::format(
          R"({{"id":"vendor-{0}/model-{1}-{2}","canonical_slug":"vendor-{0}/model-{1}","name":"Vendor {0}: Model {1}","created":{3},"description":"{4}","context_length":{5},"architecture":{{"modality":"text+image->text","input_modalities":["text","image"],"output_modalities":["text"],"tokenizer":"Other","instruct_type":null}},"pricing":{{"prompt":"0.00000{6}","completion":"0.0000{7}","request":"0","image":"0.00{8}","web_search":"0","internal_reasoning":"0"}},"top_provider":{{"context_length":{5},"max_completion_tokens":{9},"is_moderated":{10}}},"per_request_limits":null,"supported_parameters":["tools","tool_choice","max_tokens","temperature","top_p","reasoning","include_reasoning","stop","seed","response_format"],"default_parameters":{{"temperature":0.{11},"top_p":null,"frequency_penalty":null}}}})",
          i % 97, i % 13, i, 1700000000 + i, kDescriptions[i % 5], 8192 * (1 + i % 16), i % 9,
          i % 7 + 1, i % 5, 4096 * (1 + i % 4), i % 2 == 0 ? "true" : "false", i % 10);
    }
    out += "]}";
    return out;
  }();
  return doc;
}

// Other shapes of 50 MB that providers and the store hand the reader, each generated: a long
// chat history whose tool results hold C source (quotes, backslashes, tabs and line ends, all
// escaped), with non-ASCII text and emoji; tool calls whose arguments are JSON inside strings;
// usage blocks full of doubles; and all three mixed in one history.
// Then shapes that stress one thing each: small objects nested deep, long arrays of integers,
// objects of many short keys, strings of \uXXXX escapes and surrogate pairs, and raw CJK text
// with emoji.
enum Shape {
  kCSourceHistory,
  kArgumentsInStrings,
  kUsageDoubles,
  kMixed,
  kDeepNesting,
  kIntegerArrays,
  kShortKeys,
  kUnicodeEscapes,
  kCjkAndEmoji,
  kShapes
};
constexpr const char* kShapeNames[] = {
    "C source in tool results",  "tool-call arguments as JSON",
    "usage blocks with doubles", "mixed history",
    "small objects nested deep", "long arrays of integers",
    "many short keys",           "\\u escapes and surrogate pairs",
    "CJK text and emoji"};

std::string json_escaped(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string c_source(int n) {
  return fmt::format(
      "#include <stdio.h>\n\nstatic const char *names_{0}[] = {{\"a\\tb\", \"c\\\\d\", "
      "\"\\\"q\\\"\"}};\n\nint main(void) {{\n\tfor (int i = 0; i < {0}; ++i) {{\n\t\t"
      "printf(\"%s\\n\", names_{0}[i % 3]);\n\t\tif (i == '\\\\') return 1;\n\t}}\n\t"
      "return 0; /* fin — ok ✓ */\n}}\n",
      n);
}

std::string usage_block(int n) {
  return fmt::format(
      R"({{"prompt_tokens":{0},"completion_tokens":{1},"total_tokens":{2},"cost":{3:.17g},"prompt_tokens_details":{{"cached_tokens":{4},"cache_write_tokens":0}},"completion_tokens_details":{{"reasoning_tokens":{5}}},"cost_details":{{"upstream_inference_cost":{6:.17g},"upstream_inference_prompt_cost":{7:.15g},"upstream_inference_completions_cost":{8:.16g}}}}})",
      1200 + n % 977, 80 + n % 31, 1280 + n % 977 + n % 31, 0.000123456789 * (1 + n % 17), n % 512,
      n % 64, 1.0e-5 * (n % 101) / 3.0, 2.5e-6 * (n % 7) / 7.0, 6.02214076e-7 * (n % 13));
}

std::string shaped_part(Shape shape, int n) {
  static constexpr const char* kTexts[] = {
      "Voilà : le résumé est prêt — 3 fichiers modifiés.",
      "了解しました。ファイルを読みます 📄🔍",
      "Привет! Проверяю сборку… ✅ готово",
      "Das Ergebnis: Größe 12 KiB, Änderungen übernommen 👍",
  };
  switch (shape) {
    case kCSourceHistory:
      return fmt::format(
          R"({{"role":"user","content":"{0}"}},{{"role":"tool","tool_call_id":"call_{1}","content":"{2}"}})",
          kTexts[n % 4], n, json_escaped(c_source(n)));
    case kArgumentsInStrings: {
      const std::string args = fmt::format(
          R"({{"path":"src/dir_{0}/file "{0}".c","edits":[{{"old":"	int x = {0};
","new":"	int x = {1}; // ✓
"}}],"regex":"\bname_[0-9]+\b"}})",
          n, n + 1);
      return fmt::format(
          R"({{"role":"assistant","content":null,"tool_calls":[{{"id":"call_{0}","type":"function","function":{{"name":"fs_edit","arguments":"{1}"}}}}]}})",
          n, json_escaped(args));
    }
    case kUsageDoubles:
      return fmt::format(R"({{"id":"gen-{0}","model":"vendor/model-{1}","usage":{2}}})", n, n % 13,
                         usage_block(n));
    case kDeepNesting: {
      // A chain of small objects 40 deep, as nested schemas and tool arguments are.
      std::string s;
      const int depth = 40;
      for (int d = 0; d < depth; ++d) {
        s += fmt::format(R"({{"type":"object","id":{},"ok":{},"next":)", n + d,
                         d % 2 == 0 ? "true" : "false");
      }
      s += "null";
      for (int d = 0; d < depth; ++d) s += '}';
      return s;
    }
    case kIntegerArrays: {
      std::string s = R"({"tokens":[)";
      std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u;
      for (int k = 0; k < 200; ++k) {
        if (k > 0) s += ',';
        x = x * 1664525u + 1013904223u;
        // Token ids, small counts and the odd negative offset.
        const std::uint32_t v = k % 3 == 0 ? x % 100000 : k % 3 == 1 ? x % 100 : x;
        s += k % 17 == 0 ? fmt::format("-{}", v % 5000) : fmt::format("{}", v);
      }
      s += "]}";
      return s;
    }
    case kShortKeys: {
      std::string s = "{";
      for (int k = 0; k < 60; ++k) {
        if (k > 0) s += ',';
        const char a = static_cast<char>('a' + (n + k) % 26);
        const char b = static_cast<char>('a' + k % 26);
        s += k % 4 == 0   ? fmt::format(R"("{}":{})", a, k)
             : k % 4 == 1 ? fmt::format(R"("{}{}":"{}")", a, b, b)
             : k % 4 == 2 ? fmt::format(R"("{}{}{}":{})", b, a, b, k % 2 == 0 ? "true" : "null")
                          : fmt::format(R"("{}":[{},{}])", b, k, n % 10);
      }
      s += "}";
      return s;
    }
    case kUnicodeEscapes: {
      // Text as ASCII-only writers send it: every character beyond ASCII escaped, astral ones
      // as surrogate pairs.
      static constexpr const char* kEscaped[] = {
          R"(R\u00e9sum\u00e9 \u2014 \u00e7a marche \u2713)",
          R"(\u4e86\u89e3\u3057\u307e\u3057\u305f\u3002\u30d5\u30a1\u30a4\u30eb \ud83d\udcc4\ud83d\udd0d)",
          R"(\u041f\u0440\u0438\u0432\u0435\u0442! \u2705 \u0433\u043e\u0442\u043e\u0432\u043e)",
          R"(\ud83d\ude00\ud83d\ude03\ud83c\udf89 \u00fcber \u00c4nderung \ud83d\udc4d)",
      };
      return fmt::format(R"({{"role":"assistant","content":"{} {} {}"}})", kEscaped[n % 4],
                         kEscaped[(n + 1) % 4], kEscaped[(n + 2) % 4]);
    }
    case kCjkAndEmoji: {
      static constexpr const char* kRaw[] = {
          "了解しました。ファイルを読み込んで、変更点をまとめます。📄🔍",
          "这个函数的返回值不正确，需要检查边界条件。🤔✅",
          "빌드가 성공했습니다. 테스트를 실행합니다 🚀🎉",
          "Привет! Проверяю сборку… ✅ готово 👍",
      };
      return fmt::format(R"({{"role":"user","content":"{} {} {}"}})", kRaw[n % 4],
                         kRaw[(n + 1) % 4], kRaw[(n + 3) % 4]);
    }
    case kMixed:
    case kShapes:
      break;
  }
  return shaped_part(static_cast<Shape>(n % 3), n);
}

const std::string& shaped_document(Shape shape) {
  static std::string docs[kShapes];
  std::string& doc = docs[shape];
  if (doc.empty()) {
    doc = "{\"messages\":[";
    for (int i = 0; doc.size() < 50'000'000; ++i) {
      if (i > 0) doc += ',';
      doc += shaped_part(shape, i);
    }
    doc += "]}";
  }
  return doc;
}

void BM_ParseShaped(benchmark::State& state) {
  const std::string& doc = shaped_document(static_cast<Shape>(state.range(0)));
  if (!zz::platform::json::Document::parse(doc)) state.SkipWithError("the document did not parse");
  for (auto _ : state) {
    auto parsed = zz::platform::json::Document::parse(doc);
    if (!parsed) state.SkipWithError("the document did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

#if ZZ_HAVE_SIMDJSON
void BM_SimdjsonShaped(benchmark::State& state) {
  const std::string& doc = shaped_document(static_cast<Shape>(state.range(0)));
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(doc);
  if (parser.parse(padded).error()) state.SkipWithError("simdjson refused the document");
  for (auto _ : state) {
    auto parsed = parser.parse(padded);
    if (parsed.error()) state.SkipWithError("simdjson refused the document");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
#endif

// Each shape's two readers run one right after the other, so a change in the machine's load
// between shapes meets both alike.
void register_shaped() {
  for (int shape = 0; shape < kShapes; ++shape) {
    benchmark::RegisterBenchmark("BM_ParseShaped", BM_ParseShaped)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
#if ZZ_HAVE_SIMDJSON
    benchmark::RegisterBenchmark("BM_SimdjsonShaped", BM_SimdjsonShaped)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
#endif
  }
}

void BM_ParseProviderLike(benchmark::State& state) {
  const std::string& doc = provider_like_document();
  // Warmed like the anchor below: the thread keeps a parsed document's buffers for the next.
  if (!zz::platform::json::Document::parse(doc)) state.SkipWithError("the document did not parse");
  for (auto _ : state) {
    auto parsed = zz::platform::json::Document::parse(doc);
    if (!parsed) state.SkipWithError("the document did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

#if ZZ_HAVE_SIMDJSON
// The anchor: simdjson's DOM parser over the same text (it validates and builds its tape).
void BM_SimdjsonProviderLike(benchmark::State& state) {
  const std::string& doc = provider_like_document();
  // One parser, warmed by a parse outside the timing, as a program that parses often keeps it:
  // its first parse only allocates and faults in its buffers.
  static simdjson::dom::parser parser;
  static const simdjson::padded_string padded(doc);
  if (parser.parse(padded).error()) state.SkipWithError("simdjson refused the document");
  for (auto _ : state) {
    auto parsed = parser.parse(padded);
    if (parsed.error()) state.SkipWithError("simdjson refused the document");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonProviderLike)->Unit(benchmark::kMillisecond)->Repetitions(5);
#endif
BENCHMARK(BM_ParseProviderLike)->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK(BM_WriteHistory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHistory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  register_shaped();
  benchmark::Initialize(&argc, argv);
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The median where the run was repeated (the repeated runs are named "<name>/repeats:N"),
  // else the single run.
  auto time_of = [&](const std::string& name) {
    double single = 0;
    for (const auto& [key, t] : reporter.times_) {
      if (key.rfind(name, 0) != 0) continue;
      const std::string_view rest = std::string_view(key).substr(name.size());
      if (rest.empty()) single = t;
      if (rest.starts_with("/repeats:") && rest.ends_with("_median")) return t;
      if (rest == "_median") return t;
    }
    return single;
  };
  const double ours = time_of("BM_ParseProviderLike");
  const double anchor = time_of("BM_SimdjsonProviderLike");
  if (ours > 0 && anchor > 0) {
    const double mb = static_cast<double>(provider_like_document().size()) / 1e6;
    std::printf(
        "provider-like document (%.0f MB): ours %.1f ms (%.0f MB/s), simdjson %.1f ms (%.0f "
        "MB/s); ratio %.2f (target: at most 2.00)\n",
        mb, ours, mb / ours * 1e3, anchor, mb / anchor * 1e3, ours / anchor);
  }
  for (int shape = 0; shape < kShapes; ++shape) {
    const std::string arg = "/" + std::to_string(shape);
    const double mine = time_of("BM_ParseShaped" + arg);
    const double simd = time_of("BM_SimdjsonShaped" + arg);
    if (mine <= 0 || simd <= 0) continue;
    const double mb = static_cast<double>(shaped_document(static_cast<Shape>(shape)).size()) / 1e6;
    std::printf(
        "provider-like document, %s (%.0f MB): ours %.1f ms, simdjson %.1f ms; ratio %.2f "
        "(target: at most 1.20)\n",
        kShapeNames[shape], mb, mine, simd, mine / simd);
  }
  benchmark::Shutdown();
  return 0;
}
