// Start of the whole program to the first paint of its main window, and the memory of the program
// with its WebKit processes after start, each start on its own Xvfb and D-Bus session with a
// private runtime folder and home; measured in the same run against bare GTK + WebKitGTK windows
// of the same size (bare_webview): a one-line page at the engine's defaults, the same page with
// the switches the program sets on the engine, and the fair anchor, the program's own built page
// and its HUD page in the program's web-process layout with the same switches. Memory is the
// distinct physical pages of the program's process tree (its own process and the engine's
// processes below it), read from /proc/PID/pagemap, so a page shared by several processes counts
// once; unlike PSS this does not depend on what else maps the same libraries.
// Targets, against the bare window showing the program's page: memory at most 1.05 times its
// own, first paint no later. `make bench` runs three runs of three starts of each.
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
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/display_fd.hpp"
#include "bench/process_group.hpp"
#include "keystore/backend.hpp"
#include "platform/webhost/testing/process_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The web-process layout of the program's HUD page, which the fair anchor copies: the HUD view
// has a web process of its own, so its STOP answers while the main page is busy ("shared" would
// put it in the main view's). The figures note it when the two trees run different numbers of
// web processes.
constexpr std::string_view kHudProcess = "own";

fs::path self_folder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

std::string app_binary() {
  if (const char* p = std::getenv("ZZ_APP_BINARY")) return p;
  return (self_folder().parent_path() / "app" / "zov-zuvid").string();
}

std::string bare_binary() { return (self_folder() / "bare_webview").string(); }

// Cleanup never throws: a service of the session may still be removing its own files in the
// folder while this runs.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    // A second pass takes what the late writer left; whatever stays is left to the system.
    ec.clear();
    fs::remove_all(path, ec);
  }
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  const auto given = [&extra_env](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(extra_env.begin(), extra_env.end(),
                       [name](const std::string& e) { return e.starts_with(name); });
  };
  // Switches of the engine's own are left out, so both programs start with what they choose;
  // a variable given here replaces the inherited one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "WEBKIT_", 7) == 0 || std::strncmp(*e, "JSC_", 4) == 0) continue;
    if (given(*e)) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  return zz::bench::spawn_group(argv.data(), envp.data(), out_fd, 3);
}

void stop(pid_t pid) { zz::bench::stop_group(pid, std::chrono::milliseconds(2000)); }

