// Start of the whole program to the first paint of its main window, and the resident memory of
// the program with its WebKit processes after start, each on its own Xvfb and D-Bus session.
// Targets: first paint under 1.5 s, resident memory under 200 MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string app_binary() {
  if (const char* p = std::getenv("ZZ_APP_BINARY")) return p;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "zov-zuvid")
      .string();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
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
  long rss = 0;  // bytes; pages shared between the processes count once per process
  long pss = 0;  // bytes; shared pages split between the processes that map them
};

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
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    total.rss += rss[p] * 1024;
    total.pss += status_kb(fs::path("/proc") / std::to_string(p) / "smaps_rollup", "Pss:") * 1024;
    if (std::getenv("ZZ_BENCH_VERBOSE")) {
      std::ifstream comm(fs::path("/proc") / std::to_string(p) / "comm");
      std::string name;
      std::getline(comm, name);
      std::fprintf(stderr, "  %-24s rss %6ld kB\n", name.c_str(), rss[p]);
    }
    for (pid_t c : children[p]) todo.push_back(c);
  }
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

// An X server of our own. Display numbers are free when Xvfb picks them but another test may
// take the same one at that moment, so a server we cannot connect to is replaced.
Xvfb start_xvfb() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid =
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, {},
              pipefd[1]);
    close(pipefd[1]);
    char buf[16] = {};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    if (pid > 0 && n > 0) {
      buf[std::strcspn(buf, "\n")] = '\0';
      std::string name = fmt::format(":{}", buf);
      for (int i = 0; i < 50; ++i) {
        if (GdkDisplay* d = gdk_display_open(name.c_str())) return {pid, d, name};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    stop(pid);
  }
  return {};
}

void BM_StartToFirstPaint(benchmark::State& state) {
  std::string tmp = fs::temp_directory_path() / fmt::format("zz-startup-{}", getpid());
  double rss_mb = 0, pss_mb = 0, paint_s = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::remove_all(tmp);
    fs::create_directories(tmp + "/home");
    auto [xvfb, gd, display] = start_xvfb();
    if (gd == nullptr) {
      state.SkipWithError("Xvfb did not start");
      break;
    }
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(gd));
    std::vector<std::string> env = {"DISPLAY=" + display,
                                    "HOME=" + tmp + "/home",
                                    "XDG_CACHE_HOME=" + tmp + "/cache",
                                    "XDG_DATA_HOME=" + tmp + "/data",
                                    "XDG_CONFIG_HOME=" + tmp + "/config",
                                    "NO_AT_BRIDGE=1"};
    auto start = Clock::now();
    pid_t app = spawn({"dbus-run-session", "--", app_binary()}, env);
    bool painted = false;
    auto deadline = start + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (top_bar_painted(root)) {
        painted = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (painted) {
      // Let start-up settle before reading memory.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Memory m = tree_memory(app);
      rss_mb += static_cast<double>(m.rss) / (1024.0 * 1024.0);
      pss_mb += static_cast<double>(m.pss) / (1024.0 * 1024.0);
      paint_s += elapsed;
      ++runs;
    }
    stop(app);
    gdk_display_close(gd);
    stop(xvfb);
    if (!painted) {
      state.SkipWithError("the main window did not paint within 30 s");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  fs::remove_all(tmp);
  if (runs > 0) {
    state.counters["first_paint_s"] = paint_s / runs;
    state.counters["rss_MB"] = rss_mb / runs;
    state.counters["pss_MB"] = pss_mb / runs;
  }
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
