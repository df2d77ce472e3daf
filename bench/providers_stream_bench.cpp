// The OpenAI-compatible stream path without the network: SSE framing plus chunk decoding, fed in
// 16 KiB pieces the way the HTTP client hands them over.
//   BM_Deltas: a recorded-style turn of 5,000 text deltas (per-delta cost, events/s, MB/s).
//   BM_BigEvent/N: one event of N MiB (a large inline image); time must grow linearly with N.
//   BM_StrictParse/N: the anchor, our strict JSON reader on the same event's data text alone.
//   BM_BigEventPaired/N: the two above in turns, each pair timed back to back, so a change of
//     machine load between the two benchmarks does not enter their ratio.
// At the end it prints each big event's time against its anchor measured in the same run, and
// the median ratio of the interleaved pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "platform/json/document.hpp"
#include "providers/openai_stream.hpp"
#include "providers/sse_framer.hpp"

namespace {

using namespace zz::providers;

constexpr std::size_t kPiece = 16 * 1024;

std::string delta_stream(int deltas) {
  std::string body;
  body +=
      "data: "
      "{\"id\":\"gen-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n";
  for (int i = 0; i < deltas; ++i) {
    body += "data: {\"id\":\"gen-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,";
    body += "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token";
    body += std::to_string(i);
    body += "\"},\"finish_reason\":null}]}\n\n";
  }
  body +=
      "data: "
      "{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,";
  body += "\"completion_tokens\":5000}}\n\ndata: [DONE]\n\n";
  return body;
}

std::string big_event_data(std::size_t bytes) {
  std::string data = "{\"choices\":[{\"delta\":{\"content\":\"";
  for (std::size_t i = 0; i < bytes; ++i)
    data.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"[i % 32]);
  data += "\"}}]}";
  return data;
}

std::string big_event(std::size_t bytes) {
  return "data: " + big_event_data(bytes) + "\n\ndata: [DONE]\n\n";
}

// Frames and decodes one body; returns the number of items produced.
std::size_t run(const std::string& body) {
  SseFramer framer;
  OpenAiStreamState state;
  state.requested_model = "m";
  state.kind = zz::providers::ProviderId::openrouter;
  std::vector<SseEvent> events;
  std::vector<StreamEvent> out;
  std::size_t items = 0;
  for (std::size_t i = 0; i < body.size() && !state.done; i += kPiece) {
    framer.feed_into(std::string_view(body).substr(i, kPiece), events);
    for (const auto& e : events) {
      decode_openai_event(state, e, out);
      if (state.done) break;
    }
    // As the stream driver does: consumed event data goes back to the framer's kept buffers.
    for (auto& e : events) SseFramer::recycle(std::move(e.data));
    events.clear();
    items += out.size();
    out.clear();
  }
  if (!state.done) {
    if (auto last = framer.flush()) decode_openai_event(state, *last, out);
    on_openai_stream_end(state, out);
    items += out.size();
  }
  return items;
}

void BM_Deltas(benchmark::State& state) {
  const int deltas = 5000;
  const std::string body = delta_stream(deltas);
  std::size_t items = 0;
  for (auto _ : state) {
    items = run(body);
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(deltas),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  // Seconds per delta, shown with an SI prefix (1.6u = 1.6 microseconds).
  state.counters["time/delta"] = benchmark::Counter(
      static_cast<double>(deltas),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_Deltas)->Unit(benchmark::kMillisecond);

void BM_BigEvent(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string body = big_event(mib * 1024 * 1024);
  // One pass first: the steady state keeps its large buffers; the first event of a process pays
  // a page fault per fresh page, which on a loaded machine swamps the figure.
  benchmark::DoNotOptimize(run(body));
  for (auto _ : state) {
    std::size_t items = run(body);
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events/s"] =
      benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BigEvent)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_StrictParse(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string data = big_event_data(mib * 1024 * 1024);
  benchmark::DoNotOptimize(zz::platform::json::Document::parse(data));  // as above
  for (auto _ : state) {
    auto doc = zz::platform::json::Document::parse(data);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_StrictParse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

std::map<std::size_t, std::vector<double>> paired_ratios;  // by MiB

void BM_BigEventPaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string data = big_event_data(mib * 1024 * 1024);
  const std::string body = "data: " + data + "\n\ndata: [DONE]\n\n";
  benchmark::DoNotOptimize(run(body));  // as above
  benchmark::DoNotOptimize(zz::platform::json::Document::parse(data));
  std::vector<double>& ratios = paired_ratios[mib];
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, anchor = 0;
    // Which goes first alternates, so neither always meets the other's leftovers.
    for (int k = 0; k < 2; ++k) {
      const auto start = Clock::now();
      if ((k == 0) == ours_first) {
        benchmark::DoNotOptimize(run(body));
        ours = std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        auto doc = zz::platform::json::Document::parse(data);
        benchmark::DoNotOptimize(doc);
        anchor = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    ours_first = !ours_first;
    ratios.push_back(ours / anchor);
    state.SetIterationTime(ours + anchor);
  }
}
BENCHMARK(BM_BigEventPaired)
    ->Arg(10)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* mib : {"1", "10"}) {
    const auto ours = reporter.times_.find(std::string("BM_BigEvent/") + mib);
    const auto anchor = reporter.times_.find(std::string("BM_StrictParse/") + mib);
    if (ours == reporter.times_.end() || anchor == reporter.times_.end()) continue;
    std::printf(
        "one %s MiB event, frame + decode: %.1f ms; strict parse alone: %.1f ms; ratio %.2f\n", mib,
        ours->second, anchor->second, ours->second / anchor->second);
  }
  std::printf("(target for 10 MiB: at most 30 ms, linear in size)\n");
  for (auto& [mib, ratios] : paired_ratios) {
    if (ratios.empty()) continue;
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "one %zu MiB event against the strict reader, interleaved pairs: ratio %.2f (median of "
        "%zu; target: at most 1.2)\n",
        mib, ratios[ratios.size() / 2], ratios.size());
  }
  benchmark::Shutdown();
  return 0;
}
