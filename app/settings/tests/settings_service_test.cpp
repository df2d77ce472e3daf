// The settings service over a real database file: start-up load, apply into every holder, the
// save body with its hotkey steps, a database that refuses writes, and a run's policy change
// racing a save.
#include "app/settings/settings_service.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/tests/test_support.hpp"

namespace zz::app::settings {
namespace {

using approvals::AlwaysAllow;
using approvals::ApprovalPolicy;
using approvals::GlobalMode;
using providers::ProviderId;
using namespace std::chrono_literals;

using storage::testing::TempDir;

constexpr std::string_view kWorkspace = "/home/u/ZovZuvid";

// The run-side holders record what they were given; the fallback one can hold a caller inside.
template <class T>
class Recorded {
 public:
  void add(T v) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(v));
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::optional<T> last() const {
    std::lock_guard lock(mu_);
    if (calls_.empty()) return std::nullopt;
    return calls_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> calls_;
};

class RecordingBudgets final : public BudgetsHolder {
 public:
  void replace_budgets(std::vector<Budget> budgets) override { calls.add(std::move(budgets)); }
  Recorded<std::vector<Budget>> calls;
};

class RecordingFallback final : public FallbackHolder {
 public:
  void set_chain(FallbackConfig config) override {
    if (hook) hook();
    calls.add(std::move(config));
  }
  std::function<void()> hook;  // set before the holder is shared
  Recorded<FallbackConfig> calls;
};

// Stands in for the global-shortcut service: texts holding "Bogus" do not parse, `taken` is
// held by another program.
class FakeHotkeys final : public EstopHotkeys {
 public:
  Result<void, std::string> check(std::string_view text) override {
    checked.emplace_back(text);
    if (text.find("Bogus") != std::string_view::npos) {
      return zz::err("invalid shortcut `" + std::string(text) + "`: unknown key `Bogus`");
    }
    return {};
  }
  Result<void, std::string> register_hotkey(std::string_view text) override {
    registered.emplace_back(text);
    if (text == taken) {
      return zz::err("could not register " + std::string(text) + ": taken by another program");
    }
    return {};
  }
  std::vector<std::string> checked;
  std::vector<std::string> registered;
  std::string taken;
};

class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::Store::open(dir_.db_path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::move(store).value();
    auto loaded = load_app_settings(*store_, std::string(kWorkspace));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    start(std::move(loaded).value());
  }

  // What start-up does with a loaded record: every holder gets its copy.
  void start(AppSettings settings) {
    policy_ = std::make_shared<PolicyCell>(settings.approvals);
    budgets_ = std::make_shared<RecordingBudgets>();
    fallback_ = std::make_shared<RecordingFallback>();
    state_ = std::make_unique<SettingsState>(SettingsHolders{store_, policy_, budgets_, fallback_},
                                             std::move(settings));
  }

  std::string row() {
    auto r = store_->read_setting(kAppSettingsKey);
    if (!r) return "error: " + r.error().text();
    return r->has_value() ? **r : "<none>";
  }

  // The record in force, the row and every holder agree on `expected`.
  void expect_in_force(const AppSettings& expected) {
    EXPECT_EQ(settings_snapshot(*state_), expected);
    EXPECT_EQ(row(), serialize_app_settings(expected));
    EXPECT_EQ(policy_->snapshot(), expected.approvals);
    EXPECT_EQ(budgets_->calls.last(), expected.budgets);
    EXPECT_EQ(fallback_->calls.last(), expected.fallback);
  }

