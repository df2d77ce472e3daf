// What streaming and agent steps cost, each figure beside its anchor from the same run:
// - CPU per 1,000 streamed tokens, every process of the program (its own process and the
//   engine's), while a model streams one token a delta at 200 and at 2,000 tokens a second, from
//   the press on Send to the page showing the whole answer; the anchor is `curl -N` reading the
//   same stream from the same model into a bare WebKitGTK window (bare_webview --append-stdin)
//   that appends the text it gets once a frame, the CPU of curl and of the window's processes.
//   Targets: at most 1.5 times the anchor at 200 tokens/s, 1.2 times at 2,000;
// - a tool result to the next request arriving at the model, per step of a 50-step run (the
//   model asks for a small file each step; the tool needs no approval), on the program's own
//   state as the dispatcher runs a send (local_model_app.hpp); the anchor is a minimal client
//   (libcurl and nlohmann, the same requests) that reads the same file and sends the grown
//   history. Target: at most 3 ms a step, and the last ten steps no dearer than the first ten.
// The whole program runs under WebKitWebDriver on an X server and a D-Bus session of its own.
// Both models are loopback servers in processes of their own, which report the monotonic time
// at which each request arrived whole.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/local_model_app.hpp"
#include "bench/model_process.hpp"
#include "bench/program_under_driver.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/webhost/testing/process_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEndMark = "ZZENDMARK";
constexpr int kSteps = 50;

// The loopback model and the pieces of its answers.
using namespace zz::bench;

const std::string kTail =
    event(R"({"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40}})") +
    "data: [DONE]\n\n";

// ---- The paced model -------------------------------------------------------------------------

// Token `i` of `count`: short words, a paragraph every sixty, the end mark last.
std::string token_text(int i, int count) {
  static const char* kWords[] = {"the ",     "answer ", "streams ", "in ",   "small ",
                                 "pieces, ", "a ",      "word ",    "each ", "time "};
  if (i == count - 1) return std::string(kEndMark) + ".";
  if (i % 60 == 59) return "\n\n";
  return kWords[i % 10];
}

std::string token_event(int i, int count) {
  return event(R"({"id":"gen-1","model":"local-model","choices":[{"delta":{"content":)" +
               json(token_text(i, count)).dump() + "}}]}");
}

// A request whose text names "rate=R tokens=N" gets N tokens at R a second, one an event.
void paced_answer(ModelProcess::Conn& c, const std::string& request) {
  const std::size_t at = request.rfind("rate=");
  double rate = 200;
  int tokens = 1000;
  if (at != std::string::npos) {
    std::sscanf(request.c_str() + at, "rate=%lf tokens=%d", &rate, &tokens);
  }
  c.rate = rate;
  c.tokens = std::max(tokens, 1);
  c.sent = 0;
  c.began = monotonic_ns();
  send_all(c.fd, kStreamHead);
}

std::int64_t paced_pace(ModelProcess::Conn& c, std::int64_t now) {
  if (c.fd < 0 || c.tokens == 0) return -1;
  const auto due = std::min<std::int64_t>(
      c.tokens, 1 + static_cast<std::int64_t>(static_cast<double>(now - c.began) * c.rate / 1e9));
  std::string out;
  for (; c.sent < due; ++c.sent) out += token_event(c.sent, c.tokens);
  if (c.sent == c.tokens) {
    out += event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + kTail;
    send_all(c.fd, chunk(out) + "0\r\n\r\n");
    c.tokens = 0;
    return -1;
  }
  if (!out.empty()) send_all(c.fd, chunk(out));
  const auto next_at =
      c.began + static_cast<std::int64_t>(static_cast<double>(c.sent) * 1e9 / c.rate);
  return std::max<std::int64_t>(0, next_at - now);
}

// ---- The step model --------------------------------------------------------------------------

// The file every step reads, in a folder made before the models fork (the step model names it).
std::string g_step_file;

