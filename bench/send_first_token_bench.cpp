// Send to the first text delta, against curl's time to the first byte from the same local model.
// The model is a loopback server in a process of its own that answers every request at once (the
// head and the first delta in one write). Two forms each: a reply in a session, and a new chat
// (the session created first, as the page does: one bridge call more than a reply, and the first
// draw of the new session's view).
//
// Send -> first delta drawn is the whole program (the build's program with automation allowed,
// driven by WebKitWebDriver on an X server and a D-Bus session of its own): a probe in the page
// presses Send and looks, in every animation frame, for the answer's text among the messages; the
// time from the press to the first frame that holds it is read on the page's own clock, so the
// driver's own calls count nowhere. The page's first send, a new chat, goes before the measured
// ones of both forms and is reported apart: it alone pays for code run for the first time. The
// anchors are measured in the same run: curl's first byte, a quiet bridge round trip of the same
// page (a synchronous command, one at a time, after a pause) and the page's frame interval.
// Target: at most 2 x (curl + bridge round trip + frame).
//
// The native path alone (the command task, the send_message body, the run task, the provider
// stream and the run's event for the page, without the page) is timed beside it, in this process,
// to show the page's share.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_model_app.hpp"
#include "bench/program_under_driver.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/sse_answer_server.hpp"

namespace {

using zz::bench::BenchClock;
using nlohmann::json;

constexpr int kIterations = 40;
constexpr int kPageIterations = 20;

zz::bench::SseAnswerServer* g_server = nullptr;
zz::e2e::WebDriver* g_driver = nullptr;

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

// ---- The native path -------------------------------------------------------------------------

// In a session: one message after another, the connection of the last turn is there to reuse.
// A new chat: the session is created, then the first message sent.
void native_send_to_first_delta(benchmark::State& state, bool new_chat) {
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

void BM_NativeSendToFirstDelta_InSession(benchmark::State& state) {
  native_send_to_first_delta(state, false);
}
void BM_NativeSendToFirstDelta_NewChat(benchmark::State& state) {
  native_send_to_first_delta(state, true);
}

// ---- The page --------------------------------------------------------------------------------

// Every figure read in the page is a number of milliseconds on its clock, or null when the page
// did not get there within its guard.
std::optional<double> page_ms(const zz::Result<json, std::string>& r, benchmark::State& state) {
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return std::nullopt;
  }
  if (!r->is_number()) {
    state.SkipWithError(fmt::format("the page answered {}", r->dump()).c_str());
    return std::nullopt;
  }
  return r->get<double>();
}

bool require_driver(benchmark::State& state) {
  if (g_driver != nullptr) return true;
  state.SkipWithError("the program did not start under WebKitWebDriver");
  return false;
}

// One synchronous command through the page's own bridge after a quiet moment, so no event or
// reply is being written when it goes.
void BM_BridgeRoundTrip(benchmark::State& state) {
  if (!require_driver(state)) return;
  for (auto _ : state) {
    auto ms = page_ms(g_driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      setTimeout(() => {
        const start = performance.now();
        window.__ZZ_BRIDGE__.invoke("app_info").then(
            () => done(performance.now() - start), () => done(null));
      }, 50);
    )JS"),
                      state);
    if (!ms) return;
    state.SetIterationTime(*ms / 1000.0);
  }
}

// The page's frame interval: the median gap between 60 animation frames.
void BM_PageFrame(benchmark::State& state) {
  if (!require_driver(state)) return;
  for (auto _ : state) {
    auto ms = page_ms(g_driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const stamps = [];
      (function frame() {
        requestAnimationFrame((t) => {
          stamps.push(t);
          if (stamps.length < 61) return frame();
          const gaps = stamps.slice(1).map((s, i) => s - stamps[i]).sort((a, b) => a - b);
          done(gaps[30]);
        });
      })();
    )JS"),
                      state);
    if (!ms) return;
    state.SetIterationTime(*ms / 1000.0);
  }
}

// Presses Send and waits, frame by frame, for one more assistant message holding the answer's
// text (every answer of the model begins with "word0").
constexpr const char* kSendToDrawn = R"JS(
  const done = arguments[arguments.length - 1];
  const send = [...document.querySelectorAll('footer.composer button')]
      .find((b) => b.textContent.trim() === 'Send');
  const answered = () => [...document.querySelectorAll('.messages > .msg.assistant')]
      .filter((m) => m.textContent.includes('word0')).length;
  const before = answered();
  const start = performance.now();
  send.click();
  (function frame() {
    requestAnimationFrame(() => {
      const now = performance.now();
      if (answered() > before) done(now - start);
      else if (now - start > 20000) done(null);
      else frame();
    });
  })();
)JS";

