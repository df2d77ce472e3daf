// Start of the whole program to the first paint of its main window, and the memory of the program
// with its WebKit processes after start, each start on its own Xvfb and D-Bus session; measured
// in the same run against a bare GTK + WebKitGTK window of the same size showing a one-line page
// (bare_webview). Memory is the distinct physical pages of the process tree, read from
// /proc/PID/pagemap, so a page shared by several processes counts once; unlike PSS this does not
// depend on what else maps the same libraries.
// Targets: memory at most 1.05 times the bare window's, first paint no later than it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/display_fd.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string app_binary() {
  if (const char* p = std::getenv("ZZ_APP_BINARY")) return p;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "zov-zuvid")
      .string();
}

std::string bare_binary() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "bare_webview").string();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  // Switches of the engine's own are left out, so both programs start with what they choose.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "WEBKIT_", 7) == 0 || std::strncmp(*e, "JSC_", 4) == 0) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Memory {
  long rss = 0;       // bytes; pages shared between the processes count once per process
  long pss = 0;       // bytes; shared pages split between the processes that map them
  long distinct = 0;  // bytes; every physical page mapped by any of the processes, once
};

// Adds the physical frames that `pid` maps to `frames`. Frame numbers are visible to root only;
// without them nothing is added.
void add_frames(pid_t pid, std::unordered_set<std::uint64_t>& frames) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::ifstream maps(dir / "maps");
  const int fd = open((dir / "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  std::string line;
  std::vector<std::uint64_t> entries;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2 || end <= start) continue;
    const std::size_t pages = (end - start) / static_cast<unsigned long>(page);
    entries.resize(pages);
    const off_t at = static_cast<off_t>(start / static_cast<unsigned long>(page) * 8);
    const ssize_t n = pread(fd, entries.data(), pages * 8, at);
    if (n <= 0) continue;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / 8; ++i) {
      const std::uint64_t e = entries[i];
      constexpr std::uint64_t kPresent = 1ull << 63;
      constexpr std::uint64_t kFrameMask = (1ull << 55) - 1;
      if ((e & kPresent) != 0 && (e & kFrameMask) != 0) frames.insert(e & kFrameMask);
    }
  }
  close(fd);
}

long status_kb(const fs::path& file, const char* key) {
  std::ifstream in(file);
  std::string line;
  std::size_t len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
  }
  return 0;
}

// Memory of `root` and every process below it.
Memory tree_memory(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, long> rss;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    pid_t ppid = 0;
    long kb = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) kb = std::atol(line.c_str() + 6);
    }
    children[ppid].push_back(pid);
    rss[pid] = kb;
  }
  Memory total;
  std::unordered_set<std::uint64_t> frames;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    total.rss += rss[p] * 1024;
    total.pss += status_kb(fs::path("/proc") / std::to_string(p) / "smaps_rollup", "Pss:") * 1024;
    add_frames(p, frames);
    if (std::getenv("ZZ_BENCH_VERBOSE")) {
      std::ifstream comm(fs::path("/proc") / std::to_string(p) / "comm");
      std::string name;
      std::getline(comm, name);
      std::fprintf(stderr, "  %-24s rss %6ld kB\n", name.c_str(), rss[p]);
    }
    for (pid_t c : children[p]) todo.push_back(c);
  }
  total.distinct = static_cast<long>(frames.size()) * sysconf(_SC_PAGESIZE);
  return total;
}

// The top bar of the page is white; before the page paints, the window shows GTK's grey.
bool top_bar_painted(GdkWindow* root) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 600, 8, 1, 1);
  if (pb == nullptr) return false;
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
  g_object_unref(pb);
  return white;
}

struct Xvfb {
  pid_t pid = -1;
  GdkDisplay* display = nullptr;
  std::string name;
};

// An X server of our own; one we cannot connect to (it failed on its own) is replaced.
Xvfb start_xvfb() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid =
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, {},
              pipefd[1]);
    close(pipefd[1]);
    const std::string number = zz::bench::read_display_number(pipefd[0]);
    close(pipefd[0]);
    if (pid > 0 && !number.empty()) {
      std::string name = ":" + number;
      for (int i = 0; i < 50; ++i) {
        if (GdkDisplay* d = gdk_display_open(name.c_str())) return {pid, d, name};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    stop(pid);
  }
  return {};
}

