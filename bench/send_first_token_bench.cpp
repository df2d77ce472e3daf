// Send to the first text delta through the program's own path, against curl's time to the first
// byte from the same local model. The model is a loopback server in a process of its own that
// answers every request at once (the head and the first delta in one write). The program's path
// is the native one: the command task, the send_message body (the user message stored, the
// history loaded, tools, prompt and provider clients built), the run task, the provider stream
// and the run's event for the page; the page's own part (the bridge call, the event's way to the
// page, drawing) is the page benchmark's. Two forms: a reply in a session, and a new chat (the
// session created first, as the page does).
//
// The target of the whole Send to first delta drawn is at most 2 × (curl's time to first byte +
// one quiet bridge round trip + one frame); the last line prints it with the native part's share.
// The bridge round trip is taken from ZZ_BRIDGE_ROUND_TRIP_MS (the page benchmark's figure) or
// 1.6 ms, one frame is 1/60 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/local_model_app.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/sse_answer_server.hpp"

namespace {

using zz::bench::BenchClock;

constexpr int kIterations = 40;
constexpr double kFrameMs = 1000.0 / 60.0;
constexpr double kDefaultBridgeRoundTripMs = 1.6;

zz::bench::SseAnswerServer* g_server = nullptr;

double ms_between(BenchClock::time_point a, BenchClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// curl -N's own time to the first byte (its process start is not counted), a new connection
// each time, the same kind of request the program sends.
void BM_CurlFirstByte(benchmark::State& state) {
  const std::string command = fmt::format(
      "curl -N -s -o /dev/null -w '%{{time_starttransfer}}' -H 'Content-Type: application/json' "
      "-d '{{\"model\":\"local-model\",\"stream\":true,\"messages\":[{{\"role\":\"user\","
      "\"content\":\"hi\"}}]}}' {}",
      g_server->url("/v1/chat/completions"));
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) {
      if (pipe != nullptr) pclose(pipe);
      state.SkipWithError("curl did not run");
      return;
    }
    pclose(pipe);
    state.SetIterationTime(seconds);
  }
}

// Send to the first text delta drawn. In a session: one message after another, the connection of
// the last turn is there to reuse. A new chat: the session is created, then the first message sent.
void send_to_first_delta(benchmark::State& state, bool new_chat) {
  zz::bench::TempFolder profile;
  zz::bench::LocalModelApp app(g_server->url("/"), profile.path());
  std::string session = new_chat ? std::string() : app.new_session();
  for (auto _ : state) {
    const auto start = BenchClock::now();
    if (new_chat) session = app.new_session();
    auto channel = app.send(session, "Say hello.");
    auto first = channel->wait_first_delta(std::chrono::seconds(30));
    if (!first) {
      state.SkipWithError("no text delta");
      return;
    }
    state.SetIterationTime(ms_between(start, *first) / 1000.0);
    channel->wait_finished(std::chrono::seconds(30));
    app.wait_idle();
  }
}

void BM_SendToFirstDelta_InSession(benchmark::State& state) { send_to_first_delta(state, false); }
void BM_SendToFirstDelta_NewChat(benchmark::State& state) { send_to_first_delta(state, true); }

BENCHMARK(BM_CurlFirstByte)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendToFirstDelta_InSession)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendToFirstDelta_NewChat)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Forked before any thread starts.
  zz::bench::SseAnswerServer server(64, 64);
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double curl = reporter.time_of("BM_CurlFirstByte");
  const double in_session = reporter.time_of("BM_SendToFirstDelta_InSession");
  const double new_chat = reporter.time_of("BM_SendToFirstDelta_NewChat");
  if (curl <= 0 || in_session <= 0) return 0;
  double bridge = kDefaultBridgeRoundTripMs;
  if (const char* b = std::getenv("ZZ_BRIDGE_ROUND_TRIP_MS")) bridge = std::atof(b);
  const double target = 2 * (curl + bridge + kFrameMs);
  std::printf(
      "Send -> first token: native path %.2f ms in a session, %.2f ms for a new chat, against "
      "curl's first byte %.2f ms (%.1fx, %.1fx); target of Send -> first delta drawn <= 2 x "
      "(%.2f curl + %.2f bridge round trip + %.2f frame) = %.2f ms, of which the native path "
      "takes %.0f%% in a session, %.0f%% for a new chat\n",
      in_session, new_chat, curl, in_session / curl, new_chat / curl, curl, bridge, kFrameMs,
      target, 100 * in_session / target, 100 * new_chat / target);
  return 0;
}