  TempDir dir_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<PolicyCell> policy_;
  std::shared_ptr<RecordingBudgets> budgets_;
  std::shared_ptr<RecordingFallback> fallback_;
  std::unique_ptr<SettingsState> state_;
  FakeHotkeys hotkeys_;
};

AppSettings changed_record(const AppSettings& base) {
  AppSettings r = base;
  r.approvals.global = GlobalMode::ask_always;
  r.approvals.per_tool["computer.control"] = approvals::ToolRule::deny;
  r.budgets = {Budget{BudgetScope::day, ProviderId::gemini, 1.5, 50.0, SoftAction::warn, true}};
  r.fallback.chain = {{ProviderId::ollama, "qwen3"}};
  r.fallback.openrouter_cheapest = true;
  r.max_steps = 9;
  r.workspace_roots.push_back("/srv/other");
  return r;
}

TEST_F(SettingsServiceTest, FirstStartTakesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(settings_snapshot(*state_), default_settings(kWorkspace));
  EXPECT_EQ(row(), "<none>");
}

TEST_F(SettingsServiceTest, ApplyStoresTheRowAndFeedsEveryHolder) {
  const AppSettings r = changed_record(settings_snapshot(*state_));
  ASSERT_TRUE(apply_settings(*state_, r).ok());
  expect_in_force(r);
  // A second apply replaces the one row whole.
  AppSettings again = r;
  again.max_tokens = 1;
  ASSERT_TRUE(apply_settings(*state_, again).ok());
  expect_in_force(again);
  // The snapshot is a copy: changing it changes nothing in force.
  AppSettings copy = settings_snapshot(*state_);
  copy.workspace_roots.clear();
  EXPECT_EQ(settings_snapshot(*state_), again);
}

TEST_F(SettingsServiceTest, BypassAllIsInForceAtOnceButDoesNotSurviveARestart) {
  AppSettings r = settings_snapshot(*state_);
  r.approvals.global = GlobalMode::bypass_all;
  ASSERT_TRUE(apply_settings(*state_, r).ok());
  EXPECT_EQ(policy_->snapshot().global, GlobalMode::bypass_all);

  // Restart on the same file.
  auto loaded = load_app_settings(*store_, "/elsewhere");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  AppSettings expected = r;
  expected.approvals.global = GlobalMode::auto_safe;
  EXPECT_EQ(*loaded, expected);
  start(std::move(loaded).value());
  EXPECT_EQ(policy_->snapshot().global, GlobalMode::auto_safe);
  EXPECT_EQ(settings_snapshot(*state_).approvals.global, GlobalMode::auto_safe);
  // The row keeps what was stored until the next apply writes the record in force.
  EXPECT_EQ(row(), serialize_app_settings(r));
  EXPECT_NE(row().find(R"("global":"bypass_all")"), std::string::npos);
}

TEST_F(SettingsServiceTest, AStoredRowThatDoesNotReadStopsStartUp) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  std::string without_max_steps = serialize_app_settings(default_settings("/w"));
  const auto at = without_max_steps.find(R"("max_steps":50,)");
  ASSERT_NE(at, std::string::npos);
  without_max_steps.erase(at, std::string_view(R"("max_steps":50,)").size());
  const std::vector<Case> cases = {
      {"max_steps removed", without_max_steps,
       "json: missing field `max_steps` at line 1 column " +
           std::to_string(without_max_steps.size())},
      {"not JSON", "settings", "json: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->upsert_setting(kAppSettingsKey, c.text).ok());
    auto loaded = load_app_settings(*store_, std::string(kWorkspace));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), storage::StoreError::Kind::bad_data);
    EXPECT_EQ(loaded.error().text(), c.expected);
    EXPECT_EQ(row(), c.text);  // nothing repairs the row
  }
}

TEST_F(SettingsServiceTest, AnUnchangedHotkeyIsNeverCheckedOrRegisteredAgain) {
  AppSettings r = changed_record(settings_snapshot(*state_));
  ASSERT_TRUE(save_settings_body(hotkeys_, *state_, r).ok());
  expect_in_force(r);
  EXPECT_TRUE(hotkeys_.checked.empty());
  EXPECT_TRUE(hotkeys_.registered.empty());
}

TEST_F(SettingsServiceTest, AHotkeyThatDoesNotParseStoresAndChangesNothing) {
  const AppSettings before = settings_snapshot(*state_);
  AppSettings r = changed_record(before);
  r.estop_hotkey = " Bogus+Q";
  auto saved = save_settings_body(hotkeys_, *state_, r);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "invalid shortcut ` Bogus+Q`: unknown key `Bogus`");
  EXPECT_EQ(hotkeys_.checked, std::vector<std::string>{" Bogus+Q"});
  EXPECT_TRUE(hotkeys_.registered.empty());
  EXPECT_EQ(row(), "<none>");
  EXPECT_EQ(settings_snapshot(*state_), before);
  EXPECT_EQ(policy_->snapshot(), before.approvals);
  EXPECT_EQ(budgets_->calls.count(), 0u);
  EXPECT_EQ(fallback_->calls.count(), 0u);
}

