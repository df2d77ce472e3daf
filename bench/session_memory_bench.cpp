// The program's memory over a session: 20 runs of 150 KB answers, one after another in one
// session, through the program's own path (the command task, send_message, the run, the provider
// stream from a loopback local model, the run's events for the page, the store). The PSS of the
// process after the first run and after the twentieth, and their ratio (target at most 1.25),
// beside the anchor of the same session opened again in a fresh process. The same with the
// allocator held to one heap (MALLOC_ARENA_MAX=1) shows what the allocator's per-thread heaps
// add. Each session runs in a child process of its own, so each figure starts clean.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/local_model_app.hpp"
#include "bench/sse_answer_server.hpp"

extern char** environ;

namespace {

constexpr int kRuns = 20;
constexpr std::size_t kAnswerBytes = 150 * 1000;
constexpr std::size_t kDeltaBytes = 1000;
constexpr double kTargetRatio = 1.25;

zz::bench::SseAnswerServer* g_server = nullptr;

double pss_mb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
  }
  return 0;
}

// The child's part: "session PROFILE" prints the PSS after the first and after the last run
// and the session's id; "reopen PROFILE SESSION" prints the PSS once the session is loaded.
int child_main(int argc, char** argv) {
  const std::string mode = argv[2];
  zz::bench::TempFolder profile{std::filesystem::path(argv[3])};
  zz::bench::LocalModelApp app(argv[4], profile.path());
  if (mode == "reopen" && argc > 5) {
    auto messages = app.state().store->load_messages(argv[5]);
    if (!messages) return 1;
    benchmark::DoNotOptimize(messages->data());
    messages->clear();
    std::printf("%f\n", pss_mb());
    return 0;
  }
  const std::string session = app.new_session();
  double first = 0;
  for (int run = 1; run <= kRuns; ++run) {
    auto channel = app.send(session, fmt::format("Tell me a long story, part {}.", run));
    if (!channel->wait_finished(std::chrono::seconds(60))) return 1;
    app.wait_idle();
    if (run == 1) first = pss_mb();
  }
  std::printf("%f %f %s\n", first, pss_mb(), session.c_str());
  return 0;
}

// Runs this program as a child with `args` and the extra environment `env`; its standard output.
std::string run_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return "";
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> own = args;
  for (auto& a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  return text;
}

struct Figures {
  double after_first = 0;
  double after_last = 0;
  double reopened = 0;
};

Figures g_default;
Figures g_one_heap;

void BM_SessionMemory(benchmark::State& state) {
  const bool one_heap = state.range(0) == 1;
  const std::vector<std::string> env =
      one_heap ? std::vector<std::string>{"MALLOC_ARENA_MAX=1"} : std::vector<std::string>{};
  Figures f;
  for (auto _ : state) {
    zz::bench::TempFolder profile;
    const std::string root = g_server->url("/");
    std::istringstream session_out(
        run_child({"--child", "session", profile.path().string(), root}, env));
    std::string session;
    if (!(session_out >> f.after_first >> f.after_last >> session)) {
      state.SkipWithError("the session's process failed");
      return;
    }
    std::istringstream reopen_out(
        run_child({"--child", "reopen", profile.path().string(), root, session}, env));
    if (!(reopen_out >> f.reopened)) {
      state.SkipWithError("the reopening process failed");
      return;
    }
  }
  state.counters["pss_1_run_MB"] = f.after_first;
  state.counters["pss_20_runs_MB"] = f.after_last;
  state.counters["ratio"] = f.after_last / f.after_first;
  state.counters["reopened_MB"] = f.reopened;
  (one_heap ? g_one_heap : g_default) = f;
}

BENCHMARK(BM_SessionMemory)
    ->ArgName("one_heap")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  // Forked before any thread starts.
  zz::bench::SseAnswerServer server(kAnswerBytes, kDeltaBytes);
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& d = g_default;
  if (d.after_first > 0) {
    std::printf(
        "Session memory: PSS after 1 run %.1f MB, after %d runs of %zu KB answers %.1f MB "
        "(%.2fx, target <= %.2fx); the session reopened in a fresh process %.1f MB; with "
        "MALLOC_ARENA_MAX=1 %.1f -> %.1f MB (%.2fx)\n",
        d.after_first, kRuns, kAnswerBytes / 1000, d.after_last, d.after_last / d.after_first,
        kTargetRatio, d.reopened, g_one_heap.after_first, g_one_heap.after_last,
        g_one_heap.after_first > 0 ? g_one_heap.after_last / g_one_heap.after_first : 0.0);
  }
  return 0;
}
