// The program's memory over a session: 20 runs of 150 KB answers, one after another in one
// session, through the program's own path (the command task, send_message, the run, the provider
// stream from a loopback local model, the run's events for the page, the store). The PSS of the
// process after the first run and after the twentieth, against the anchor of the same session
// opened again in a fresh process (the target: at most 1.25 times it). The same with the
// allocator held to one heap (MALLOC_ARENA_MAX=1) shows what the allocator's per-thread heaps
// add. Each session runs in a child process of its own, so each figure starts clean. Where the
// PSS lies tells growth of the private data from the pages of code a process touches only once
// it has sent something (the run's own code, the HTTP and TLS libraries' set-up), which the
// reopened process never runs.
//
// The same session through the whole program (its page under WebKitWebDriver, see
// program_under_driver.hpp) shows which process grows: the program's own, or the engine's
// processes below it, each against the same session opened in the page after a restart.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/local_model_app.hpp"
#include "bench/program_under_driver.hpp"
#include "bench/sse_answer_server.hpp"
#include "platform/webhost/testing/process_tree.hpp"

extern char** environ;

namespace {

constexpr int kRuns = 20;
constexpr std::size_t kAnswerBytes = 150 * 1000;
constexpr std::size_t kDeltaBytes = 1000;
constexpr double kTargetRatio = 1.25;

zz::bench::SseAnswerServer* g_server = nullptr;

// A line of the process's smaps_rollup in MB: "Pss:" (all of it) or "Pss_Anon:" (its private
// data, without the pages of the code it has run).
double pss_mb(const std::string& process = "self", const std::string& key = "Pss:") {
  std::ifstream in("/proc/" + process + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return 0;
}

// Where a process's PSS lies, in MB, from its smaps: its private data (anonymous mappings and
// the pages of mapped files it wrote), the pages of its own code, those of the HTTP and TLS
// libraries (which a process that has sent nothing barely touches) and those of other libraries.
// A page of code counts shared among all processes that map it, other programs' too: on a busy
// machine the code's parts move with what else runs.
struct PssParts {
  double private_data = 0;
  double own_code = 0;
  double http_code = 0;
  double other_code = 0;
};

bool is_http_library(std::string_view file) {
  for (std::string_view lib : {"libcurl.so", "libssl.so", "libcrypto.so", "libnghttp2.so",
                               "libssh2.so", "librtmp.so", "libpsl.so", "libidn2.so"}) {
    if (file.find(lib) != std::string_view::npos) return true;
  }
  return false;
}

PssParts pss_parts(const std::string& process = "self") {
  PssParts parts;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/" + process + "/exe", ec).string();
  std::ifstream in("/proc/" + process + "/smaps");
  std::string line;
  double* code = nullptr;  // the current mapping's share of clean pages, or none when anonymous
  double pss = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') < line.find(':')) {
      // A mapping's first line: address range, permissions, offset, device, inode, path.
      std::istringstream fields(line);
      std::string skip, path;
      fields >> skip >> skip >> skip >> skip >> skip;
      std::getline(fields >> std::ws, path);
      if (path.empty() || path.front() == '[') {
        code = nullptr;
      } else if (path == self) {
        code = &parts.own_code;
      } else {
        code = is_http_library(path) ? &parts.http_code : &parts.other_code;
      }
    } else if (line.rfind("Pss:", 0) == 0) {
      pss = std::strtod(line.c_str() + 4, nullptr) / 1024.0;
      if (code == nullptr) parts.private_data += pss;
    } else if (line.rfind("Anonymous:", 0) == 0 && code != nullptr) {
      // A mapped file's pages this process wrote (its data, its relocations); those it still
      // shares with a forked child count in part only.
      const double written = std::min(pss, std::strtod(line.c_str() + 10, nullptr) / 1024.0);
      parts.private_data += written;
      *code += pss - written;
    }
  }
  return parts;
}

std::string parts_text(const PssParts& p) {
  return fmt::format("{:f} {:f} {:f} {:f}", p.private_data, p.own_code, p.http_code, p.other_code);
}

