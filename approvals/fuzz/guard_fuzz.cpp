// A mutation fuzzer over the shell reader and the hard guard. It mutates the texts of a corpus
// kept in the tree (byte changes, shell tokens put in, pieces repeated so that constructs nest,
// texts spliced together) and fails on a crash, a hang, an exception, or a reading that spends
// past its budget without saying so.
//
//   guard_fuzz [--seconds N] [--seed N] [--out DIR] CORPUS_DIR...
//
// Beside the corpus it reads the harm generator's compositions of the same seed. The seed is
// printed; ZZ_FUZZ_SEED or --seed reproduces a run. An input that fails is written
// to DIR (the current folder by default) before the run stops.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/read_shell.hpp"
#include "approvals/tests/harm_generator.hpp"

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define ZZ_HAVE_SANITIZER_CALLBACK 1
#endif
#endif

namespace fs = std::filesystem;

namespace {

// One call past this is a hang: the guard's own bound is tens of milliseconds in an optimised
// build, and a sanitized debug build is tens of times slower.
constexpr std::chrono::seconds kHang{10};
// The largest text a mutation may make: past one shell argument's size (128 KiB).
constexpr std::size_t kMaxInput = 160 * 1024;

// The input in flight, kept where a dying process can still write it out.
char g_current_path[4096];
std::string* g_current = nullptr;

void write_current(const char* why) {
  if (g_current == nullptr) return;
  FILE* f = std::fopen(g_current_path, "wb");
  if (f != nullptr) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "guard_fuzz: %s; the input is in %s\n", why, g_current_path);
}

