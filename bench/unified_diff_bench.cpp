// build_unified_diff against `diff -u` on the same pair of files: 10,000 and 200,000 lines, with
// one line changed in the middle or 1 % of the lines changed, spread evenly. Ours reads both files
// as the file tools do, then diffs them; `diff -u` runs as a process writing to /dev/null. Target:
// at most 1.2 times the wall time of `diff -u` in every case. Before timing, each case's diff is
// applied with `patch` to check that it turns the old file into the new one. Prints the ratios at
// the end: medians of rounds in which the two take turns. The files live in a fresh folder under
// $TMPDIR (or /tmp) and are removed afterwards.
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
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "tools/fs_common.hpp"
#include "tools/unified_diff.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  int lines;
  int changed_every;  // 0: one line in the middle
};

constexpr Case kCases[] = {
    {"10k lines, 1 line changed", 10'000, 0},
    {"10k lines, 1% changed", 10'000, 100},
    {"200k lines, 1 line changed", 200'000, 0},
    {"200k lines, 1% changed", 200'000, 100},
};

// Read as the file tools read a file they are about to change: one buffer sized from the file's
// status, then the UTF-8 check.
std::string read_file(const fs::path& p) {
  const int dir = open(p.parent_path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  zz::tools::CurrentText text =
      zz::tools::read_current_text(dir, p.filename().string(), std::size_t{1} << 30, {});
  close(dir);
  return std::move(text.bytes);
}

// Runs `args` with its output to /dev/null; its exit code, or -1.
int run_quietly(std::vector<const char*> args, const char* out = "/dev/null") {
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, const_cast<char**>(args.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Files {
 public:
  static const Files& get() {
    static const Files files;
    return files;
  }
  fs::path old_of(std::size_t i) const { return dir_ / ("old" + std::to_string(i) + ".txt"); }
  fs::path new_of(std::size_t i) const { return dir_ / ("new" + std::to_string(i) + ".txt"); }
  Files(const Files&) = delete;
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Files() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zz-diff-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      std::ofstream a(old_of(i), std::ios::binary);
      std::ofstream b(new_of(i), std::ios::binary);
      for (int l = 0; l < c.lines; ++l) {
        const std::string line = "    value_" + std::to_string(l) + " = compute(" +
                                 std::to_string(l % 97) + ", \"a line of the file\");\n";
        a << line;
        const bool changed = c.changed_every == 0 ? l == c.lines / 2 : l % c.changed_every == 50;
        b << (changed ? "    changed_" + std::to_string(l) + " = 0;\n" : line);
      }
    }
  }
  fs::path dir_;
};

std::string ours(std::size_t i) {
  const Files& f = Files::get();
  return zz::tools::build_unified_diff(f.new_of(i).string(), read_file(f.old_of(i)),
                                       read_file(f.new_of(i)));
}

void reference(std::size_t i) {
  const Files& f = Files::get();
  run_quietly({"diff", "-u", f.old_of(i).c_str(), f.new_of(i).c_str()});
}

void BM_build_unified_diff(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kCases[i].name);
  for (auto _ : state) benchmark::DoNotOptimize(ours(i));
}

void BM_diff_u(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kCases[i].name);
  for (auto _ : state) reference(i);
}

BENCHMARK(BM_build_unified_diff)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_diff_u)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether our diff of case i, applied with patch, turns the old file into the new one.
bool patch_applies(std::size_t i) {
  const Files& f = Files::get();
  const fs::path diff = f.old_of(i).string() + ".diff";
  const fs::path out = f.old_of(i).string() + ".patched";
  std::ofstream(diff, std::ios::binary) << ours(i);
  const int rc = run_quietly({"patch", "--binary", "--silent", "--force", "-o", out.c_str(),
                              f.old_of(i).c_str(), "-i", diff.c_str()});
  const bool same = rc == 0 && read_file(out) == read_file(f.new_of(i));
  fs::remove(diff);
  fs::remove(out);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    if (!patch_applies(i)) {
      std::fprintf(stderr, "%s: the diff does not apply with patch\n", kCases[i].name);
      return 1;
    }
  }
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  constexpr int kRounds = 9;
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
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    std::vector<double> a, b;
    for (int round = 0; round < kRounds; ++round) {
      a.push_back(ms_of([&] { benchmark::DoNotOptimize(ours(i)); }));
      b.push_back(ms_of([&] { reference(i); }));
    }
    std::printf(
        "%s: build_unified_diff %.2f ms; diff -u %.2f ms; ratio %.2f (target: at most 1.20)\n",
        kCases[i].name, median(a), median(b), median(a) / median(b));
  }
  benchmark::Shutdown();
  return 0;
}