TEST_F(SettingsServiceTest, AFailedRegistrationKeepsTheSettingsAndIsNotRetried) {
  hotkeys_.taken = "Ctrl+Q";
  AppSettings r = changed_record(settings_snapshot(*state_));
  r.estop_hotkey = "Ctrl+Q";
  auto saved = save_settings_body(hotkeys_, *state_, r);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "could not register Ctrl+Q: taken by another program");
  expect_in_force(r);
  EXPECT_EQ(hotkeys_.registered, std::vector<std::string>{"Ctrl+Q"});

  // The same text again: it is the text in force, so nothing is tried.
  r.max_tokens = 77;
  ASSERT_TRUE(save_settings_body(hotkeys_, *state_, r).ok());
  expect_in_force(r);
  EXPECT_EQ(hotkeys_.checked, std::vector<std::string>{"Ctrl+Q"});
  EXPECT_EQ(hotkeys_.registered, std::vector<std::string>{"Ctrl+Q"});

  // A changed text is checked and registered; a trailing blank counts as a change.
  r.estop_hotkey = "Ctrl+Q ";
  ASSERT_TRUE(save_settings_body(hotkeys_, *state_, r).ok());
  EXPECT_EQ(hotkeys_.registered, (std::vector<std::string>{"Ctrl+Q", "Ctrl+Q "}));
  expect_in_force(r);
}

TEST_F(SettingsServiceTest, ARunAddsItsEntryWithoutRevertingASave) {
  // In force: one always-allow entry. A run copies the policy and adds its own entry, while the
  // user saves a stricter policy that drops the old entry.
  AppSettings start_record = settings_snapshot(*state_);
  start_record.approvals.always_allow = {{"fs_read", "/w/old"}};
  ASSERT_TRUE(apply_settings(*state_, start_record).ok());
  ApprovalPolicy run_copy = start_record.approvals;
  run_copy.always_allow.push_back({"shell_exec", "make test"});

  AppSettings user = changed_record(start_record);
  user.approvals.always_allow.clear();
  ASSERT_TRUE(save_settings_body(hotkeys_, *state_, user).ok());

  ASSERT_TRUE(apply_policy_change(*state_, run_copy).ok());
  AppSettings expected = user;
  expected.approvals.always_allow = {{"shell_exec", "make test"}};
  expect_in_force(expected);
  EXPECT_EQ(expected.approvals.global, GlobalMode::ask_always);

  // The same event again adds nothing twice.
  ASSERT_TRUE(apply_policy_change(*state_, run_copy).ok());
  expect_in_force(expected);
}

