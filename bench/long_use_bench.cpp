// The whole program after long use, each figure beside its anchor from the same run:
// - the usage page opened (click on the tab -> the heading shows the figures read) over a store
//   of 10^3, 10^5 and 10^6 usage rows, one every 2.5 s back from now (10^6 span 29 days, so
//   the page's 30 days hold them all); target: 10^6 rows add at
//   most 50 ms to the click at 10^3, and no frame gap over 50 ms meanwhile;
// - the page's E-STOP -> the model's connection closed, while the usage page opens over 10^6
//   rows, against the same press without it; target: at most 1.2 times the anchor;
// - idle wakeups per second of the program's process tree (its own process and the engine's),
//   nothing going, with the window open (the composer focused, as after typing), minimised and
//   in the tray, against a bare WebKitGTK window (bare_webview); target: at most 1.5 times;
//   beside it the bare window showing the program's own page (the engine's share); and while a
//   run waits on a model that sends nothing, the composer focused; target: at most 2/s. Every
//   one is measured once the start-up's own work is over (kSettleSeconds), the anchors too.
// The program runs under WebKitWebDriver on an X server and a D-Bus session of its own, its
// model a loopback server in a process of its own that streams a delta every 20 ms until the
// connection closes (and reports when it closed), or, for a request whose text asks it to,
// sends nothing at all.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/model_process.hpp"
#include "bench/page_frames.hpp"
#include "bench/program_under_driver.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/webhost/testing/process_tree.hpp"
#include "platform/webhost/testing/sni_watcher.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "storage/sqlite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The words of a message that asks the model to send nothing.
constexpr const char* kSilentWord = "zz-wait-silently";

// The loopback model and the pieces of its answers.
using namespace zz::bench;

// The model: every request gets a streamed answer, a delta every 20 ms, until the program closes
// the connection (the model reports each close). A request that holds kSilentWord gets
// nothing, not even a head.
void streaming_answer(ModelProcess::Conn& c, const std::string& request) {
  if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "model: %s\n", request.substr(0, request.find("\r\n")).c_str());
  }
  if (request.find(kSilentWord) != std::string::npos) return;  // held: nothing is ever sent
  send_all(c.fd, kStreamHead);
  c.began = monotonic_ns();
}

constexpr std::int64_t kDeltaEveryNs = 20'000'000;

// The first delta at once, then one every kDeltaEveryNs after the last (`began` holds the
// time of the last one sent).
std::int64_t streaming_pace(ModelProcess::Conn& c, std::int64_t now) {
  if (c.began == 0) return -1;
  const std::int64_t due = c.sent == 0 ? c.began : c.began + kDeltaEveryNs;
  if (now < due) return due - now;
  send_all(c.fd, chunk(event(R"({"id":"gen-1","model":"local-model","choices":)"
                             R"([{"delta":{"content":"word)" +
                             std::to_string(c.sent++ % 97) + R"( "}}]})")));
  c.began = now;
  return kDeltaEveryNs;
}

ModelProcess* g_model = nullptr;
std::optional<zz::e2e::WebDriver> g_driver;
std::int64_t g_rows = 0;  // usage rows in the store now

void stop_program() {
  g_driver.reset();
  zz::bench::wait_program_gone();
}

// Adds usage rows until the store holds `rows`, one every 2.5 s back from now (the program is
// not running: it holds the store).
bool fill_usage(std::int64_t rows) {
  if (rows <= g_rows) return true;
  auto db = zz::storage::Db::open(zz::bench::database_path().string());
  if (!db) return false;
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t span_ms = 29LL * 86'400'000;
  const std::string sql = fmt::format(
      "BEGIN;\n"
      "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1})\n"
      "INSERT INTO usage_events SELECT 'bench-' || i,\n"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', t / 1000.0, 'unixepoch'), t, 'bench-session',\n"
      "  'bench-run-' || (i / 20), NULL, 'ollama', 'local-model', 'local-model', 900, 0, 0, 0,\n"
      "  40, 0, 0, 0.000001 * (i % 7), 'provider_reported', NULL\n"
      "  FROM (SELECT i, {2} - (i * {3}) / {4} AS t FROM n);\n"
      "COMMIT;",
      g_rows + 1, rows, now_ms, span_ms, 1'000'000);
  if (!db->exec(sql)) return false;
  g_rows = rows;
  return true;
}

bool start_with_rows(benchmark::State& state, std::int64_t rows) {
  if (g_driver && rows == g_rows) return true;
  stop_program();
  if (!fill_usage(rows)) {
    state.SkipWithError("cannot fill the store");
    return false;
  }
  auto started = zz::bench::start_program();
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return false;
  }
  g_driver.emplace(std::move(*started));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}

