// Shared by the shell's tests: a state built the way the program builds it, in a temporary
// profile, with the events it sends recorded; a run's channel to the page; and a child process for
// start-ups that depend on the process environment.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/shell/app_state.hpp"
#include "storage/tests/test_support.hpp"
#include "zuvid-core/events.hpp"

namespace zz::app::shell::testing {

struct SentEvent {
  std::string name;
  std::string payload;
  bool operator==(const SentEvent&) const = default;
};

class RecordingEvents final : public AppEvents {
 public:
  Result<void, std::string> emit(std::string_view name, std::string json_payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(json_payload)});
    cv_.notify_all();
    return {};
  }
  Result<void, std::string> set_window_visible(std::string_view label, bool visible) override {
    std::lock_guard lock(mu_);
    windows_.push_back(std::string(label) + (visible ? " shown" : " hidden"));
    return {};
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "hud shown", "hud hidden", ... in order.
  std::vector<std::string> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::vector<SentEvent> named(std::string_view name) const {
    std::vector<SentEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
  std::vector<std::string> windows_;
};

// What a run sends to the page's channel, parsed back from the JSON texts.
class RecordingChannel final : public zuvid_core::EventChannel {
 public:
  Result<void, std::string> send(std::string json_text) override {
    std::lock_guard lock(mu_);
    messages_.push_back(nlohmann::json::parse(json_text));
    cv_.notify_all();
    return {};
  }
  bool wait_for_type(std::string_view type, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& m : messages_) {
        if (m["type"] == type) return true;
      }
      return false;
    });
  }
  std::vector<nlohmann::json> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The messages of one type, in order.
  std::vector<nlohmann::json> of_type(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (auto& m : messages()) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> messages_;
};

// A profile in a temporary folder: data in <tmp>/data, home in <tmp>/home.
inline StartupEnvironment temp_profile(const std::filesystem::path& root) {
  StartupEnvironment env;
  env.xdg_data_home = (root / "data").string();
  env.home = (root / "home").string();
  env.force_vault = true;
  return env;
}

inline constexpr keystore::KdfParams kCheapVault{256, 1, 1};

struct StateFixture {
  storage::testing::TempDir dir;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<AppState> state;

  explicit StateFixture(platform::runtime::Runtime* runtime = nullptr,
                        const std::function<void(AppStateOptions&)>& adjust = {}) {
    AppStateOptions options;
    options.events = events;
    options.runtime = runtime;
    options.vault_params = kCheapVault;
    if (adjust) adjust(options);
    auto built = build_app_state(temp_profile(dir.path()), std::move(options));
    if (!built) throw std::runtime_error("build_app_state: " + built.error());
    state = std::move(built).value();
  }
  std::filesystem::path db_path() const {
    return state->data_dir / std::string(storage::kDatabaseFileName);
  }
};

struct AuditRow {
  std::string kind;
  nlohmann::json detail;
  bool run_id_null;
  bool tool_null;
};

// The audit log's rows in order.
inline std::vector<AuditRow> audit_rows(const std::filesystem::path& db_path) {
  storage::Db db = storage::testing::inspect(db_path);
  auto stmt =
      db.prepare("SELECT kind, detail, run_id IS NULL, tool IS NULL FROM audit_log ORDER BY id");
  EXPECT_TRUE(stmt.ok());
  std::vector<AuditRow> rows;
  if (!stmt) return rows;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    rows.push_back({*stmt->column_text(0), nlohmann::json::parse(*stmt->column_text(1)),
                    *stmt->column_int64(2) == 1, *stmt->column_int64(3) == 1});
  }
  return rows;
}

// Runs `body` in a forked child and returns what it returned ("" for success by convention),
// or a text naming how the child failed. The child ends with _exit, so nothing of the parent's
// test state is run twice.
inline std::string in_child(const std::function<std::string()>& body,
                            std::chrono::seconds timeout = std::chrono::seconds(60)) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return "child timed out";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child crashed: " + out;
  return out;
}

}  // namespace zz::app::shell::testing