// Until the history holds kSteps tool results, each answer asks to read the file once more;
// then it answers in words.
void step_answer(ModelProcess::Conn& c, const std::string& request) {
  std::size_t results = 0;
  for (std::size_t at = request.find("\"tool_call_id\""); at != std::string::npos;
       at = request.find("\"tool_call_id\"", at + 1)) {
    ++results;
  }
  std::string body;
  if (results < static_cast<std::size_t>(kSteps)) {
    const std::string args = json{{"path", g_step_file}}.dump();
    body += event(json{{"id", "gen-1"},
                       {"model", "local-model"},
                       {"choices",
                        {{{"index", 0},
                          {"delta",
                           {{"tool_calls",
                             {{{"index", 0},
                               {"id", fmt::format("call_{}", results)},
                               {"type", "function"},
                               {"function", {{"name", "fs_read"}, {"arguments", args}}}}}}}}}}}}
                      .dump());
    body += event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  } else {
    body += event(
        R"({"id":"gen-1","model":"local-model","choices":[{"index":0,"delta":{"content":"Done."}}]})");
    body += event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  }
  body += kTail;
  send_all(c.fd, kStreamHead + chunk(body) + "0\r\n\r\n");
}

std::int64_t no_pace(ModelProcess::Conn&, std::int64_t) { return -1; }

ModelProcess* g_paced = nullptr;
ModelProcess* g_steps = nullptr;
std::optional<zz::e2e::WebDriver> g_driver;

// ---- CPU of a process tree -------------------------------------------------------------------

// CPU time (user + system) of `pid` in ms, its exited threads included; by the name of its
// executable, to show where it went.
struct TreeCpu {
  double total_ms = 0;
  std::map<std::string, double> by_name;
};

double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (3) ... utime (14), stime (15).
  const char* p = stat.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TreeCpu tree_cpu(pid_t root) {
  TreeCpu out;
  for (pid_t pid : zz::platform::webhost::testing::process_tree(root)) {
    const double ms = process_cpu_ms(pid);
    out.total_ms += ms;
    out.by_name[zz::platform::webhost::testing::executable_name(pid)] += ms;
  }
  return out;
}

// What each kind of process added between two readings.
std::string cpu_shares(const TreeCpu& before, const TreeCpu& after, double per) {
  std::string out;
  for (const auto& [name, ms] : after.by_name) {
    const auto was = before.by_name.find(name);
    const double added = ms - (was == before.by_name.end() ? 0 : was->second);
    out += fmt::format("{}{} {:.0f}", out.empty() ? "" : ", ", name, added / per);
  }
  return out;
}

std::map<int, std::string> g_shares;  // by rate: where the CPU went, ours and the anchor's

int tokens_for(int rate) { return rate >= 2000 ? 10'000 : 2'000; }

// ---- The program -----------------------------------------------------------------------------

bool ensure_program(benchmark::State& state) {
  if (g_driver) return true;
  auto started = zz::bench::start_program();
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return false;
  }
  g_driver.emplace(std::move(*started));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}

// Presses Send and answers once the page shows the whole answer and the run's end, looking ten
// times a second (a look in every frame would add to what is measured).
constexpr const char* kSendAndWait = R"JS(
  const done = arguments[arguments.length - 1];
  const send = [...document.querySelectorAll('footer.composer button')]
      .find((b) => b.textContent.trim() === 'Send');
  const start = performance.now();
  send.click();
  (function look() {
    setTimeout(() => {
      const last = [...document.querySelectorAll('.messages > .msg.assistant')].pop();
      const shown = last && last.textContent.includes('ZZENDMARK') &&
          !document.querySelector('.messages > .msg.streaming');
      if (shown) done(performance.now() - start);
      else if (performance.now() - start > 25000) done(null);
      else look();
    }, 100);
  })();
)JS";