// The tab button of the main bar named `name`, as a JS expression.
std::string tab_button(const char* name) {
  return fmt::format(
      "[...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent.trim() === "
      "'{}')",
      name);
}

// Shown once the Usage page's heading holds figures and its table has rows.
constexpr const char* kUsageShown =
    "/\\$/.test(document.querySelector('.page.usage h2').textContent) && "
    "document.querySelectorAll('.page.usage tbody tr').length > 0";

std::map<std::int64_t, double> g_longest_gap;

void BM_UsagePageOpen(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  if (!start_with_rows(state, rows)) return;
  double longest = 0;
  for (auto _ : state) {
    (void)g_driver->execute(tab_button("Chat") + ".click();");
    auto r = g_driver->execute_async(zz::bench::frames_until(
        tab_button("Usage") + ".click()", kUsageShown, std::chrono::seconds(30)));
    if (!r || !r->is_array()) {
      state.SkipWithError(r ? ("the page answered " + r->dump()).c_str() : r.error().c_str());
      return;
    }
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
    longest = std::max(longest, (*r)[1].get<double>());
  }
  g_longest_gap[rows] = longest;
  (void)g_driver->execute(
      "[...document.querySelectorAll('nav.tabs button')]"
      ".find((b) => b.textContent.trim() === 'Chat').click();");
}

// The voluntary context switches of every thread of the tree below `root`, by thread: each is
// a thread that went to sleep, so each wake-up that ended a sleep shows as one.
std::map<std::string, long long> switches(pid_t root) {
  std::map<std::string, long long> by_thread;
  for (pid_t pid : zz::platform::webhost::testing::process_tree(root)) {
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "status");
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
          by_thread[std::to_string(pid) + "/" + task.path().filename().string()] =
              std::atoll(line.c_str() + line.find(':') + 1);
        }
      }
    }
  }
  return by_thread;
}

// Wake-ups per second of the tree below `root` over `seconds`: what each thread added, a
// thread that began meanwhile counted from zero, one that ended not at all.
double wakeups_per_second(pid_t root, double seconds) {
  const auto before = switches(root);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long long added = 0;
  std::vector<std::pair<long long, std::string>> busiest;
  for (const auto& [thread, count] : switches(root)) {
    const auto was = before.find(thread);
    const long long own = count - (was == before.end() ? 0 : was->second);
    added += own;
    busiest.emplace_back(own, thread);
  }
  if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
    std::sort(busiest.rbegin(), busiest.rend());
    for (std::size_t i = 0; i < busiest.size() && i < 8; ++i) {
      const std::string& t = busiest[i].second;
      std::ifstream comm("/proc/" + t.substr(0, t.find('/')) + "/task/" +
                         t.substr(t.find('/') + 1) + "/comm");
      std::string name;
      std::getline(comm, name);
      std::fprintf(stderr, "  %s (%s): %lld\n", t.c_str(), name.c_str(), busiest[i].first);
    }
  }
  return static_cast<double>(added) / seconds;
}

constexpr double kIdleSeconds = 10;
// After a page has loaded, the engine's collector, compiler and allocator go on for some 20 s
// (and a caret comes to rest after the desktop's blink timeout, 10 s): idle is after that.
constexpr int kSettleSeconds = 30;

// The main window as the window system sees it.
std::optional<std::uint32_t> main_window(zz::platform::webhost::testing::X11Probe& x) {
  return x.find_window(std::string(zz::app::bridge::kProductName), false, std::chrono::seconds(10));
}