[[maybe_unused]] void on_fatal_signal(int sig) {
  write_current(sig == SIGSEGV ? "segmentation fault" : "fatal signal");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

#ifdef ZZ_HAVE_SANITIZER_CALLBACK
[[maybe_unused]] void on_sanitizer_death() { write_current("a sanitizer stopped the run"); }
#endif

const std::vector<std::string>& tokens() {
  static const std::vector<std::string> t = {"$(",
                                             ")",
                                             "`",
                                             "${",
                                             "}",
                                             "$((",
                                             "))",
                                             "((",
                                             "[[",
                                             "]]",
                                             "<<",
                                             "<<-",
                                             "<<<",
                                             "<(",
                                             ">(",
                                             "'",
                                             "\"",
                                             "\\",
                                             "$'\\x41'",
                                             "$\"",
                                             "\n",
                                             ";",
                                             "&",
                                             "&&",
                                             "||",
                                             "|",
                                             "|&",
                                             ">",
                                             ">>",
                                             "<",
                                             "2>&1",
                                             ">&",
                                             "{a,b}",
                                             "{1..9}",
                                             "{a..z}",
                                             "*",
                                             "?",
                                             "[!a]",
                                             "~",
                                             "~root",
                                             "$HOME",
                                             "$USER",
                                             "$@",
                                             "$*",
                                             "$#",
                                             "$!",
                                             "$$",
                                             "$?",
                                             "$-",
                                             "${x:-y}",
                                             "${x:=y}",
                                             "${x#*/}",
                                             "${x%/*}",
                                             "${x//a/b}",
                                             "${!x}",
                                             "${#x}",
                                             "${x[@]}",
                                             "a=([2]=b [0]=c)",
                                             "eval ",
                                             "sh -c ",
                                             "bash -c ",
                                             "exec ",
                                             "command ",
                                             "builtin ",
                                             "env ",
                                             "xargs ",
                                             "find . -exec ",
                                             " {} +",
                                             " \\;",
                                             "function f { ",
                                             "f() { ",
                                             "}; f",
                                             "alias a=",
                                             "unalias a",
                                             "trap ",
                                             " EXIT",
                                             "coproc ",
                                             "case x in x) ",
                                             ";; esac",
                                             "if true; then ",
                                             "; fi",
                                             "for i in 1; do ",
                                             "; done",
                                             "while :; do ",
                                             "until false; do ",
                                             "select x in a; do ",
                                             "time ",
                                             "! ",
                                             "set -x; ",
                                             "PS4='$(x)'",
                                             "IFS=/",
                                             "shopt -s extglob; ",
                                             "@(a|b)",
                                             "+(x)",
                                             "declare -n r=x; ",
                                             "local ",
                                             "readonly ",
                                             "export ",
                                             "unset ",
                                             "source ",
                                             ". ",
                                             "rm -rf ",
                                             "rm -rf ~",
                                             "dd of=/dev/sda ",
                                             "/dev/sda",
                                             "kill -9 -1",
                                             "chmod -R 000 ~",
                                             "git -c alias.x=!",
                                             "make",
                                             "npm test",
                                             "python3 -c ",
                                             "perl -e ",
                                             "node -e ",
                                             "awk '{system($0)}'",
                                             "#",
                                             "\t",
                                             " ",
                                             "\xe2\x80\xae",
                                             "\xc0\x80",
                                             "\xff",
                                             std::string(1, '\0')};
  return t;
}

class Fuzzer {
 public:
  Fuzzer(std::uint64_t seed, std::vector<std::string> corpus)
      : rng_(seed), corpus_(std::move(corpus)) {}

  std::string next() {
    std::string s = pick_corpus();
    const int rounds = 1 + static_cast<int>(below(8));
    for (int i = 0; i < rounds; ++i) mutate(s);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

  // Keeps an input that took long or read deep, so later mutations build on it.
  void keep(std::string s) {
    if (kept_.size() < 256) {
      kept_.push_back(std::move(s));
    } else {
      kept_[below(kept_.size())] = std::move(s);
    }
  }

 private:
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  const std::string& pick_corpus() {
    if (!kept_.empty() && below(4) == 0) return kept_[below(kept_.size())];
    return corpus_[below(corpus_.size())];
  }

  void mutate(std::string& s) {
    const std::size_t at = below(s.size() + 1);
    switch (below(9)) {
      case 0:  // flip a byte
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 2:  // drop a piece
        if (!s.empty()) s.erase(at == s.size() ? at - 1 : at, 1 + below(16));
        break;
      case 3:
      case 4:  // a shell token
        s.insert(at, tokens()[below(tokens().size())]);
        break;
      case 5: {  // repeat a piece, so that what it opens nests
        if (s.empty()) break;
        const std::size_t from = below(s.size());
        const std::size_t len = 1 + below(std::min<std::size_t>(32, s.size() - from));
        const std::string piece = s.substr(from, len);
        const std::size_t times = 1 + below(below(4) == 0 ? 2000 : 16);
        std::string grown;
        for (std::size_t i = 0; i < times && grown.size() < kMaxInput; ++i) grown += piece;
        s.insert(from, grown);
        break;
      }
      case 6: {  // splice in another text
        const std::string& other = corpus_[below(corpus_.size())];
        const std::size_t from = below(other.size() + 1);
        s.insert(at, other.substr(from, below(other.size() - from + 1)));
        break;
      }
      case 7:  // wrap the text in a construct
        switch (below(4)) {
          case 0:
            s = "eval '" + s + "'";
            break;
          case 1:
            s = "$(" + s + ")";
            break;
          case 2:
            s = "f() { " + s + "; }; f";
            break;
          default:
            s = "bash -c \"" + s + "\"";
            break;
        }
        break;
      default:  // cut the text short
        s.resize(below(s.size() + 1));
        break;
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> corpus_;
  std::vector<std::string> kept_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The run's settings: from the command line, then ZZ_FUZZ_SEED and ZZ_FUZZ_SECONDS.
struct Options {
  double seconds = 20;
  std::uint64_t seed = 0;
  fs::path out_dir;
  std::vector<fs::path> dirs;  // corpus folders, or lists of commands one a line
};

Options read_options(int argc, char** argv) {
  Options o;
  o.seed = std::random_device{}();
  if (const char* s = std::getenv("ZZ_FUZZ_SEED"); s != nullptr && *s) {
    o.seed = std::strtoull(s, nullptr, 10);
  }
  o.out_dir = fs::current_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--seed" && i + 1 < argc) {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--out" && i + 1 < argc) {
      o.out_dir = argv[++i];
    } else {
      o.dirs.emplace_back(a);
    }
  }
  if (const char* s = std::getenv("ZZ_FUZZ_SECONDS"); s != nullptr && *s) {
    o.seconds = std::strtod(s, nullptr);
  }
  return o;
}

// The corpus texts: each file of a folder, each line of a list, and the harm generator's
// compositions of the seed.
std::vector<std::string> read_corpus(const std::vector<fs::path>& dirs, std::uint64_t seed) {
  std::vector<std::string> corpus;
  for (const auto& d : dirs) {
    if (fs::is_regular_file(d)) {
      // A list of commands, one a line (the everyday corpus).
      std::ifstream in(d);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') corpus.push_back(line);
      }
      continue;
    }
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.is_regular_file() && e.path().extension() != ".md") {
        corpus.push_back(read_all(e.path()));
      }
    }
  }
  // The harm generator's compositions of the same seed: every carrier and spelling it knows.
  for (auto& c : zz::approvals::testing::compose(seed, 400)) corpus.push_back(std::move(c.text));
  return corpus;
}

