// html_to_text on pages built to hurt a backtracking engine: runs of unclosed "<script" tags, of
// "<" without ">", and a script opened at every step but closed only at the very end. Each runs
// at 128 KiB to 2 MiB (the web_fetch byte cap), and the fitted complexity should be O(N).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "tools/html_text.hpp"

namespace {

std::string repeat_to(const std::string& unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

void run(benchmark::State& state, const std::string& html) {
  for (auto _ : state) {
    std::string text = zz::tools::html_to_text(html);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(html.size()));
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
}

void BM_UnclosedScriptTags(benchmark::State& state) {
  run(state, repeat_to("<script", static_cast<std::size_t>(state.range(0))));
}

void BM_UnclosedScriptTagsWithText(benchmark::State& state) {
  run(state, repeat_to("<script>x ", static_cast<std::size_t>(state.range(0))));
}

void BM_LessThanWithoutGreaterThan(benchmark::State& state) {
  run(state, repeat_to("a < b ", static_cast<std::size_t>(state.range(0))));
}

void BM_ScriptsClosedOnlyAtTheEnd(benchmark::State& state) {
  run(state, repeat_to("<script>", static_cast<std::size_t>(state.range(0))) + "</script>");
}

void BM_OrdinaryPage(benchmark::State& state) {
  run(state, repeat_to("<div class=\"c\"><p>Some text &amp; more</p><br/><a href=\"/x\">link</a>"
                       "</div>\n<script>var a = 1 < 2;</script>\n",
                       static_cast<std::size_t>(state.range(0))));
}

constexpr std::int64_t kFrom = 128 << 10;
constexpr std::int64_t kTo = 2 << 20;

BENCHMARK(BM_UnclosedScriptTags)->RangeMultiplier(2)->Range(kFrom, kTo)->Complexity();
BENCHMARK(BM_UnclosedScriptTagsWithText)->RangeMultiplier(2)->Range(kFrom, kTo)->Complexity();
BENCHMARK(BM_LessThanWithoutGreaterThan)->RangeMultiplier(2)->Range(kFrom, kTo)->Complexity();
BENCHMARK(BM_ScriptsClosedOnlyAtTheEnd)->RangeMultiplier(2)->Range(kFrom, kTo)->Complexity();
BENCHMARK(BM_OrdinaryPage)->RangeMultiplier(2)->Range(kFrom, kTo)->Complexity();

}  // namespace

// Large buffers stay on the heap instead of fresh mappings: where page faults are dear (some
// sandboxes take 20 ms to copy a 2 MiB string into new pages) they would swamp the matching.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
