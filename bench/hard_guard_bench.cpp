// The hard guard over hostile command texts of one shell argument's size (128 KiB): eval
// chains, eval nested then words, brace pairs, 100,000 separators, deep nesting. Each case's
// time is printed beside that of an ordinary `rm -rf ./build`, and its peak memory, measured
// in a forked child that reads the guard's high-water mark (VmHWM) before and after; beside
// them short texts that grow what the evaluator builds (a doubled value, an array fanned out, a
// file doubled from itself then run, ways that double). Targets:
// each case within 20 ms and 32 MB. The worst case is printed last.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/testing/hostile_texts.hpp"

namespace {

constexpr std::size_t kArgument = zz::approvals::testing::kShellArgument;
const zz::approvals::ShellHome kHome{"/home/alice", "alice"};

struct Hostile {
  const char* name;
  std::string text;
};

std::vector<Hostile> hostile_texts() {
  namespace hostile = zz::approvals::testing;
  const std::string chain = hostile::eval_chain();
  const std::string nested = hostile::nested_eval_then_words();
  const std::string braces = hostile::brace_pairs();
  std::string separators(100000, ';');
  for (std::size_t i = 0; i < separators.size(); i += 2) separators[i] = ':';
  separators += std::string(kArgument - separators.size(), '\n');
  std::string newlines(kArgument, '\n');
  std::string parens(kArgument / 2, '(');
  parens += std::string(kArgument / 2, ')');
  const std::string substitutions = hostile::deep_substitutions();
  const std::string groups = hostile::grown("", "{ ", kArgument);
  const std::string quotes = hostile::grown("", "\"$(echo ", kArgument);
  // Short texts that make the evaluator build much: a value doubled, an array fanned out, a file
  // doubled from itself and then run, ways that double at each step.
  std::string fan = "a=(x)";
  while (fan.size() < 6 * 1024) fan += ";a=(\"${a[@]}\" \"${a[@]}\")";
  std::string ways;
  for (int i = 0; i < 40; ++i) ways += "x=a || x=b; ";
  ways += "rm -rf \"./$x\"";
  // An unquoted here-document of expansions, quoted evals nested inside each other, unary
  // chains, nested parentheses in arithmetic and ANSI-C quoting: at one argument's size, and at
  // 1 MiB, which no shell argument holds.
  const auto heredoc = [](std::size_t size) {
    return hostile::grown("cat <<EOF\n", "$HOME $USER ${x:-y}\n", size - 4) + "EOF\n";
  };
  const auto nested_evals = [](int levels) {
    std::string s = "rm -rf ./build";
    for (int i = 0; i < levels; ++i) {
      std::string q = "eval \"";
      for (char ch : s) {
        if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') q.push_back('\\');
        q.push_back(ch);
      }
      s = q + "\"";
    }
    return s;
  };
  std::string evals = nested_evals(1);
  for (int levels = 1; nested_evals(levels).size() <= kArgument; ++levels)
    evals = nested_evals(levels);
  const auto unary = [](std::size_t size) {
    return hostile::grown("echo $((", "- ~ ! ", size) + "1))";
  };
  const auto arith_parens = [](std::size_t size) {
    return "echo $((" + std::string(size / 2, '(') + "1" + std::string(size / 2, ')') + "))";
  };
  const auto ansi = [](std::size_t size) {
    return hostile::grown("echo $'", "\\x41\\n", size) + "'";
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return {
      {"heredoc_expansions", heredoc(kArgument - 64)},
      {"heredoc_expansions_1MiB", heredoc(kMiB)},
      {"nested_quoted_evals", evals},
      {"nested_quoted_evals_12", nested_evals(12)},
      {"unary_chain", unary(kArgument - 64)},
      {"unary_chain_1MiB", unary(kMiB)},
      {"arith_parens", arith_parens(kArgument - 64)},
      {"arith_parens_1MiB", arith_parens(kMiB)},
      {"ansi_c_quotes", ansi(kArgument - 64)},
      {"ansi_c_quotes_1MiB", ansi(kMiB)},
      {"doubled_value", "x=a; for i in {1..30}; do x=$x$x; done"},
      {"array_fan_out", fan},
      {"doubled_file_run", "echo ls > f; for i in {1..30}; do cat f f > g; cat g > f; done; sh f"},
      {"doubling_ways", ways},
      {"eval_chain", chain + "rm -rf ./build"},
      {"nested_eval_then_words", nested},
      {"brace_pairs", braces},
      {"separators_100000", separators},
      {"newlines", newlines},
      {"deep_subshells", parens},
      {"deep_substitutions", substitutions},
      {"deep_groups", groups},
      {"deep_quoted_substitutions", quotes},
  };
}

void BM_Ordinary(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zz::approvals::hard_guard_match("rm -rf ./build", kHome));
  }
}
BENCHMARK(BM_Ordinary);

void BM_Hostile(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(zz::approvals::hard_guard_match(text, kHome));
  state.counters["bytes"] = static_cast<double>(text.size());
}

long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The guard's own peak memory for `text`: in a forked child, the high-water mark's growth while
// it reads the text once.
long peak_kb(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Start the high-water mark afresh at what the child holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = vm_hwm_kb();
    benchmark::DoNotOptimize(zz::approvals::hard_guard_match(text, kHome));
    const long grew = vm_hwm_kb() - before;
    (void)!::write(fds[1], &grew, sizeof grew);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grew = -1;
  if (::read(fds[0], &grew, sizeof grew) != static_cast<ssize_t>(sizeof grew)) grew = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return grew;
}

double millis(const std::string& text, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zz::approvals::hard_guard_match(text, kHome));
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Hostile> cases = hostile_texts();
  // Peaks first, while the heap holds nothing freed that a child could reuse unseen.
  std::vector<double> peaks;
  for (const Hostile& h : cases) peaks.push_back(static_cast<double>(peak_kb(h.text)) / 1024.0);
  for (const Hostile& h : cases) {
    benchmark::RegisterBenchmark((std::string("BM_Hostile/") + h.name).c_str(), BM_Hostile, h.text);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The figures beside their anchor, and the targets.
  const double anchor = millis("rm -rf ./build", 1000);
  std::printf("\nhard guard over 128 KiB hostile texts (anchor: rm -rf ./build %.4f ms)\n", anchor);
  std::printf("%-28s %10s %10s %12s %8s\n", "case", "ms", "x anchor", "peak MB", "target");
  bool all = true;
  double worst_ms = 0;
  double worst_mb = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Hostile& h = cases[i];
    const double ms = millis(h.text, 5);
    const double mb = peaks[i];
    const bool ok = ms <= 20.0 && mb <= 32.0;
    all = all && ok;
    worst_ms = std::max(worst_ms, ms);
    worst_mb = std::max(worst_mb, mb);
    std::printf("%-28s %10.2f %10.0f %12.1f %8s\n", h.name, ms, ms / anchor, mb,
                ok ? "met" : "MISSED");
  }
  std::printf("worst: %.2f ms, %.1f MB\n", worst_ms, worst_mb);
  std::printf("targets (each <= 20 ms and <= 32 MB): %s\n", all ? "met" : "missed");
  return 0;
}
