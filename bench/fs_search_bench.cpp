// fs_search against grep -rnE and ripgrep on the same trees and patterns, so every tool reads
// the whole tree (fs_search stops at 500 matches; these patterns have fewer):
// - a uniform tree: 20,000 files of about 10 KB (about 200 MB) in 200 folders, with a rare
//   token in one file of a hundred; a literal and an alternation;
// - a real-shaped one, like a system's shared-data folder: about 65,000 files in about 5,000
//   folders one to ten levels deep, most folders small and a few large, files from a few bytes
//   to half a megabyte, some of them binary; a literal, an alternation, and two patterns that
//   match nothing (one with its only literal inside a group between classes and counts),
//   against `rg -uu` (which, like fs_search, reads hidden files too).
// Targets: at most 0.8 times rg's wall time on both, and never slower than grep -rnE on the
// uniform one. Prints the ratios at the end: medians of rounds in which the tools take turns.
// The trees live in fresh folders under $TMPDIR (or /tmp) and are removed afterwards.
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
// A pattern no line of the real-shaped tree matches.
constexpr const char* kNothing = "zz_[0-9]+_nowhere_[a-z]+";
// Another that matches nothing, whose only literal sits inside a group between classes and
// counted repeats.
constexpr const char* kInnerLiteral = "[A-Za-z]{2}[0-9]{1,3}(?:_zz_inner_)[a-z]{2,4}[0-9]{2}";

fs::path fresh_folder(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return fs::canonical(pattern);
}

// Lines of words, four to twelve to a line, until `bytes`; every so often a word with a
// character beyond ASCII, as documentation has.
std::string text_of_size(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"let",   "value",  "return", "for",    "if",
                                "else",  "struct", "config", "buffer", "index",
                                "count", "result", "error",  "handle", "parse",
                                "write", "read",   "map",    "token",  "caf\xC3\xA9"};
  std::uniform_int_distribution<int> word(0, 19);
  std::uniform_int_distribution<int> words_per_line(4, 12);
  std::string text;
  text.reserve(bytes + 128);
  while (text.size() < bytes) {
    const int n = words_per_line(rng);
    for (int i = 0; i < n; ++i) {
      text += words[word(rng)];
      text += (i + 1 < n) ? " " : "\n";
    }
  }
  return text;
}

// The real-shaped tree: folders made one at a time under a random earlier folder (so depths
// and fan-outs vary as in real trees), each with a number of files drawn from a skewed
// distribution; file sizes spread evenly over their logarithm from 64 bytes to 24 KB, with one
// file in two hundred from 100 KB to 600 KB and about one in seven binary (a zero byte in its
// first bytes, as compressed pages and images have). The literal sits in about one file in
// three hundred.
class RealTree {
 public:
  static constexpr int kFolders = 5000;
  static constexpr int kFiles = 65000;