struct Memory {
  long rss = 0;       // bytes; pages shared between the processes count once per process
  long pss = 0;       // bytes; shared pages split between the processes that map them
  long distinct = 0;  // bytes; every physical page mapped by any of the processes, once
  int web_processes = 0;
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

// Memory of `root` and every process below it, and how many of them are web processes.
Memory tree_memory(pid_t root) {
  namespace testing = zz::platform::webhost::testing;
  Memory total;
  std::unordered_set<std::uint64_t> frames;
  for (pid_t p : testing::process_tree(root)) {
    const fs::path dir = fs::path("/proc") / std::to_string(p);
    const long rss_kb = status_kb(dir / "status", "VmRSS:");
    total.rss += rss_kb * 1024;
    total.pss += status_kb(dir / "smaps_rollup", "Pss:") * 1024;
    add_frames(p, frames);
    const std::string name = testing::executable_name(p);
    if (name == testing::kWebProcessName) ++total.web_processes;
    if (std::getenv("ZZ_BENCH_VERBOSE")) {
      std::fprintf(stderr, "  %-24s rss %6ld kB\n", name.c_str(), rss_kb);
    }
  }
  total.distinct = static_cast<long>(frames.size()) * sysconf(_SC_PAGESIZE);
  return total;
}

// The measured program itself below the D-Bus session that runs it: its own process and its
// children are what it costs; the session's bus and the services it starts on request (a
// keyring, the accessibility bus) are the desktop's, shared with every other program.
pid_t program_below(pid_t session, const std::string& executable) {
  for (pid_t p : zz::platform::webhost::testing::process_tree(session)) {
    if (zz::platform::webhost::testing::executable_name(p) == executable) return p;
  }
  return session;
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

// One start of `command` on an X server and a D-Bus session of its own, in a fresh profile with a
// private runtime folder (0700, as a session's is) and the passphrase vault as its key store, so
// no keyring daemon is started on request and nothing of the user's session is touched.
Start measure_start(const std::vector<std::string>& command, const std::string& tmp) {
  Start out;
  remove_quietly(tmp);
  std::error_code ec;
  fs::create_directories(tmp + "/home", ec);
  fs::create_directories(tmp + "/runtime", ec);
  fs::permissions(tmp + "/runtime", fs::perms::owner_all, ec);
  if (ec) return out;
  auto [xvfb, gd, display] = start_xvfb();
  if (gd == nullptr) return out;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(gd));
  std::vector<std::string> env = {"DISPLAY=" + display,
                                  "HOME=" + tmp + "/home",
                                  "XDG_CACHE_HOME=" + tmp + "/cache",
                                  "XDG_DATA_HOME=" + tmp + "/data",
                                  "XDG_CONFIG_HOME=" + tmp + "/config",
                                  "XDG_RUNTIME_DIR=" + tmp + "/runtime",
                                  std::string(zz::keystore::kForceVaultVariable) + "=1",
                                  "NO_AT_BRIDGE=1"};
  auto start = Clock::now();
  std::vector<std::string> args = {"dbus-run-session", "--"};
  args.insert(args.end(), command.begin(), command.end());
  pid_t app = spawn(args, env);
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
    out.memory = tree_memory(program_below(app, fs::path(command.front()).filename().string()));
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

// What each iteration starts: the program, and the bare window twice, once at the engine's own
// defaults and once with the switches the program sets on the engine (the like-for-like anchor
// the targets hold against).
struct Subject {
  const char* name;
  std::vector<std::string> command;
};

struct Medians {
  double paint_s = 0, distinct_mb = 0, pss_mb = 0, web_processes = 0;
};

// Each iteration starts the four one after the other, so all see the same machine load, and
// rotates which goes first so none always meets another's leftovers. One unmeasured round before
// the first run warms the page cache. Each run (repetition) prints its own figures; the ratios
// compare the run's medians.
void BM_StartToFirstPaint(benchmark::State& state) {
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  const std::string tmp = tmp_root / fmt::format("zz-startup-{}", getpid());
  const Subject subjects[] = {
      {"program", {app_binary()}},
      {"bare window, engine defaults", {bare_binary()}},
      {"bare window, the program's engine switches", {bare_binary(), "--engine-switches"}},
      {"bare window showing the program's page",
       {bare_binary(), "--program-page", fmt::format("--hud-process={}", kHudProcess)}},
  };
  constexpr int kSubjects = 4;
  constexpr int kFairAnchor = 3;
  static bool warmed = false;
  if (!warmed) {
    for (const auto& s : subjects) (void)measure_start(s.command, tmp);
    warmed = true;
  }
  std::vector<double> paint[kSubjects], distinct[kSubjects], pss[kSubjects], web[kSubjects];
  const double load_before = load_average();
  // Kept across runs, so each run's starts begin with another subject.
  static int iteration = 0;
  static int run = 0;
  ++run;
  for (auto _ : state) {
    Start s[kSubjects];
    const int first = iteration++ % kSubjects;
    bool painted = true;
    for (int k = 0; k < kSubjects && painted; ++k) {
      const int i = (first + k) % kSubjects;
      s[i] = measure_start(subjects[i].command, tmp);
      if (!s[i].painted) {
        state.SkipWithError(fmt::format("{}: no paint within 30 s", subjects[i].name).c_str());
        painted = false;
      }
    }
    if (!painted) break;
    for (int i = 0; i < kSubjects; ++i) {
      paint[i].push_back(s[i].paint_s);
      distinct[i].push_back(static_cast<double>(s[i].memory.distinct) / kMiB);
      pss[i].push_back(static_cast<double>(s[i].memory.pss) / kMiB);
      web[i].push_back(s[i].memory.web_processes);
    }
    state.SetIterationTime(s[0].paint_s);
  }
  remove_quietly(tmp);
  if (paint[0].empty()) return;
  Medians m[kSubjects];
  for (int i = 0; i < kSubjects; ++i) {
    m[i] = {median(paint[i]), median(distinct[i]), median(pss[i]), median(web[i])};
  }
  const double load = (load_before + load_average()) / 2;
  state.counters["first_paint_s"] = m[0].paint_s;
  state.counters["memory_MB"] = m[0].distinct_mb;
  state.counters["pss_MB"] = m[0].pss_mb;
  state.counters["web_processes"] = m[0].web_processes;
  state.counters["load"] = load;
  std::printf(
      "start-up, run %d (median of %zu starts, load %.1f); memory = distinct pages of the process "
      "tree\n",
      run, paint[0].size(), load);
  for (int i = 0; i < kSubjects; ++i) {
    std::printf("  %-44s first paint %.3f s, memory %.1f MB, PSS %.1f MB, %.0f web process(es)\n",
                subjects[i].name, m[i].paint_s, m[i].distinct_mb, m[i].pss_mb, m[i].web_processes);
  }
  const char* keys[] = {"", "defaults", "switches", "program_page"};
  double paint_ratio[kSubjects] = {}, memory_ratio[kSubjects] = {};
  for (int i = 1; i < kSubjects; ++i) {
    paint_ratio[i] = m[0].paint_s / m[i].paint_s;
    memory_ratio[i] = m[i].distinct_mb > 0 ? m[0].distinct_mb / m[i].distinct_mb : 0;
    state.counters[fmt::format("paint_ratio_{}", keys[i])] = paint_ratio[i];
    state.counters[fmt::format("memory_ratio_{}", keys[i])] = memory_ratio[i];
    if (i == kFairAnchor) continue;
    std::printf("  program against the %-42s paint ratio %.3f, memory ratio %.3f\n",
                subjects[i].name, paint_ratio[i], memory_ratio[i]);
  }
  std::printf(
      "program against the bare window showing the program's page: paint ratio %.3f, memory "
      "ratio %.3f\n",
      paint_ratio[kFairAnchor], memory_ratio[kFairAnchor]);
  std::printf(
      "  (targets: paint ratio <= 1.0, memory ratio <= 1.05; HUD page in the anchor: %s "
      "web process)\n",
      std::string(kHudProcess).c_str());
  if (m[0].web_processes != m[kFairAnchor].web_processes) {
    std::printf(
        "  note: the program ran %.0f web process(es), the anchor %.0f: kHudProcess in "
        "bench/startup_bench.cpp should follow the program\n",
        m[0].web_processes, m[kFairAnchor].web_processes);
  }
  std::fflush(stdout);
}
// Three runs of three starts of each subject, each run's figures printed.
BENCHMARK(BM_StartToFirstPaint)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