void BM_StreamCpu_Program(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int tokens = tokens_for(rate);
  if (!ensure_program(state)) return;
  const pid_t pid = zz::bench::program_pid();
  if (pid == 0) {
    state.SkipWithError("the program's process was not found");
    return;
  }
  TreeCpu first, last;
  int n = 0;
  for (auto _ : state) {
    if (auto fresh = zz::bench::new_chat(*g_driver); !fresh) {
      state.SkipWithError(fresh.error().c_str());
      return;
    }
    if (auto ready = zz::bench::ready_to_send(
            *g_driver, fmt::format("Stream {} rate={} tokens={}", ++n, rate, tokens));
        !ready) {
      state.SkipWithError(ready.error().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const TreeCpu before = tree_cpu(pid);
    auto shown = g_driver->execute_async(kSendAndWait);
    const TreeCpu after = tree_cpu(pid);
    if (!shown || !shown->is_number()) {
      state.SkipWithError(shown ? ("the page answered " + shown->dump()).c_str()
                                : shown.error().c_str());
      return;
    }
    if (n == 1) first = before;
    last = after;
    state.SetIterationTime((after.total_ms - before.total_ms) * 1000.0 / tokens / 1000.0);
    if (auto end = zz::bench::wait_run_end(*g_driver, std::chrono::seconds(20)); !end) {
      state.SkipWithError(end.error().c_str());
      return;
    }
  }
  g_shares[rate] = "ours: " + cpu_shares(first, last, state.iterations() * tokens / 1000.0);
}

// ---- The anchor: curl -N into a bare window ---------------------------------------------------

pid_t spawn_with(std::vector<std::string> args, int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A line from `fd`, waiting at most `guard`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds guard) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void BM_StreamCpu_Anchor(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int tokens = tokens_for(rate);
  const std::string window = (fs::read_symlink("/proc/self/exe").parent_path() / "bare_webview");
  TreeCpu first, last;
  double curl_ms = 0;
  int n = 0;
  for (auto _ : state) {
    int text[2], said[2];
    if (::pipe2(text, O_CLOEXEC) != 0 || ::pipe2(said, O_CLOEXEC) != 0) std::abort();
    const pid_t view = spawn_with({window, "--append-stdin"}, text[0], said[1]);
    ::close(text[0]);
    ::close(said[1]);
    if (view <= 0 || read_line(said[0], std::chrono::seconds(30)) != "ready") {
      state.SkipWithError("bare_webview --append-stdin did not start");
      if (view > 0) ::kill(view, SIGKILL), ::waitpid(view, nullptr, 0);
      ::close(text[1]);
      ::close(said[0]);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const TreeCpu before = tree_cpu(view);
    const std::string body =
        json{{"model", "local-model"},
             {"stream", true},
             {"messages",
              {{{"role", "user"},
                {"content", fmt::format("Stream {} rate={} tokens={}", ++n, rate, tokens)}}}}}
            .dump();
    const pid_t curl = spawn_with({"curl", "-N", "-s", "-H", "Content-Type: application/json", "-d",
                                   body, g_paced->url("/v1/chat/completions")},
                                  -1, text[1]);
    ::close(text[1]);
    const auto done = read_line(said[0], std::chrono::seconds(60));
    const TreeCpu after = tree_cpu(view);
    rusage usage{};
    if (curl > 0) ::wait4(curl, nullptr, 0, &usage);
    ::kill(view, SIGTERM);
    ::waitpid(view, nullptr, 0);
    ::close(said[0]);
    if (done != "done") {
      state.SkipWithError("the bare window did not show the whole answer");
      return;
    }
    const double this_curl = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    curl_ms += this_curl;
    if (n == 1) first = before;
    // Readings of different windows: only the differences add up.
    for (const auto& [name, ms] : after.by_name) {
      const auto was = before.by_name.find(name);
      last.by_name[name] += ms - (was == before.by_name.end() ? 0 : was->second);
    }
    state.SetIterationTime((after.total_ms - before.total_ms + this_curl) / tokens);
  }
  first.by_name.clear();
  last.by_name["curl"] = curl_ms;
  g_shares[-rate] = "anchor: " + cpu_shares(first, last, state.iterations() * tokens / 1000.0);
}

// ---- Steps: the program's own state ------------------------------------------------------------

// Notes when each tool result is reported and when the run ends; drops the rest.
class StepChannel final : public zz::zuvid_core::EventChannel {
 public:
  zz::Result<void, std::string> send(std::string json_text) override {
    const std::int64_t now = monotonic_ns();
    std::lock_guard lock(mu_);
    if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
      std::fprintf(stderr, "%.3f %s\n", static_cast<double>(now % 1'000'000'000'000) / 1e6,
                   json_text.substr(0, 60).c_str());
    }
    // Events begin with their type; a tool message's parts name "tool_result" too.
    if (json_text.starts_with("{\"type\":\"tool_result\"")) results_.push_back(now);
    if (json_text.starts_with("{\"type\":\"run_finished\"")) {
      finished_ = json_text;
      cv_.notify_all();
    }
    return {};
  }
  std::optional<std::string> wait_finished(std::chrono::seconds guard) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, guard, [&] { return finished_.has_value(); });
    return finished_;
  }
  std::vector<std::int64_t> results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> results_;
  std::optional<std::string> finished_;
};