  static RealTree& get() {
    static RealTree t;
    return t;
  }
  const fs::path& root() const { return root_; }
  ~RealTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  RealTree() {
    root_ = fresh_folder("zz-search-real");
    std::mt19937 rng(11);
    struct Folder {
      fs::path path;
      int depth;
    };
    std::vector<Folder> folders = {{root_, 0}};
    const char* stems[] = {"doc",    "share", "icons", "locale",  "man",      "lib",  "data",
                           "themes", "fonts", "help",  ".config", "examples", "info", "common"};
    std::uniform_int_distribution<int> stem(0, 13);
    while (static_cast<int>(folders.size()) < kFolders) {
      // A parent near the top more often than deep down, and never past ten levels.
      const Folder& parent =
          folders[std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(rng) *
                  std::uniform_int_distribution<std::size_t>(1, 3)(rng) / 3];
      if (parent.depth >= 10) continue;
      fs::path p =
          parent.path / (std::string(stems[stem(rng)]) + "_" + std::to_string(folders.size()));
      fs::create_directory(p);
      folders.push_back({std::move(p), parent.depth + 1});
    }
    // Files per folder: most folders a few, some dozens, a few hundreds.
    std::vector<double> weight(folders.size());
    std::lognormal_distribution<double> spread(0.0, 1.4);
    double total = 0;
    for (double& w : weight) total += (w = spread(rng));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> log_size(std::log(64.0), std::log(24.0 * 1024));
    int file_no = 0;
    const char* exts[] = {".txt", ".html", ".xml", ".mo", ".gz", ".png", ".conf", ".desktop"};
    for (std::size_t d = 0; d < folders.size(); ++d) {
      const int n = static_cast<int>(std::lround(weight[d] / total * kFiles));
      for (int f = 0; f < n; ++f, ++file_no) {
        const double roll = unit(rng);
        std::size_t size = static_cast<std::size_t>(std::exp(log_size(rng)));
        if (roll < 0.005) size = 100 * 1024 + static_cast<std::size_t>(unit(rng) * 500 * 1024);
        std::string body = text_of_size(rng, size);
        if (unit(rng) < 0.15) {
          body[std::min<std::size_t>(body.size() / 4, 1000)] = '\0';  // binary
        } else if (file_no % 300 == 17) {
          body += "see zz_needle_" + std::to_string(file_no) + "_mark here\n";
        }
        std::ofstream(folders[d].path / ("file_" + std::to_string(f) + exts[file_no % 8]),
                      std::ios::binary)
            << body;
      }
    }
  }
  fs::path root_;
};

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
    root_ = fresh_folder("zz-search-bench");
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
  const char* patterns[] = {kLiteral, kAlternation, kNothing, kInnerLiteral};
  return patterns[state.range(0)];
}

void search_with_tool(benchmark::State& state, const fs::path& root) {
  const zz::tools::FsSearchTool tool;
  const auto ctx = zz::tools::ToolContext::create({root}, {});
  const json args = {{"path", root.string()}, {"regex", pattern_of(state)}};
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

void BM_fs_search(benchmark::State& state) { search_with_tool(state, Tree::get().root()); }
void BM_fs_search_real(benchmark::State& state) { search_with_tool(state, RealTree::get().root()); }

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

void BM_ripgrep_real(benchmark::State& state) {
  if (!have_program("rg")) {
    state.SkipWithError("rg (package ripgrep) is not installed");
    return;
  }
  const RealTree& tree = RealTree::get();
  for (auto _ : state) {
    run_quietly({"rg", "-uu", "-n", "--no-config", pattern_of(state), tree.root().string()});
  }
}

// Argument 0: the literal; 1: the alternation; 2: the pattern that matches nothing; 3: the one
// whose only literal sits inside it.
BENCHMARK(BM_fs_search)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_grep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ripgrep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_fs_search_real)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ripgrep_real)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both trees are made and read once before timing, so the page cache holds them.
  Tree::get();
  RealTree::get();
  run_quietly({"grep", "-rqE", kLiteral, Tree::get().root().string()});
  run_quietly({"grep", "-rqE", kLiteral, RealTree::get().root().string()});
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
  const RealTree& real = RealTree::get();
  const auto real_ctx = zz::tools::ToolContext::create({real.root()}, {});
  for (const auto& [pattern, label] :
       {std::pair{kLiteral, "literal"}, std::pair{kAlternation, "alternation"},
        std::pair{kNothing, "no-match regex"}, std::pair{kInnerLiteral, "inner-literal regex"}}) {
    if (!have_rg) break;
    const json args = {{"path", real.root().string()}, {"regex", pattern}};
    const auto approved = tool.preflight(args, real_ctx);
    if (!approved) continue;
    std::vector<double> ours, rg;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(ms_of([&] { tool.execute(args, real_ctx, stop, *approved); }));
      rg.push_back(ms_of([&] {
        run_quietly({"rg", "-uu", "-n", "--no-config", pattern, real.root().string()});
      }));
    }
    const double o = median(ours);
    const double r = median(rg);
    std::printf(
        "fs_search real-shaped %s: %.1f ms; rg -uu -n %.1f ms; / rg -uu -n: %.2f (target: at "
        "most 0.80)\n",
        label, o, r, o / r);
  }
  benchmark::Shutdown();
  return 0;
}
