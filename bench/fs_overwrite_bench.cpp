// fs_write overwrite (preflight and execute, as a run makes them) of 9 bytes over a sparse file of
// 4 GiB, against `cat` of the same file to /dev/null: the overwrite reads none of the old file,
// so it should cost a tiny fraction of one plain read. And the same overwrite in a folder of 2
// entries and of 200,000: its cost does not grow with the folder. Prints the ratios at the end.
// Everything lives in a fresh folder under $TMPDIR (or /tmp) and is removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "tools/fs_write.hpp"
#include "tools/tool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kSparseSize = 4ULL << 30;
constexpr int kCrowd = 200000;

fs::path root() {
  static const fs::path r = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/zz-overwrite-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return r;
}

void make_sparse(const fs::path& p, std::uint64_t size) {
  fs::remove(p);
  std::ofstream(p.string()).close();
  fs::resize_file(p, size);
}

// One overwrite of `name` in `dir` through preflight and execute.
void overwrite(benchmark::State& state, const fs::path& dir, const std::string& name) {
  const zz::tools::FsWriteTool tool;
  const zz::tools::ToolContext ctx = zz::tools::ToolContext::create({dir}, {});
  const zz::platform::runtime::CancelToken stop;
  const json args = {{"path", name}, {"content", "new text\n"}, {"mode", "overwrite"}};
  auto p = tool.preflight(args, ctx);
  if (!p) {
    state.SkipWithError(p.error().c_str());
    return;
  }
  if (tool.execute(args, ctx, stop, *p).is_error) state.SkipWithError("the overwrite failed");
}

void BM_OverwriteSparse4GiB(benchmark::State& state) {
  const fs::path dir = root() / "sparse";
  fs::create_directories(dir);
  for (auto _ : state) {
    state.PauseTiming();
    make_sparse(dir / "big.bin", kSparseSize);
    state.ResumeTiming();
    overwrite(state, dir, "big.bin");
  }
}
BENCHMARK(BM_OverwriteSparse4GiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CatSparse4GiB(benchmark::State& state) {
  const fs::path dir = root() / "sparse";
  fs::create_directories(dir);
  make_sparse(dir / "big.bin", kSparseSize);
  const std::string file = (dir / "big.bin").string();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"cat", file.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run cat");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_CatSparse4GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// An overwrite of a small file in a folder of `state.range(0)` entries.
void BM_OverwriteInFolderOf(benchmark::State& state) {
  const auto entries = static_cast<int>(state.range(0));
  const fs::path dir = root() / ("crowd" + std::to_string(entries));
  fs::create_directories(dir);
  for (int i = 1; i < entries; ++i) {
    const std::string name = (dir / ("e" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  std::ofstream((dir / "f.txt").string()) << "old text\n";
  for (auto _ : state) overwrite(state, dir, "f.txt");
}
BENCHMARK(BM_OverwriteInFolderOf)
    ->Arg(2)
    ->Arg(kCrowd)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double write = reporter.time_of("BM_OverwriteSparse4GiB");
  const double cat = reporter.time_of("BM_CatSparse4GiB");
  const double small = reporter.time_of("BM_OverwriteInFolderOf/2/");
  const double crowd = reporter.time_of("BM_OverwriteInFolderOf/200000/");
  if (write > 0 && cat > 0) {
    std::printf("overwrite of a 4 GiB sparse file: %.1f ms, cat of it: %.1f ms (ratio %.4f)\n",
                write, cat, write / cat);
  }
  if (small > 0 && crowd > 0) {
    std::printf("overwrite in a folder of 2: %.2f ms, of 200,000: %.2f ms (ratio %.2f)\n", small,
                crowd, crowd / small);
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  benchmark::Shutdown();
  return 0;
}