// One send of the given form, from the press to the first frame that shows its answer, and on
// to the run's end; the error text when the page did not get there.
zz::Result<double, std::string> page_send(bool new_chat, int n) {
  if (new_chat) {
    auto fresh = g_driver->execute(
        "[...document.querySelectorAll('nav.sessions button')]"
        ".find((b) => b.textContent.includes('New chat')).click();");
    auto empty =
        fresh ? g_driver->wait_for("document.querySelectorAll('.messages > .msg').length === 0",
                                   std::chrono::seconds(20))
              : zz::Result<json, std::string>(zz::err(fresh.error()));
    if (!empty) return zz::err(empty.error());
  }
  if (auto ready = zz::bench::ready_to_send(*g_driver, fmt::format("Say hello, {}.", n)); !ready) {
    return zz::err(ready.error());
  }
  auto drawn = g_driver->execute_async(kSendToDrawn);
  if (!drawn) return zz::err(drawn.error());
  if (!drawn->is_number()) return zz::err(fmt::format("the page answered {}", drawn->dump()));
  if (auto end = zz::bench::wait_run_end(*g_driver, std::chrono::seconds(20)); !end) {
    return zz::err(end.error());
  }
  return drawn->get<double>();
}

// The page's first send runs code and lays out views for the first time, which no later send of
// either form pays: it goes before the first measured one, a new chat, and is reported apart.
std::optional<double> g_first_send_ms;

void drawn_send(benchmark::State& state, bool new_chat) {
  if (!require_driver(state)) return;
  int n = 0;
  if (!g_first_send_ms) {
    auto first = page_send(true, 0);
    if (!first) {
      state.SkipWithError(first.error().c_str());
      return;
    }
    g_first_send_ms = *first;
  }
  for (auto _ : state) {
    auto ms = page_send(new_chat, ++n);
    if (!ms) {
      state.SkipWithError(ms.error().c_str());
      return;
    }
    state.SetIterationTime(*ms / 1000.0);
  }
}

void BM_SendToFirstDeltaDrawn_InSession(benchmark::State& state) { drawn_send(state, false); }
void BM_SendToFirstDeltaDrawn_NewChat(benchmark::State& state) { drawn_send(state, true); }

BENCHMARK(BM_CurlFirstByte)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeRoundTrip)
    ->UseManualTime()
    ->Iterations(kPageIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
// The first page send of a session is a new chat; the in-session form follows it, in that session.
BENCHMARK(BM_SendToFirstDeltaDrawn_NewChat)
    ->UseManualTime()
    ->Iterations(kPageIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendToFirstDeltaDrawn_InSession)
    ->UseManualTime()
    ->Iterations(kPageIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeSendToFirstDelta_InSession)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeSendToFirstDelta_NewChat)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The page needs an X server and a D-Bus session of its own.
  zz::bench::rerun_under_display(argc, argv);
  // Forked before any thread starts.
  zz::bench::SseAnswerServer server(64, 64);
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  std::optional<zz::e2e::WebDriver> driver;
  if (!zz::bench::store_program_settings(server.url("/"))) {
    std::fprintf(stderr, "send_first_token_bench: cannot store the program's settings\n");
  } else if (auto started = zz::bench::start_program(); !started) {
    std::fprintf(stderr, "send_first_token_bench: %s\n", started.error().c_str());
  } else {
    driver.emplace(std::move(*started));
    g_driver = &*driver;
  }
  const double load_before = load_average();
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double load = (load_before + load_average()) / 2;

  const double curl = reporter.time_of("BM_CurlFirstByte");
  const double bridge = reporter.time_of("BM_BridgeRoundTrip");
  const double frame = reporter.time_of("BM_PageFrame");
  const double drawn_in_session = reporter.time_of("BM_SendToFirstDeltaDrawn_InSession");
  const double drawn_new_chat = reporter.time_of("BM_SendToFirstDeltaDrawn_NewChat");
  const double native_in_session = reporter.time_of("BM_NativeSendToFirstDelta_InSession");
  const double native_new_chat = reporter.time_of("BM_NativeSendToFirstDelta_NewChat");
  if (curl <= 0) return 0;
  std::printf(
      "Send -> first token, native path alone: %.2f ms in a session, %.2f ms for a new chat "
      "(curl's first byte %.2f ms)\n",
      native_in_session, native_new_chat, curl);
  if (drawn_in_session <= 0 || bridge <= 0 || frame <= 0) {
    std::printf("Send -> first delta drawn: not measured (the page did not run here)\n");
    return 0;
  }
  const double target = 2 * (curl + bridge + frame);
  std::printf(
      "Send -> first delta drawn: %.2f ms in a session, %.2f ms for a new chat; anchors: curl's "
      "first byte %.2f ms, quiet bridge round trip %.2f ms, frame %.2f ms; target <= 2 x "
      "(%.2f + %.2f + %.2f) = %.2f ms (%.2fx, %.2fx of it; load %.1f); the page's first send, "
      "before them: %.2f ms\n",
      drawn_in_session, drawn_new_chat, curl, bridge, frame, curl, bridge, frame, target,
      drawn_in_session / target, drawn_new_chat / target, load, g_first_send_ms.value_or(0));
  return 0;
}