// Per step: the next request's arrival minus the tool result before it, in ms.
std::vector<double> step_gaps(const std::vector<std::int64_t>& results,
                              const std::vector<std::int64_t>& arrivals) {
  std::vector<double> gaps;
  // arrivals[0] is the first request; arrivals[k] follows results[k - 1].
  for (std::size_t k = 1; k < arrivals.size() && k - 1 < results.size(); ++k) {
    gaps.push_back(static_cast<double>(arrivals[k] - results[k - 1]) / 1e6);
  }
  return gaps;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean_of(const std::vector<double>& v, std::size_t from, std::size_t to) {
  if (to > v.size() || from >= to) return 0;
  return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / static_cast<double>(to - from);
}

struct Flatness {
  std::vector<double> first, last;
};
std::map<std::string, Flatness> g_flat;

void note_flatness(const std::string& who, const std::vector<double>& gaps) {
  if (gaps.size() < 20) return;
  g_flat[who].first.push_back(mean_of(gaps, 0, 10));
  g_flat[who].last.push_back(mean_of(gaps, gaps.size() - 10, gaps.size()));
}

void BM_StepOverhead_Program(benchmark::State& state) {
  zz::bench::TempFolder profile;
  std::optional<zz::bench::LocalModelApp> app;
  try {
    app.emplace(g_steps->url("/"), profile.path());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  zz::app::settings::AppSettings settings =
      zz::app::settings::settings_snapshot(*app->state().settings);
  settings.max_steps = kSteps + 10;
  // The notes' folder is the workspace: reading inside it needs no approval.
  settings.workspace_roots = {fs::path(g_step_file).parent_path().string()};
  if (auto applied = zz::app::settings::apply_settings(*app->state().settings, settings);
      !applied) {
    state.SkipWithError(applied.error().c_str());
    return;
  }
  for (auto _ : state) {
    const std::string session = app->new_session();
    (void)g_steps->arrivals(std::chrono::milliseconds(0));
    auto channel = std::make_shared<StepChannel>();
    auto run = zz::app::shell::send_message_body(
        app->state(), session, "Read the notes, many times.", {}, std::nullopt, channel);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    const auto finished = channel->wait_finished(std::chrono::seconds(120));
    app->wait_idle();
    if (!finished || finished->find("\"completed\"") == std::string::npos) {
      state.SkipWithError(
          ("the run did not complete: " + finished.value_or("no end within 120 s")).c_str());
      return;
    }
    const auto arrivals = g_steps->arrivals(std::chrono::seconds(1));
    if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
      for (auto at : arrivals) {
        std::fprintf(stderr, "%.3f arrival\n", static_cast<double>(at % 1'000'000'000'000) / 1e6);
      }
    }
    const auto gaps = step_gaps(channel->results(), arrivals);
    if (gaps.size() != static_cast<std::size_t>(kSteps)) {
      state.SkipWithError(fmt::format("{} steps measured, not {}", gaps.size(), kSteps).c_str());
      return;
    }
    if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
      for (double g : gaps) std::fprintf(stderr, "%.2f ", g);
      std::fprintf(stderr, "\n");
    }
    note_flatness("ours", gaps);
    state.SetIterationTime(median(gaps) / 1000.0);
  }
}

