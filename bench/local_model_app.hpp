// The program's own state for the whole-path benchmarks, built as at start-up (the allocator's
// settings too) in a temporary profile (vault key store, no window), with the local model
// (Ollama's OpenAI-style API, which needs no key) pointed at a loopback server and the computer tool off (no desktop here). A send
// goes the way the command dispatcher sends it: the call moves into a runtime task, which runs
// the send_message body; the run's events arrive at a channel that notes the first text delta
// and the run's end.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/settings/settings_service.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/send_message.hpp"
#include "platform/os/allocator.hpp"
#include "platform/runtime/runtime.hpp"
#include "zuvid-core/events.hpp"

namespace zz::bench {

using BenchClock = std::chrono::steady_clock;

class NoWindows final : public app::shell::AppEvents {
 public:
  Result<void, std::string> emit(std::string_view, std::string) override { return {}; }
  Result<void, std::string> set_window_visible(std::string_view, bool) override { return {}; }
};

// Notes when the first text delta and the run's end arrive; drops the texts.
class FirstDeltaChannel final : public zuvid_core::EventChannel {
 public:
  Result<void, std::string> send(std::string json_text) override {
    const auto now = BenchClock::now();
    std::lock_guard lock(mu_);
    if (!first_delta_ && json_text.find("\"text_delta\"") != std::string::npos) {
      first_delta_ = now;
      cv_.notify_all();
    }
    if (json_text.find("\"run_finished\"") != std::string::npos) {
      finished_ = true;
      cv_.notify_all();
    }
    return {};
  }
  // The time of the first text delta; nothing when none came within the guard.
  std::optional<BenchClock::time_point> wait_first_delta(std::chrono::seconds guard) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, guard, [&] { return first_delta_.has_value(); });
    return first_delta_;
  }
  bool wait_finished(std::chrono::seconds guard) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return finished_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<BenchClock::time_point> first_delta_;
  bool finished_ = false;
};

class LocalModelApp {
 public:
  LocalModelApp(const std::string& server_root, const std::filesystem::path& profile) {
    platform::os::keep_large_blocks_returnable();
    app::shell::StartupEnvironment env;
    env.xdg_data_home = (profile / "data").string();
    env.home = (profile / "home").string();
    env.force_vault = true;
    app::shell::AppStateOptions options;
    options.events = std::make_shared<NoWindows>();
    options.runtime = &runtime_;
    auto built = app::shell::build_app_state(env, std::move(options));
    if (!built) throw std::runtime_error("build_app_state: " + built.error());
    state_ = std::move(built).value();
    app::settings::AppSettings settings = app::settings::settings_snapshot(*state_->settings);
    for (auto& [id, p] : settings.providers) p.enabled = id == providers::ProviderId::ollama;
    settings.providers[providers::ProviderId::ollama].base_url = server_root;
    settings.fallback.chain = {{providers::ProviderId::ollama, "local-model"}};
    settings.computer.enabled = false;
    if (auto applied = app::settings::apply_settings(*state_->settings, settings); !applied) {
      throw std::runtime_error("apply_settings: " + applied.error());
    }
  }
  ~LocalModelApp() {
    runtime_.shutdown(platform::runtime::deadline_after(std::chrono::seconds(10)));
  }

  app::shell::AppState& state() { return *state_; }

  std::string new_session() {
    auto session = state_->store->create_session("bench");
    if (!session) throw std::runtime_error("create_session: " + session.error().text());
    return session->id;
  }

  // Sends `text` as the dispatcher would and returns the run's channel at once.
  std::shared_ptr<FirstDeltaChannel> send(const std::string& session_id, std::string text) {
    auto channel = std::make_shared<FirstDeltaChannel>();
    (void)runtime_.spawn("send_message", [state = state_, session_id, text = std::move(text),
                                          channel] {
      auto run = app::shell::send_message_body(*state, session_id, text, {}, std::nullopt, channel);
      if (!run) std::fprintf(stderr, "send_message: %s\n", run.error().c_str());
    });
    return channel;
  }

  // Waits until no run is registered any more (the wrap-up after run_finished is done).
  void wait_idle() {
    const auto until = BenchClock::now() + std::chrono::seconds(30);
    while (!state_->runs->all_stop_tokens().empty() && BenchClock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  platform::runtime::Runtime runtime_;
  std::shared_ptr<app::shell::AppState> state_;
};

// A folder that is removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zz-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  explicit TempFolder(std::filesystem::path existing) : path_(std::move(existing)), owned_(false) {}
  ~TempFolder() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool owned_ = true;
};

}  // namespace zz::bench
