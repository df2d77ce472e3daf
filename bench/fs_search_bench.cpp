// fs_search against grep -rnE and ripgrep on the same generated tree and pattern: 20,000 files
// of about 10 KB (about 200 MB) in 200 folders, with a rare token in one file of a hundred, so
// every tool reads the whole tree (fs_search stops at 500 matches; this pattern has 200).
// Two patterns: a literal and an alternation. Targets: at most 0.8 times rg's wall time, and
// never slower than grep -rnE. Prints the ratios at the end: medians of rounds in which the
// tools take turns. The
// tree lives in a fresh folder under $TMPDIR (or /tmp) and is removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "tools/fs_search.hpp"
#include "tools/tool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 10 * 1024;
// The two cases: a plain literal, and an alternation whose second branch needs a class.
constexpr const char* kLiteral = "zz_needle";
constexpr const char* kAlternation = "unheard_of_word|zz_needle_[0-9]+_mark";

class Tree {
 public:
  static Tree& get() {
    static Tree t;
    return t;
  }
  const fs::path& root() const { return root_; }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  Tree() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zz-search-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = fs::canonical(pattern);
    std::mt19937 rng(1);
    const char* words[] = {"let",    "value",  "return", "for",   "if",     "else",  "struct",
                           "config", "buffer", "index",  "count", "result", "error", "handle",
                           "parse",  "write",  "read",   "map",   "token",  "state"};
    std::uniform_int_distribution<int> word(0, 19);
    std::uniform_int_distribution<int> words_per_line(4, 12);
    int file_no = 0;
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = root_ / ("module_" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f, ++file_no) {
        std::string text;
        while (text.size() < kFileBytes) {
          const int n = words_per_line(rng);
          text += "    ";
          for (int i = 0; i < n; ++i) {
            text += words[word(rng)];
            text += (i + 1 < n) ? " " : ";\n";
          }
        }
        if (file_no % 100 == 7) {
          text += "    call(zz_needle_" + std::to_string(file_no) + "_mark);\n";
        }
        std::ofstream(dir / ("file_" + std::to_string(f) + ".rs"), std::ios::binary) << text;
      }
    }
  }
  fs::path root_;
};

int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const char* name) { return run_quietly({name, "--version"}) == 0; }

const char* pattern_of(const benchmark::State& state) {
  return state.range(0) == 0 ? kLiteral : kAlternation;
}

void BM_fs_search(benchmark::State& state) {
  const Tree& tree = Tree::get();
  const zz::tools::FsSearchTool tool;
  const auto ctx = zz::tools::ToolContext::create({tree.root()}, {});
  const json args = {{"path", tree.root().string()}, {"regex", pattern_of(state)}};
  const zz::platform::runtime::CancelToken stop;
  const auto approved = tool.preflight(args, ctx);
  if (!approved) {
    state.SkipWithError("preflight failed");
    return;
  }
  std::size_t lines = 0;
  for (auto _ : state) {
    const auto r = tool.execute(args, ctx, stop, *approved);
    const auto texts = zz::providers::text_parts(r.parts);
    lines = texts.empty() ? 0 : std::count(texts[0].begin(), texts[0].end(), '\n') + 1;
  }
  state.counters["matches"] = static_cast<double>(lines);
}

void BM_grep(benchmark::State& state) {
  const Tree& tree = Tree::get();
  for (auto _ : state) run_quietly({"grep", "-rnE", pattern_of(state), tree.root().string()});
}

void BM_ripgrep(benchmark::State& state) {
  if (!have_program("rg")) {
    state.SkipWithError("rg (package ripgrep) is not installed");
    return;
  }
  const Tree& tree = Tree::get();
  for (auto _ : state) {
    run_quietly({"rg", "-n", "--no-config", pattern_of(state), tree.root().string()});
  }
}

// Argument 0: the literal; 1: the alternation.
BENCHMARK(BM_fs_search)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_grep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ripgrep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Tree::get();
  run_quietly({"grep", "-rqE", kLiteral, Tree::get().root().string()});  // warm the page cache
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The ratios come from rounds that run the three tools one after another on the same pattern,
  // so a change in the machine's load meets all three alike; each figure is a median.
  constexpr int kRounds = 9;
  const bool have_rg = have_program("rg");
  const Tree& tree = Tree::get();
  const zz::tools::FsSearchTool tool;
  const auto ctx = zz::tools::ToolContext::create({tree.root()}, {});
  const zz::platform::runtime::CancelToken stop;
  auto ms_of = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const auto& [pattern, label] :
       {std::pair{kLiteral, "literal"}, std::pair{kAlternation, "alternation"}}) {
    const json args = {{"path", tree.root().string()}, {"regex", pattern}};
    const auto approved = tool.preflight(args, ctx);
    if (!approved) continue;
    std::vector<double> ours, rg, grep;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(ms_of([&] { tool.execute(args, ctx, stop, *approved); }));
      if (have_rg) {
        rg.push_back(ms_of([&] {
          run_quietly({"rg", "-n", "--no-config", pattern, tree.root().string()});
        }));
      }
      grep.push_back(ms_of([&] { run_quietly({"grep", "-rnE", pattern, tree.root().string()}); }));
    }
    const double o = median(ours);
    if (have_rg) {
      const double r = median(rg);
      std::printf("fs_search %s: %.1f ms; rg -n %.1f ms; / rg -n: %.2f (target: at most 0.80)\n",
                  label, o, r, o / r);
    }
    const double g = median(grep);
    std::printf("fs_search %s: grep -rnE %.1f ms; / grep -rnE: %.2f (target: at most 1.00)\n",
                label, g, o / g);
  }
  benchmark::Shutdown();
  return 0;
}