// ---- Steps: the minimal client ---------------------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_StepOverhead_Anchor(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    state.SkipWithError("curl_easy_init failed");
    return;
  }
  const std::string url = g_steps->url("/v1/chat/completions");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  for (auto _ : state) {
    (void)g_steps->arrivals(std::chrono::milliseconds(0));
    json messages = json::array({{{"role", "user"}, {"content", "Read the notes, many times."}}});
    std::vector<std::int64_t> results;
    for (int step = 0;; ++step) {
      const std::string body =
          json{{"model", "local-model"}, {"stream", true}, {"messages", messages}}.dump();
      std::string answer;
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
      if (curl_easy_perform(curl) != CURLE_OK) {
        state.SkipWithError("the minimal client's request failed");
        break;
      }
      if (answer.find("\"tool_calls\":[") == std::string::npos) break;
      // The call, as a client reads it from the stream.
      json call;
      for (std::size_t at = answer.find("data: "); at != std::string::npos;
           at = answer.find("data: ", at + 1)) {
        const std::size_t eol = answer.find('\n', at);
        const json e = json::parse(answer.substr(at + 6, eol - at - 6), nullptr, false);
        if (e.is_object() && e.contains("choices") && !e["choices"].empty() &&
            e["choices"][0]["delta"].contains("tool_calls")) {
          call = e["choices"][0]["delta"]["tool_calls"][0];
        }
      }
      const json args = json::parse(call["function"]["arguments"].get<std::string>());
      std::ifstream in(args["path"].get<std::string>());
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      results.push_back(monotonic_ns());
      messages.push_back(
          {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            {{{"id", call["id"]}, {"type", "function"}, {"function", call["function"]}}}}});
      messages.push_back(
          {{"role", "tool"}, {"tool_call_id", call["id"]}, {"content", std::move(content)}});
    }
    const auto gaps = step_gaps(results, g_steps->arrivals(std::chrono::seconds(1)));
    note_flatness("anchor", gaps);
    state.SetIterationTime(median(gaps) / 1000.0);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_StepOverhead_Program)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepOverhead_Anchor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Ours and the anchor one after the other at each rate, so that both meet much the same load.
BENCHMARK(BM_StreamCpu_Program)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCpu_Anchor)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCpu_Program)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCpu_Anchor)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zz::bench::rerun_under_display(argc, argv);
  zz::bench::TempFolder notes;
  {
    std::ofstream file(notes.path() / "notes.txt");
    for (int i = 0; i < 40; ++i)
      file << "A line of notes that the agent reads, number " << i << ".\n";
  }
  g_step_file = (notes.path() / "notes.txt").string();
  // Forked before any thread starts.
  ModelProcess paced(paced_answer, paced_pace);
  ModelProcess steps(step_answer, no_pace);
  g_paced = &paced;
  g_steps = &steps;
  benchmark::Initialize(&argc, argv);
  if (!zz::bench::store_program_settings(paced.url())) {
    std::fprintf(stderr, "stream_cost_bench: cannot store the program's settings\n");
    return 0;
  }
  const double load_before = zz::bench::load_average();
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_driver.reset();
  zz::bench::wait_program_gone();
  const double load = (load_before + zz::bench::load_average()) / 2;

  for (int rate : {200, 2000}) {
    const double ours = reporter.time_of(fmt::format("BM_StreamCpu_Program/{}/", rate).c_str());
    const double anchor = reporter.time_of(fmt::format("BM_StreamCpu_Anchor/{}/", rate).c_str());
    if (ours > 0 && anchor > 0) {
      std::printf(
          "Stream cost: CPU per 1,000 streamed tokens at %d tokens/s, all processes: %.0f ms; "
          "curl -N into a bare WebKitGTK window %.0f ms: %.2fx (target: <= %.1fx; load %.1f); "
          "%s; %s\n",
          rate, ours, anchor, ours / anchor, rate >= 2000 ? 1.2 : 1.5, load, g_shares[rate].c_str(),
          g_shares[-rate].c_str());
    }
  }
  const double step = reporter.time_of("BM_StepOverhead_Program");
  const double minimal = reporter.time_of("BM_StepOverhead_Anchor");
  if (step > 0 && minimal > 0) {
    const auto avg = [](const std::vector<double>& v) {
      return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
    };
    std::printf(
        "Stream cost: tool result -> next request, per step of a %d-step run: %.2f ms (median); "
        "a minimal client %.2f ms (target: <= 3 ms; load %.1f); steps 1-10 / 41-50: %.2f / %.2f "
        "ms (minimal client %.2f / %.2f)\n",
        kSteps, step, minimal, load, avg(g_flat["ours"].first), avg(g_flat["ours"].last),
        avg(g_flat["anchor"].first), avg(g_flat["anchor"].last));
  }
  return 0;
}