// 0: window open, the composer focused; 1: minimised (unmapped by the window manager, which is
// how the toolkit learns it is iconified); 2: closed to the tray (a status area runs).
void BM_IdleWakeups_Program(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  stop_program();  // each state starts from a fresh start
  if (!start_with_rows(state, 1000)) return;
  const pid_t pid = zz::bench::program_pid();
  if (pid == 0) {
    state.SkipWithError("the program's process was not found");
    return;
  }
  (void)g_driver->execute("document.querySelector('footer.composer textarea').focus();");
  zz::platform::webhost::testing::X11Probe x;
  if (where > 0) {
    auto win = main_window(x);
    if (!win) {
      state.SkipWithError("the main window was not found");
      return;
    }
    if (where == 1) {
      zz::platform::webhost::testing::xdotool(fmt::format("windowunmap {}", *win));
    } else {
      x.request_close(*win);
    }
    for (int i = 0; i < 100 && x.is_viewable(*win); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (x.is_viewable(*win) || zz::bench::program_pid() != pid) {
      state.SkipWithError(where == 1 ? "the window was not minimised"
                                     : "the window did not go to the tray");
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  for (auto _ : state) {
    const double w = wakeups_per_second(pid, kIdleSeconds);
    state.SetIterationTime(w / 1000.0);  // reported in ms: one ms per wake-up a second
  }
  // Closed to the tray, a window closed by the driver goes to the tray again: the program is
  // ended from outside.
  if (where == 2) ::kill(pid, SIGTERM);
  if (where > 0) stop_program();
}

// The bare window: at the engine's defaults, or (`program_page`) showing the program's own page
// and HUD page with nothing of the program behind them.
pid_t spawn_bare_window(bool program_page) {
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string binary = (self / "bare_webview").string();
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  if (program_page) {
    argv.push_back(const_cast<char*>("--program-page"));
    argv.push_back(const_cast<char*>("--hud-process=own"));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void BM_IdleWakeups_BareWindow(benchmark::State& state) {
  const pid_t pid = spawn_bare_window(state.range(0) == 1);
  if (pid <= 0) {
    state.SkipWithError("bare_webview did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  for (auto _ : state) {
    const double w = wakeups_per_second(pid, kIdleSeconds);
    state.SetIterationTime(w / 1000.0);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A new chat, so that no earlier message (one that asked for silence) is in the history.
zz::Result<void, std::string> new_chat() { return zz::bench::new_chat(*g_driver); }

constexpr const char* kPressSend =
    "[...document.querySelectorAll('footer.composer button')]"
    ".find((b) => b.textContent.trim() === 'Send').click();";

void BM_WaitingRunWakeups(benchmark::State& state) {
  if (!start_with_rows(state, 1000)) return;
  const pid_t pid = zz::bench::program_pid();
  if (auto fresh = new_chat(); !fresh) {
    state.SkipWithError(fresh.error().c_str());
    return;
  }
  if (auto ready = zz::bench::ready_to_send(*g_driver, std::string("Please ") + kSilentWord);
      !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  (void)g_driver->execute(kPressSend);
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  for (auto _ : state) {
    const double w = wakeups_per_second(pid, kIdleSeconds);
    state.SetIterationTime(w / 1000.0);
  }
  (void)g_driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("emergency_stop", {}).then(
        () => window.__ZZ_BRIDGE__.invoke("resume_after_estop"))
      .then(() => done(true), () => done(false));
  )JS");
  (void)zz::bench::wait_run_end(*g_driver, std::chrono::seconds(20));
}

// Sends a message, waits until its answer streams, then (with the usage page) clicks the Usage
// tab and, in the same task, the E-STOP; the time from just before the driver's call to the
// model's connection closing.
void estop_press(benchmark::State& state, bool with_usage) {
  if (!start_with_rows(state, 1'000'000)) return;
  int n = 0;
  for (auto _ : state) {
    if (auto fresh = new_chat(); !fresh) {
      state.SkipWithError(fresh.error().c_str());
      return;
    }
    if (auto ready = zz::bench::ready_to_send(*g_driver, fmt::format("Stream on, {}.", ++n));
        !ready) {
      state.SkipWithError(ready.error().c_str());
      return;
    }
    g_model->drain_closes();
    (void)g_driver->execute(kPressSend);
    auto streaming = g_driver->wait_for(
        "[...document.querySelectorAll('.messages > .msg.assistant')]"
        ".some((m) => m.textContent.includes('word3'))",
        std::chrono::seconds(20));
    if (!streaming) {
      auto shown = g_driver->execute(
          "return [...document.querySelectorAll('.messages > .msg')]"
          ".map((m) => m.className + ': ' + m.textContent.slice(0, 200)).join(' | ');");
      state.SkipWithError(
          (streaming.error() + "; the page shows: " + (shown ? shown->dump() : shown.error()))
              .c_str());
      return;
    }
    const std::string press = std::string(with_usage ? R"JS(
      [...document.querySelectorAll('nav.tabs button')]
          .find((b) => b.textContent.trim() === 'Usage').click();
    )JS"
                                                     : "") +
                              "document.querySelector('button.estop').click();";
    const std::int64_t start = monotonic_ns();
    (void)g_driver->execute(press);
    auto closed = g_model->next_close(std::chrono::milliseconds(10'000));
    if (!closed) {
      state.SkipWithError("the model's connection did not close within 10 s");
      return;
    }
    state.SetIterationTime(static_cast<double>(*closed - start) / 1e9);
    // Released the page's way, once the page shows the stop: the latched button resumes.
    if (auto latched = g_driver->wait_for("!!document.querySelector('button.estop.latched')",
                                          std::chrono::seconds(20));
        !latched) {
      state.SkipWithError(latched.error().c_str());
      return;
    }
    (void)g_driver->execute("document.querySelector('button.estop.latched').click();");
    (void)g_driver->execute(
        "[...document.querySelectorAll('nav.tabs button')]"
        ".find((b) => b.textContent.trim() === 'Chat').click();");
    // The release as the page shows it. (The stopped answer's bubble stays marked as streaming
    // until the session is read again, so the run's end is not read from it.)
    auto end = g_driver->wait_for("!document.querySelector('button.estop.latched')",
                                  std::chrono::seconds(20));
    if (!end) {
      auto shown = g_driver->execute(
          "return [!!document.querySelector('.messages > .msg.streaming'), "
          "!!document.querySelector('button.estop.latched'), document.body.textContent.slice(0, "
          "400)];");
      state.SkipWithError((end.error() + "; " + (shown ? shown->dump() : shown.error())).c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void BM_Estop_Anchor(benchmark::State& state) { estop_press(state, false); }
void BM_Estop_WhileUsageOpens(benchmark::State& state) { estop_press(state, true); }

BENCHMARK(BM_UsagePageOpen)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups_Program)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
// 0: at the engine's defaults; 1: showing the program's page.
BENCHMARK(BM_IdleWakeups_BareWindow)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitingRunWakeups)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsagePageOpen)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Estop_Anchor)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Estop_WhileUsageOpens)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zz::bench::rerun_under_display(argc, argv);
  ModelProcess model(streaming_answer, streaming_pace);  // forked before any thread starts
  g_model = &model;
  // A status area on the benchmark's bus, so that closing the window sends it to the tray; its
  // requests are answered on a thread of their own.
  zz::platform::webhost::testing::StatusNotifierWatcher tray;
  const bool tray_ready = tray.ready();
  GMainLoop* tray_loop = g_main_loop_new(g_main_context_default(), FALSE);
  std::thread tray_thread([tray_loop] { g_main_loop_run(tray_loop); });
  benchmark::Initialize(&argc, argv);
  if (!zz::bench::store_program_settings(model.url())) {
    std::fprintf(stderr, "long_use_bench: cannot store the program's settings\n");
    return 0;
  }
  const double load_before = zz::bench::load_average();
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  stop_program();
  g_main_loop_quit(tray_loop);
  tray_thread.join();
  g_main_loop_unref(tray_loop);
  const double load = (load_before + zz::bench::load_average()) / 2;

  const double u3 = reporter.time_of("BM_UsagePageOpen/1000/");
  const double u5 = reporter.time_of("BM_UsagePageOpen/100000/");
  const double u6 = reporter.time_of("BM_UsagePageOpen/1000000/");
  if (u3 > 0 && u6 > 0) {
    std::printf(
        "Long use: usage page, click -> figures: %.1f / %.1f / %.1f ms with 10^3 / 10^5 / 10^6 "
        "usage rows (longest frame gap %.0f / %.0f / %.0f ms); 10^6 rows add %.1f ms to the "
        "click at 10^3 (target: <= 50 ms, no frame gap > 50 ms; load %.1f)\n",
        u3, u5, u6, g_longest_gap[1000], g_longest_gap[100'000], g_longest_gap[1'000'000], u6 - u3,
        load);
  }
  const double anchor = reporter.time_of("BM_Estop_Anchor");
  const double with_usage = reporter.time_of("BM_Estop_WhileUsageOpens");
  if (anchor > 0 && with_usage > 0) {
    std::printf(
        "Long use: page E-STOP -> model connection closed: %.1f ms while the usage page opens "
        "10^6 usage rows; anchor %.1f ms without it: %.2fx (target: <= 1.2x; load %.1f)\n",
        with_usage, anchor, with_usage / anchor, load);
  }
  const double bare = reporter.time_of("BM_IdleWakeups_BareWindow/0/");
  const double bare_page = reporter.time_of("BM_IdleWakeups_BareWindow/1/");
  const char* states[] = {"window open (composer focused)", "minimised", "in the tray"};
  for (int i = 0; i < 3; ++i) {
    const double idle = reporter.time_of(fmt::format("BM_IdleWakeups_Program/{}/", i).c_str());
    if (idle > 0 && bare > 0) {
      std::printf(
          "Long use: idle wakeups, %s: %.2f /s; bare WebKitGTK window %.2f /s: %.2fx (target: "
          "<= 1.5x); the bare window showing the program's page %.2f /s (load %.1f)\n",
          states[i], idle, bare, idle / bare, bare_page, load);
    } else if (i == 2 && !tray_ready) {
      std::printf("Long use: idle wakeups, in the tray: not measured (no status area)\n");
    }
  }
  const double waiting = reporter.time_of("BM_WaitingRunWakeups");
  if (waiting > 0) {
    std::printf(
        "Long use: a run waiting on the model, composer focused: %.2f wakeups/s; bare WebKitGTK "
        "window %.2f /s (target: <= 2 /s; load %.1f)\n",
        waiting, bare, load);
  }
  return 0;
}
