// Resolving a path through a long chain of existing folders: the cost must grow with the path's
// length only. Prints the ratio of the 2,500-folder time to the 500-folder time (linear: near 5).
// The kernel's folder lookups are bound by memory once the folders no longer fit the caches, so
// the short case takes its turns over five chains of 500: both cases touch 2,500 folders in all,
// and the ratio shows the resolver's own growth rather than the cache's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "tools/workspace_path.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kShort = 500;
constexpr int kLong = 2500;
constexpr int kShortChains = kLong / kShort;

// Two chains d/d/.../d/f.txt under a fresh folder, made through descriptors (the long one
// passes what one system call takes) and removed in pieces.
class Chains {
 public:
  static Chains& get() {
    static Chains c;
    return c;
  }
  const fs::path& root() const { return root_; }
  // The chains by name: "s0".."s4" of 500 folders, "l" of 2,500.
  static std::vector<std::pair<std::string, int>> all() {
    std::vector<std::pair<std::string, int>> out;
    for (int i = 0; i < kShortChains; ++i) out.emplace_back("s" + std::to_string(i), kShort);
    out.emplace_back("l", kLong);
    return out;
  }
  static std::string text(const std::string& chain, int depth) {
    std::string out = chain;
    for (int i = 0; i < depth; ++i) out += "/d";
    return out + "/f.txt";
  }
  ~Chains() {
    for (const auto& [chain, depth] : all()) remove_chain(root_ / chain, depth);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  Chains() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zz-path-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = fs::canonical(pattern);
    for (const auto& [chain, depth] : all()) make_chain(root_ / chain, depth);
  }

  static void make_chain(const fs::path& top, int depth) {
    fs::create_directory(top);
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && at >= 0; ++i) {
      ::mkdirat(at, "d", 0755);
      const int next = ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    if (at < 0) std::abort();
    const int f = ::openat(at, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(at);
    if (f < 0) std::abort();
    ::close(f);
  }

  // Moves the lower part of the chain up until every piece is short enough for remove_all.
  static void remove_chain(const fs::path& top, int depth) {
    constexpr int kPiece = 500;
    std::string piece_path;
    for (int i = 0; i < kPiece; ++i) piece_path += i == 0 ? "d" : "/d";
    fs::path piece = top;
    for (int left = depth, n = 0; left > kPiece; left -= kPiece, ++n) {
      const fs::path next = top.parent_path() / (top.filename().string() + "-" + std::to_string(n));
      ::rename((piece / piece_path).c_str(), next.c_str());
      std::error_code ec;
      fs::remove_all(piece, ec);
      piece = next;
    }
    std::error_code ec;
    fs::remove_all(piece, ec);
  }

  fs::path root_;
};

void BM_resolve(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const std::vector<fs::path> roots = {Chains::get().root()};
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (const auto& [chain, d] : Chains::all()) {
    if (d != depth) continue;
    texts.push_back(Chains::text(chain, d));
    expected.push_back((Chains::get().root() / texts.back()).native());
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    const zz::tools::ResolvedPath r = zz::tools::resolve_workspace_path(roots, texts[turn]);
    if (r.path.native() != expected[turn] || !r.inside) {
      state.SkipWithError("resolved to another path");
      break;
    }
    benchmark::DoNotOptimize(r);
    turn = (turn + 1) % texts.size();
  }
}
BENCHMARK(BM_resolve)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // glibc maps every allocation of 128 KiB or more afresh (and gives freed memory back above a
  // like bound), and the resolved path's component list for 2,500 folders is about that large:
  // each call would pay fresh page faults, a step in the allocator's cost rather than growth of
  // the resolver's. ZZ_BENCH_DEFAULT_MALLOC=1 keeps glibc's defaults.
  if (std::getenv("ZZ_BENCH_DEFAULT_MALLOC") == nullptr) {
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
  }
  benchmark::Initialize(&argc, argv);
  Chains::get();
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double short_time = reporter.times_["BM_resolve/" + std::to_string(kShort)];
  const double long_time = reporter.times_["BM_resolve/" + std::to_string(kLong)];
  if (short_time > 0 && long_time > 0) {
    std::printf(
        "resolve %d folders: %.0f us; %d folders: %.0f us; ratio %.2f (linear: near %.0f)\n",
        kShort, short_time, kLong, long_time, long_time / short_time,
        static_cast<double>(kLong) / kShort);
  }
  benchmark::Shutdown();
  return 0;
}