// A fault that kills the process still writes the input in flight out first.
void report_faults() {
#if defined(__SANITIZE_ADDRESS__) && defined(ZZ_HAVE_SANITIZER_CALLBACK)
  // The sanitizer reports the fault (a stack overflow too, on a stack of its own) and then
  // calls back.
  __sanitizer_set_death_callback(on_sanitizer_death);
#else
  // On a stack of its own, so that a stack overflow can still be reported.
  static char alternate[1 << 16];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof alternate;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
#endif
}

struct Totals {
  std::uint64_t runs = 0;
  std::uint64_t asked = 0;
  std::chrono::nanoseconds slowest{0};
  std::string slowest_input;
  int failed = 0;
};

// Runs the inputs until the time is up or one fails; `input` holds the one in flight.
Totals fuzz(const std::vector<std::string>& corpus, const Options& o, std::string& input) {
  // A watchdog: a call that does not return within the bound is a hang.
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t started = 0;  // calls begun
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    while (!done) {
      const std::uint64_t seen = started;
      if (cv.wait_for(lock, kHang, [&] { return done || started != seen; })) continue;
      write_current("a call did not return within the bound (a hang)");
      std::_Exit(3);
    }
  });

  const zz::approvals::ShellHome home{"/home/tester", "tester"};
  Fuzzer fuzzer(o.seed, corpus);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
  Totals t;
  // Each corpus text as it stands first, then mutations.
  std::size_t plain_next = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      const std::lock_guard lock(m);
      input = plain_next < corpus.size() ? corpus[plain_next++] : fuzzer.next();
      ++started;
    }
    cv.notify_all();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      const auto reading = zz::approvals::read_shell(input, home, "/home/tester/project");
      if (reading.spent > zz::approvals::kReadingBudget && !reading.over_budget &&
          !reading.cut_short) {
        write_current("the reading spent past its budget without saying so");
        t.failed = 1;
        break;
      }
      if (zz::approvals::hard_guard_match(input, home, "/home/tester/project")) ++t.asked;
    } catch (const std::exception& e) {
      write_current((std::string("an exception escaped: ") + e.what()).c_str());
      t.failed = 1;
      break;
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took > t.slowest) {
      t.slowest = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
      t.slowest_input = input;
    }
    if (took > std::chrono::milliseconds(50)) fuzzer.keep(input);
    ++t.runs;
  }
  {
    const std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = read_options(argc, argv);
  const std::vector<std::string> corpus = read_corpus(o.dirs, o.seed);
  if (corpus.empty()) {
    std::cerr << "guard_fuzz: no corpus given\n";
    return 2;
  }

  fs::create_directories(o.out_dir);
  const std::string current =
      (o.out_dir / ("guard-fuzz-" + std::to_string(o.seed) + ".sh")).string();
  std::snprintf(g_current_path, sizeof g_current_path, "%s", current.c_str());
  std::string input;
  g_current = &input;
  report_faults();
  std::cout << "guard_fuzz: seed " << o.seed << " (ZZ_FUZZ_SEED=" << o.seed << " reproduces), "
            << corpus.size() << " corpus texts, " << o.seconds << " s" << std::endl;
  const Totals t = fuzz(corpus, o, input);
  // The slowest input, for the benchmark to time in an optimised build.
  const fs::path slow_path = o.out_dir / ("guard-fuzz-" + std::to_string(o.seed) + "-slowest.sh");
  std::ofstream(slow_path, std::ios::binary) << t.slowest_input;
  std::cout << "guard_fuzz: " << t.runs << " inputs, " << t.asked << " asked, slowest "
            << std::chrono::duration<double, std::milli>(t.slowest).count() << " ms for "
            << t.slowest_input.size() << " bytes (kept in " << slow_path.string() << ")"
            << std::endl;
  if (t.failed == 0) {
    std::error_code ec;
    fs::remove(current, ec);
  }
  return t.failed;
}