TEST_F(SettingsServiceTest, APolicyChangeWaitsForASaveInProgress) {
  const AppSettings before = settings_snapshot(*state_);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> set_chain_calls{0};
  fallback_->hook = [&] {
    if (set_chain_calls++ == 0) {
      entered.set_value();
      released.wait_for(20s);
    }
  };

  // The save stops inside its apply: row and policy written, the record not yet replaced.
  const AppSettings user = changed_record(before);
  Result<void, std::string> saved;
  std::thread saver([&] { saved = save_settings_body(hotkeys_, *state_, user); });
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

  ApprovalPolicy run_copy = before.approvals;
  run_copy.always_allow.push_back({"fs_write", "/w/a.txt"});
  Result<void, std::string> changed;
  std::promise<void> change_done;
  std::future<void> change_finished = change_done.get_future();
  std::thread run([&] {
    changed = apply_policy_change(*state_, run_copy);
    change_done.set_value();
  });
  // Taking a snapshot now would see the old record; the change has to wait for the save.
  EXPECT_EQ(change_finished.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  saver.join();
  run.join();
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(changed.ok()) << changed.error();

  AppSettings expected = user;
  expected.approvals.always_allow.push_back({"fs_write", "/w/a.txt"});
  expect_in_force(expected);
}

TEST_F(SettingsServiceTest, PolicyChangesRacingSavesLoseNeither) {
  constexpr int kSaves = 60;
  constexpr int kChanges = 60;
  const AppSettings page = settings_snapshot(*state_);  // what the settings page shows
  std::atomic<bool> saves_ok{true};
  std::atomic<bool> changes_ok{true};

  std::thread saver([&] {
    for (int i = 1; i <= kSaves; ++i) {
      AppSettings r = page;
      r.max_steps = static_cast<std::uint32_t>(i);
      r.approvals.global = GlobalMode::ask_always;
      if (!save_settings_body(hotkeys_, *state_, r)) saves_ok = false;
    }
  });
  std::thread run([&] {
    for (int i = 0; i < kChanges; ++i) {
      // What a run's approve-always does: add to the policy in force, then report the copy.
      const ApprovalPolicy copy = policy_->update([&](ApprovalPolicy& p) {
        p.always_allow.push_back({"fs_read", "/w/" + std::to_string(i)});
        return p;
      });
      if (!apply_policy_change(*state_, copy)) changes_ok = false;
    }
  });
  saver.join();
  run.join();
  EXPECT_TRUE(saves_ok);
  EXPECT_TRUE(changes_ok);

  // No policy change ever put an older record back.
  const AppSettings final_record = settings_snapshot(*state_);
  EXPECT_EQ(final_record.max_steps, static_cast<std::uint32_t>(kSaves));
  EXPECT_EQ(final_record.approvals.global, GlobalMode::ask_always);
  expect_in_force(final_record);
  // The entries left are run entries, each once, in the order they were added.
  int previous = -1;
  for (const AlwaysAllow& e : final_record.approvals.always_allow) {
    ASSERT_EQ(e.tool, "fs_read");
    const int index = std::stoi(e.key.substr(3));
    EXPECT_GT(index, previous);
    previous = index;
  }
  // A change after the last save is always kept.
  const ApprovalPolicy copy = policy_->update([](ApprovalPolicy& p) {
    p.always_allow.push_back({"web_fetch", "example.com"});
    return p;
  });
  ASSERT_TRUE(apply_policy_change(*state_, copy).ok());
  EXPECT_EQ(settings_snapshot(*state_).approvals.always_allow.back(),
            (AlwaysAllow{"web_fetch", "example.com"}));
}

// ---- A database the process may read but not write ------------------------------------------

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs body(fd) in a forked child as nobody (file permissions do not bind root) and returns
// what it wrote, or nothing when it did not finish within the deadline.
std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      _exit(2);
    }
    write_all(fds[1], body());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool finished = false;
  while (!finished) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
    } else {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST_F(SettingsServiceTest, AFailedUpsertLeavesEveryHolderUnchanged) {
  const AppSettings stored = changed_record(settings_snapshot(*state_));
  ASSERT_TRUE(apply_settings(*state_, stored).ok());
  const std::string stored_row = row();
  // Close the connection so that no side files of ours stay behind, then make the file
  // read-only for everybody but root.
  state_.reset();
  store_.reset();
  ASSERT_EQ(chmod(dir_.db_path().c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);

  auto report = run_as_nobody([&]() -> std::string {
    auto store = storage::Store::open(dir_.db_path());
    if (!store) return "open: " + store.error().text();
    store_ = std::move(store).value();
    auto loaded = load_app_settings(*store_, std::string(kWorkspace));
    if (!loaded) return "load: " + loaded.error().text();
    const AppSettings before = *loaded;
    start(std::move(loaded).value());

    std::string out;
    AppSettings next = before;
    next.max_steps = 1234;
    next.approvals.global = GlobalMode::bypass_all;
    next.budgets.clear();
    next.fallback.chain.clear();
    auto applied = apply_settings(*state_, next);
    out += "apply: " + (applied ? std::string("ok") : applied.error()) + "\n";
    next.estop_hotkey = "Ctrl+Alt+E";
    auto saved = save_settings_body(hotkeys_, *state_, next);
    out += "save: " + (saved ? std::string("ok") : saved.error()) + "\n";
    out += "registered: " + std::to_string(hotkeys_.registered.size()) + "\n";
    out += "record unchanged: " + std::to_string(settings_snapshot(*state_) == before) + "\n";
    out += "policy unchanged: " + std::to_string(policy_->snapshot() == before.approvals) + "\n";
    out += "budgets, fallback touched: " + std::to_string(budgets_->calls.count()) + ", " +
           std::to_string(fallback_->calls.count()) + "\n";
    return out;
  });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report,
            "apply: sqlite: attempt to write a readonly database\n"
            "save: sqlite: attempt to write a readonly database\n"
            "registered: 0\n"
            "record unchanged: 1\n"
            "policy unchanged: 1\n"
            "budgets, fallback touched: 0, 0\n");

  ASSERT_EQ(chmod(dir_.db_path().c_str(), 0600), 0);
  auto store = storage::Store::open(dir_.db_path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  store_ = std::move(store).value();
  EXPECT_EQ(row(), stored_row);
}

}  // namespace
}  // namespace zz::app::settings