struct Start {
  bool painted = false;
  double paint_s = 0;
  Memory memory;
};

// One start of `binary` on an X server and a D-Bus session of its own, in a fresh profile.
Start measure_start(const std::string& binary, const std::string& tmp) {
  Start out;
  fs::remove_all(tmp);
  fs::create_directories(tmp + "/home");
  auto [xvfb, gd, display] = start_xvfb();
  if (gd == nullptr) return out;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(gd));
  std::vector<std::string> env = {"DISPLAY=" + display,
                                  "HOME=" + tmp + "/home",
                                  "XDG_CACHE_HOME=" + tmp + "/cache",
                                  "XDG_DATA_HOME=" + tmp + "/data",
                                  "XDG_CONFIG_HOME=" + tmp + "/config",
                                  "NO_AT_BRIDGE=1"};
  auto start = Clock::now();
  pid_t app = spawn({"dbus-run-session", "--", binary}, env);
  auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (top_bar_painted(root)) {
      out.painted = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.paint_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (out.painted) {
    // Let start-up settle before reading memory.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out.memory = tree_memory(app);
  }
  stop(app);
  gdk_display_close(gd);
  stop(xvfb);
  return out;
}

constexpr double kMiB = 1024.0 * 1024.0;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Each iteration starts the program and the bare window one after the other, so both see the
// same machine load, and swaps which goes first so neither always meets the other's leftovers.
// One unmeasured pair first warms the page cache. The ratios compare the medians.
void BM_StartToFirstPaint(benchmark::State& state) {
  std::string tmp = fs::temp_directory_path() / fmt::format("zz-startup-{}", getpid());
  const std::string binaries[2] = {app_binary(), bare_binary()};
  for (const auto& b : binaries) (void)measure_start(b, tmp);
  std::vector<double> paint[2], distinct[2], pss[2];
  const double load_before = load_average();
  int iteration = 0;
  for (auto _ : state) {
    Start s[2];
    const int first = iteration++ % 2;
    s[first] = measure_start(binaries[first], tmp);
    s[1 - first] = measure_start(binaries[1 - first], tmp);
    if (!s[0].painted || !s[1].painted) {
      state.SkipWithError(s[0].painted ? "the bare window did not paint within 30 s"
                                       : "the main window did not paint within 30 s");
      break;
    }
    for (int i = 0; i < 2; ++i) {
      paint[i].push_back(s[i].paint_s);
      distinct[i].push_back(static_cast<double>(s[i].memory.distinct) / kMiB);
      pss[i].push_back(static_cast<double>(s[i].memory.pss) / kMiB);
    }
    state.SetIterationTime(s[0].paint_s);
  }
  fs::remove_all(tmp);
  if (paint[0].empty()) return;
  const double p0 = median(paint[0]), p1 = median(paint[1]);
  const double m0 = median(distinct[0]), m1 = median(distinct[1]);
  const double load = (load_before + load_average()) / 2;
  state.counters["first_paint_s"] = p0;
  state.counters["bare_first_paint_s"] = p1;
  state.counters["paint_ratio"] = p0 / p1;
  state.counters["memory_MB"] = m0;
  state.counters["bare_memory_MB"] = m1;
  state.counters["memory_ratio"] = m1 > 0 ? m0 / m1 : 0;
  state.counters["pss_MB"] = median(pss[0]);
  state.counters["bare_pss_MB"] = median(pss[1]);
  state.counters["load"] = load;
  std::printf(
      "start-up (median of %zu, load %.1f): first paint %.3f s, bare window %.3f s, ratio %.3f "
      "(target <= 1); memory %.1f MB, bare window %.1f MB, ratio %.3f (target <= 1.05)\n",
      paint[0].size(), load, p0, p1, p0 / p1, m0, m1, m1 > 0 ? m0 / m1 : 0.0);
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