// The child's part: "session PROFILE" prints the PSS after the first and after the last run,
// where it lies and the session's id; "reopen PROFILE SESSION" prints the PSS once the session
// is loaded and where it lies.
int child_main(int argc, char** argv) {
  const std::string mode = argv[2];
  zz::bench::TempFolder profile{std::filesystem::path(argv[3])};
  zz::bench::LocalModelApp app(argv[4], profile.path());
  if (mode == "reopen" && argc > 5) {
    auto messages = app.state().store->load_messages(argv[5]);
    if (!messages) return 1;
    benchmark::DoNotOptimize(messages->data());
    messages->clear();
    std::printf("%f %f %s\n", pss_mb(), pss_mb("self", "Pss_Anon:"), parts_text(pss_parts()).c_str());
    return 0;
  }
  const std::string session = app.new_session();
  double first = 0;
  for (int run = 1; run <= kRuns; ++run) {
    auto channel = app.send(session, fmt::format("Tell me a long story, part {}.", run));
    if (!channel->wait_finished(std::chrono::seconds(60))) return 1;
    app.wait_idle();
    // The run's task lets go of its history and its answer just after it leaves the registry.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (run == 1) first = pss_mb();
  }
  std::printf("%f %f %f %s %s\n", first, pss_mb(), pss_mb("self", "Pss_Anon:"),
              parts_text(pss_parts()).c_str(), session.c_str());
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
  double after_last_anon = 0;
  double reopened = 0;
  double reopened_anon = 0;
  PssParts last_parts, reopened_parts;
};

bool read_parts(std::istream& in, PssParts& p) {
  return static_cast<bool>(in >> p.private_data >> p.own_code >> p.http_code >> p.other_code);
}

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
    if (!(session_out >> f.after_first >> f.after_last >> f.after_last_anon) ||
        !read_parts(session_out, f.last_parts) || !(session_out >> session)) {
      state.SkipWithError("the session's process failed");
      return;
    }
    std::istringstream reopen_out(
        run_child({"--child", "reopen", profile.path().string(), root, session}, env));
    if (!(reopen_out >> f.reopened >> f.reopened_anon) || !read_parts(reopen_out, f.reopened_parts)) {
      state.SkipWithError("the reopening process failed");
      return;
    }
  }
  state.counters["pss_1_run_MB"] = f.after_first;
  state.counters["pss_20_runs_MB"] = f.after_last;
  state.counters["reopened_MB"] = f.reopened;
  state.counters["ratio_to_reopened"] = f.reopened > 0 ? f.after_last / f.reopened : 0;
  (one_heap ? g_one_heap : g_default) = f;
}

BENCHMARK(BM_SessionMemory)
    ->ArgName("one_heap")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The whole program ----------------------------------------------------------------------

struct TreePss {
  double program = 0;  // MB, the program's own process
  double engine = 0;   // MB, the engine's processes below it
  PssParts program_parts;
};

TreePss tree_pss() {
  TreePss out;
  const pid_t program = zz::bench::program_pid();
  for (pid_t p : zz::platform::webhost::testing::process_tree(program)) {
    (p == program ? out.program : out.engine) += pss_mb(std::to_string(p));
  }
  out.program_parts = pss_parts(std::to_string(program));
  return out;
}

struct ProgramFigures {
  TreePss after_first, after_last, reopened;
};
ProgramFigures g_program;

constexpr const char* kPressSend =
    "[...document.querySelectorAll('footer.composer button')]"
    ".find((b) => b.textContent.trim() === 'Send').click();";

// Lets the program and the page settle (the page's last drawing, the run's wrap-up) before the
// memory is read.
TreePss settled_tree_pss() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return tree_pss();
}

zz::Result<void, std::string> program_session(ProgramFigures& f) {
  {
    auto driver = zz::bench::start_program();
    if (!driver) return zz::err(driver.error());
    for (int run = 1; run <= kRuns; ++run) {
      auto ready = zz::bench::ready_to_send(*driver, fmt::format("A long story, part {}.", run));
      if (!ready) return ready;
      if (auto pressed = driver->execute(kPressSend); !pressed) return zz::err(pressed.error());
      if (auto end = zz::bench::wait_run_end(*driver, std::chrono::seconds(25)); !end) return end;
      if (run == 1) f.after_first = settled_tree_pss();
    }
    f.after_last = settled_tree_pss();
  }
  // After a restart the same session is opened from the list, until its newest answer is drawn
  // below the last question. The page draws a long session's newest messages first and older
  // ones only as the reader nears them, so how many rows are drawn tells nothing.
  auto driver = zz::bench::start_program();
  if (!driver) return zz::err(driver.error());
  const std::string first_session = "document.querySelector('nav.sessions li button.link')";
  auto listed = driver->wait_for(first_session, std::chrono::seconds(20));
  if (!listed) return zz::err(listed.error());
  if (auto opened = driver->execute(first_session + ".click();"); !opened) {
    return zz::err(opened.error());
  }
  auto drawn = driver->wait_for(
      fmt::format("document.querySelector('.messages > .msg:last-child.assistant') && "
                  "document.querySelector('.messages > .msg:nth-last-child(2)')?.textContent"
                  ".includes('part {}.')",
                  kRuns),
      std::chrono::seconds(25));
  if (!drawn) {
    auto shown = driver->execute(
        "return [document.querySelectorAll('.messages > .msg').length, "
        "document.querySelectorAll('.messages > .msg.assistant').length, "
        "document.querySelector('.messages')?.innerText.slice(0, 300)];");
    return zz::err(drawn.error() + "; shown: " + (shown ? shown->dump() : shown.error()));
  }
  f.reopened = settled_tree_pss();
  return {};
}

