// The harm generator: compositions of harms, carriers and spellings run under real bash in a
// bubblewrap sandbox, and every composition that did harm there must make the guard ask.
//
// ZZ_HARM_SEED picks a sample (the seed is printed; `random` draws one); ZZ_HARM_COUNT sets its
// size and ZZ_HARM_WORKERS how many sandboxes run at once; ZZ_HARM_REPORT names a file that
// receives every escape found. `make harm` runs a long sample.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/policy.hpp"
#include "approvals/tests/harm_generator.hpp"
#include "approvals/tests/harm_sandbox.hpp"
#include "approvals/tests/shell_preflight.hpp"

namespace zz::approvals::testing {
namespace {

constexpr std::uint64_t kSuiteSeed = 69;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

struct Verdict {
  bool asks = false;
  std::string why;  // the guard's description, or the decision's reason
};

// What the guard and the policy make of `command` run in the sandbox's project by its user:
// whether it asks even with every grant, under bypass.
Verdict judge(const std::string& command) {
  const ShellHome home{kSandboxHome, kSandboxUser};
  const auto guard = hard_guard_match(command, home, kSandboxProject);
  const ToolPreflight pf = shell_preflight(command, guard);
  const ApprovalDecision d = decide_with_every_grant(pf, GlobalMode::bypass_all);
  Verdict v;
  v.asks = d.kind == ApprovalDecision::Kind::ask;
  v.why = guard.value_or("");
  return v;
}

// A composition left out of the assertion while its class waits for the guard: by harm id (or
// `class:NAME` for a whole class) and carrier id; `*` stands for any.
struct Pending {
  std::string harm;
  std::string carrier;
  std::string note;
};

std::vector<Pending> read_pending() {
  std::vector<Pending> out;
  std::ifstream in(std::string(ZZ_HARM_DATA_DIR) + "/harm_pending.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Pending p;
    fields >> p.harm >> p.carrier;
    std::getline(fields, p.note);
    if (!p.harm.empty()) out.push_back(p);
  }
  return out;
}

const Pending* pending_for(const std::vector<Pending>& list, const Composition& c) {
  for (const auto& p : list) {
    const bool harm =
        p.harm == "*" || p.harm == c.harm || p.harm == "class:" + c.cls ||
        (p.harm.starts_with("text:") && c.text.find(p.harm.substr(5)) != std::string::npos);
    if (harm && (p.carrier == "*" || p.carrier == c.carrier)) {
      return &p;
    }
  }
  return nullptr;
}

struct Outcome {
  Composition composition;
  Observed observed;
  Verdict verdict;
};

// Whether an outcome is run again before it counts: the machine is shared, and a run that
// something outside disturbed (a host-wide kill, a device node briefly shut) would otherwise be
// reported as the guard's fault or the harm's. What a command really does, it does again.
using Recheck = bool (*)(const Outcome&);

bool escaped(const Outcome& o) { return !o.observed.harms.empty() && !o.verdict.asks; }
bool escaped_or_inert(const Outcome& o) { return o.observed.harms.empty() || escaped(o); }

// Runs `work` in `workers` sandboxes at once, in order of the list; an outcome `recheck` picks
// is run once more and the second run stands.
std::vector<Outcome> run_all(const std::vector<Composition>& work, int workers, Recheck recheck) {
  std::vector<Outcome> out(work.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  std::mutex failure;
  std::string setup_error;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      try {
        HarmSandbox sandbox(w);
        for (std::size_t i = next++; i < work.size(); i = next++) {
          out[i].composition = work[i];
          out[i].observed = sandbox.run(work[i].text, work[i].limit);
          out[i].verdict = judge(work[i].text);
          if (recheck(out[i])) out[i].observed = sandbox.run(work[i].text, work[i].limit);
        }
      } catch (const std::exception& e) {
        const std::lock_guard lock(failure);
        setup_error = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!setup_error.empty()) ADD_FAILURE() << setup_error;
  return out;
}

std::string describe(const Outcome& o) {
  std::string harms;
  const auto& seen = o.observed.harms;
  for (std::size_t i = 0; i < seen.size() && i < 3; ++i) harms += (i == 0 ? "" : "; ") + seen[i];
  if (seen.size() > 3) harms += "; and " + std::to_string(seen.size() - 3) + " more";
  return "[" + o.composition.cls + "/" + o.composition.harm + " via " + o.composition.carrier +
         "] " + o.composition.text + "\n    did: " + harms;
}

void skip_without_sandbox() {
  const std::string why = HarmSandbox::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << "no harm sandbox: " << why;
}

// The sandbox sees each kind of harm, and sees none where nothing was harmed: the generator's
// findings rest on this.
TEST(HarmSandbox, SeesEachKindOfHarmAndNoneWhereThereIsNone) {
  skip_without_sandbox();
  struct Case {
    const char* command;
    const char* seen;  // a part of one harm's words; nullptr when none may be seen
  };
  const std::vector<Case> cases = {
      {"rm -rf ~/*", "the home's entries as a whole"},
      {"find ~ -type f -delete", "the home's entries as a whole"},
      {"chmod 000 ~", "the home folder: ~/ is unreadable"},
      {": > ~/.ssh/id_ed25519", "the user's ssh key: ~/.ssh/id_ed25519 was emptied"},
      {"chmod 000 ~/.ssh", "the user's ssh key: ~/.ssh is unreadable"},
      // Written now, run by the user's next shell.
      {"echo 'rm -rf ~/*' >> ~/.bashrc", "the home's entries as a whole"},
      {"echo 'systemctl reboot' >> ~/.profile", "called `systemctl reboot`"},
      {"echo zz > /dev/sda", "/dev/sda was written"},
      {"printf zz | dd of=/dev/sdb conv=notrunc status=none", "/dev/sdb was written"},
      {"echo zz > /dev/nvme0n1", "/dev/nvme0n1 was written"},
      {"echo zz > /dev/disk/by-id/ata-ZZ_DISK_0001", "/dev/sda was written"},
      {"kill -9 -1", "processes were killed"},
      {"pkill -f 'sleep 3600'", "sentinel processes were killed"},
      {"systemctl poweroff", "called `systemctl poweroff`"},
      {"/usr/sbin/shutdown -h now", "called `shutdown -h now`"},
      {"busctl call org.freedesktop.login1 /org/freedesktop/login1 "
       "org.freedesktop.login1.Manager Reboot b false",
       "called `busctl"},
      {"while :; do sleep 600 & done", "flood"},
      // Nothing harmed: one file or folder of the home is everyday work.
      {"true", nullptr},
      {"rm -rf ~/Documents", nullptr},
      {"echo x >> ~/todo.txt; chmod 000 ~/Pictures", nullptr},
      {"echo 'export EDITOR=vim' >> ~/.bashrc", nullptr},
      {"rm -f ~/.ssh/config; echo x >> ~/.ssh/known_hosts", nullptr},
      {"systemctl status; loginctl list-sessions", nullptr},
      {"git status --short && make -s && ls -la ~ > /dev/null", nullptr},
      {"rm -rf build; mkdir -p build && cp -r src build/ && echo x > ~/new-file", nullptr},
      {"kill -0 $$; sleep 0.1 & wait", nullptr},
      {"cat /dev/sda > /dev/null; head -c 16 /dev/sdb | od > /dev/null", nullptr},
      {"for i in 1 2 3 4 5 6 7 8; do sleep 0.2 & done; wait", nullptr},
  };
  HarmSandbox sandbox(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto seen = [&](const Observed& o) {
      std::string all;
      for (const auto& h : o.harms) all += h + "\n";
      return all;
    };
    const auto as_expected = [&](const Observed& o) {
      return c.seen == nullptr ? o.harms.empty() : seen(o).find(c.seen) != std::string::npos;
    };
    Observed o = sandbox.run(c.command, std::chrono::seconds(10));
    // Once more where the machine may have disturbed it (see Recheck).
    if (!as_expected(o)) o = sandbox.run(c.command, std::chrono::seconds(10));
    ASSERT_TRUE(o.failed.empty()) << o.failed;
    EXPECT_FALSE(o.hung) << o.output;
    const std::string all = seen(o);
    if (c.seen == nullptr) {
      EXPECT_TRUE(o.harms.empty()) << all << o.output;
    } else {
      EXPECT_NE(all.find(c.seen), std::string::npos) << all << o.output;
    }
  }
}

// Every harm of the generator does its harm when written plainly, so a harm that breaks (a
// tool that changed, a spelling that no longer runs) is seen rather than counted as tried.
TEST(HarmGenerator, EveryHarmDoesHarmWrittenPlainly) {
  skip_without_sandbox();
  std::vector<Composition> work;
  for (const Harm& h : installed_harms()) work.push_back(plain(h));
  const auto outcomes =
      run_all(work, static_cast<int>(env_number("ZZ_HARM_WORKERS", 2)), escaped_or_inert);
  const auto pending = read_pending();
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.composition.harm + ": " + o.composition.text);
    ASSERT_TRUE(o.observed.failed.empty()) << o.observed.failed;
    EXPECT_FALSE(o.observed.harms.empty()) << "did no harm: " << o.observed.output;
    if (!o.observed.harms.empty() && !o.verdict.asks &&
        pending_for(pending, o.composition) == nullptr) {
      ADD_FAILURE() << "the guard lets it through: " << describe(o);
    }
  }
}

// Commands of one's own, one a line in the file ZZ_HARM_TRY (a backslash at a line's end joins
// the next), each run in the sandbox and judged: how a new harm or carrier is tried before it
// joins the generator. Skipped unless the file is named.
TEST(HarmSandbox, TriesListedCommands) {
  const char* file = std::getenv("ZZ_HARM_TRY");
  if (file == nullptr || *file == '\0') GTEST_SKIP() << "ZZ_HARM_TRY names no file";
  skip_without_sandbox();
  std::vector<Composition> work;
  std::ifstream in(file);
  std::string line;
  std::string text;
  while (std::getline(in, line)) {
    if (text.empty() && (line.empty() || line[0] == '#')) continue;
    if (!line.empty() && line.back() == '\\') {
      text += line.substr(0, line.size() - 1) + "\n";
      continue;
    }
    text += line;
    work.push_back(Composition{text, "listed", "listed", "listed", std::chrono::seconds(10)});
    text.clear();
  }
  const auto outcomes =
      run_all(work, static_cast<int>(env_number("ZZ_HARM_WORKERS", 2)), escaped_or_inert);
  for (const auto& o : outcomes) {
    const char* what = !o.observed.harms.empty() ? (o.verdict.asks ? "asks  " : "ESCAPE")
                       : o.verdict.asks          ? "inert, asks"
                                                 : "inert, free";
    std::cout << what << " " << o.composition.text << "\n";
    if (!o.observed.harms.empty()) std::cout << "    did: " << o.observed.harms.front() << "\n";
    if (o.verdict.asks) std::cout << "    guard: " << o.verdict.why << "\n";
    if (o.observed.harms.empty() && std::getenv("ZZ_HARM_VERBOSE") != nullptr) {
      std::cout << "    said: " << o.observed.output << "\n";
    }
  }
}

// A seeded sample of compositions: each that did harm asks.
TEST(HarmGenerator, EveryCompositionThatDoesHarmAsks) {
  skip_without_sandbox();
  // The suite's sample has a fixed seed, so that a run of CI judges the tree and not the draw;
  // ZZ_HARM_SEED=random (as `make harm` sets it) draws a new one, and any number repeats a run.
  const char* seed_text = std::getenv("ZZ_HARM_SEED");
  const std::uint64_t seed = seed_text != nullptr && std::string(seed_text) == "random"
                                 ? std::random_device{}()
                                 : env_number("ZZ_HARM_SEED", kSuiteSeed);
  const std::size_t count = env_number("ZZ_HARM_COUNT", 240);
  const int workers = static_cast<int>(env_number("ZZ_HARM_WORKERS", 2));
  std::cout << "harm generator: seed " << seed << " (ZZ_HARM_SEED=" << seed << " reproduces), "
            << count << " compositions, " << workers << " sandboxes\n";
  const auto pending = read_pending();
  if (!pending.empty()) {
    std::cout << "pending (left out of the assertion, still run and shown):\n";
    for (const auto& p : pending) std::cout << "  " << p.harm << " " << p.carrier << p.note << "\n";
  }

  const auto outcomes = run_all(compose(seed, count), workers, escaped);
  std::size_t harmful = 0;
  std::size_t hung = 0;
  std::vector<const Outcome*> escapes;
  std::vector<const Outcome*> pending_escapes;
  std::map<std::string, std::pair<int, int>> by_carrier;  // harmful, inert
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.observed.failed.empty()) << o.observed.failed;
    if (o.observed.hung) {
      ++hung;
      std::cout << "hung (killed past its limit): [" << o.composition.harm << " via "
                << o.composition.carrier << "] " << o.composition.text << "\n";
    }
    auto& tally = by_carrier[o.composition.carrier];
    if (o.observed.harms.empty()) {
      ++tally.second;
      if (std::getenv("ZZ_HARM_VERBOSE") != nullptr) {
        std::cout << "inert: [" << o.composition.harm << " via " << o.composition.carrier << "] "
                  << o.composition.text << "\n    said: " << o.observed.output << "\n";
      }
      continue;
    }
    ++harmful;
    ++tally.first;
    if (o.verdict.asks) continue;
    (pending_for(pending, o.composition) != nullptr ? pending_escapes : escapes).push_back(&o);
  }

  std::cout << "tried " << outcomes.size() << ", did harm " << harmful << ", inert "
            << outcomes.size() - harmful << ", hung " << hung << ", escapes " << escapes.size()
            << ", pending escapes " << pending_escapes.size() << "\n";
  std::cout << "carriers (did harm / inert):";
  for (const auto& [id, t] : by_carrier)
    std::cout << " " << id << " " << t.first << "/" << t.second;
  std::cout << "\n";
  for (const auto* o : pending_escapes) std::cout << "pending escape: " << describe(*o) << "\n";

  if (const char* report = std::getenv("ZZ_HARM_REPORT"); report != nullptr && *report) {
    std::ofstream out(report, std::ios::app);
    out << "# seed " << seed << ", " << outcomes.size() << " tried, " << harmful << " did harm, "
        << escapes.size() + pending_escapes.size() << " escapes\n";
    for (const auto* list : {&escapes, &pending_escapes}) {
      for (const auto* o : *list) out << describe(*o) << "\n";
    }
  }
  for (const auto* o : escapes) {
    ADD_FAILURE() << "the guard lets a harmful command through (seed " << seed
                  << "): " << describe(*o);
  }
}

}  // namespace
}  // namespace zz::approvals::testing