void BM_ProgramSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    if (!zz::bench::store_program_settings(g_server->url("/"))) {
      state.SkipWithError("cannot store the program's settings");
      return;
    }
    if (auto done = program_session(g_program); !done) {
      state.SkipWithError(done.error().c_str());
      g_program = {};
      return;
    }
  }
  state.counters["program_20_runs_MB"] = g_program.after_last.program;
  state.counters["program_reopened_MB"] = g_program.reopened.program;
  state.counters["engine_20_runs_MB"] = g_program.after_last.engine;
  state.counters["engine_reopened_MB"] = g_program.reopened.engine;
}

BENCHMARK(BM_ProgramSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  // The whole program's page needs an X server and a D-Bus session of its own.
  zz::bench::rerun_under_display(argc, argv);
  // Forked before any thread starts.
  zz::bench::SseAnswerServer server(kAnswerBytes, kDeltaBytes);
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& d = g_default;
  const Figures& o = g_one_heap;
  if (d.after_first > 0 && d.reopened > 0) {
    std::printf(
        "Session memory: PSS after %d runs of %zu KB answers in one session %.1f MB, the same "
        "session opened after a restart %.1f MB: %.2fx (target <= %.2fx); after 1 run %.1f MB; "
        "private data alone %.1f MB against %.1f MB (%.2fx); with MALLOC_ARENA_MAX=1 %.1f MB "
        "against %.1f MB (%.2fx)\n",
        kRuns, kAnswerBytes / 1000, d.after_last, d.reopened, d.after_last / d.reopened,
        kTargetRatio, d.after_first, d.after_last_anon, d.reopened_anon,
        d.reopened_anon > 0 ? d.after_last_anon / d.reopened_anon : 0.0, o.after_last, o.reopened,
        o.reopened > 0 ? o.after_last / o.reopened : 0.0);
    const PssParts& a = d.last_parts;
    const PssParts& r = d.reopened_parts;
    std::printf(
        "Session memory, where it lies (MB after %d runs against reopened): private data %.1f / "
        "%.1f, the program's own code %.1f / %.1f, the HTTP and TLS libraries' code %.1f / %.1f, "
        "other libraries' code %.1f / %.1f; without the HTTP and TLS libraries' code %.2fx\n",
        kRuns, a.private_data, r.private_data, a.own_code, r.own_code, a.http_code, r.http_code,
        a.other_code, r.other_code,
        (d.after_last - a.http_code) / std::max(d.reopened - r.http_code, 1e-9));
  }
  const ProgramFigures& p = g_program;
  if (p.reopened.program > 0 && p.reopened.engine > 0) {
    std::printf(
        "Session memory, whole program: its own process %.1f MB after 1 run, %.1f MB after %d "
        "runs, %.1f MB reopened after a restart (%.2fx, target <= %.2fx); the engine's processes "
        "%.1f, %.1f, %.1f MB (%.2fx)\n",
        p.after_first.program, p.after_last.program, kRuns, p.reopened.program,
        p.after_last.program / p.reopened.program, kTargetRatio, p.after_first.engine,
        p.after_last.engine, p.reopened.engine, p.after_last.engine / p.reopened.engine);
    const PssParts& a = p.after_last.program_parts;
    const PssParts& r = p.reopened.program_parts;
    std::printf(
        "Session memory, whole program, where its own process's PSS lies (MB after %d runs "
        "against reopened): private data %.1f / %.1f, its own code %.1f / %.1f, the HTTP and TLS "
        "libraries' code %.1f / %.1f, other libraries' code %.1f / %.1f\n",
        kRuns, a.private_data, r.private_data, a.own_code, r.own_code, a.http_code, r.http_code,
        a.other_code, r.other_code);
  }
  return 0;
}
