// The whole program for the benchmarks that go through its page: the build's program with
// automation allowed, started by WebKitWebDriver on an X server and a D-Bus session of the
// benchmark's own (the display wrapper of the page tests, with private HOME and XDG folders),
// with the keyless local model at a loopback server as its only provider. Build definitions:
// ZZ_WEBDRIVER_BINARY, ZZ_APP_UNDER_TEST, ZZ_E2E_SESSION_LOCK, ZZ_WITH_DISPLAY.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/manifest.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/settings_service.hpp"
#include "keystore/backend.hpp"
#include "storage/store.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::bench {

// Set in the process started again under the display wrapper.
inline constexpr const char* kUnderDisplay = "ZZ_BENCH_UNDER_DISPLAY";

// Starts this program again under the display wrapper, once; returns only in the process that
// runs under it (or when the wrapper cannot be started, with a note).
inline void rerun_under_display(int argc, char** argv) {
  if (std::getenv(kUnderDisplay) != nullptr) return;
  setenv(kUnderDisplay, "1", 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> args = {const_cast<char*>("bash"), const_cast<char*>(ZZ_WITH_DISPLAY),
                             self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("bash", args.data());
  std::perror("bash (the display wrapper)");
}

// Settings under which only the keyless local model is on, at `base_url`, stored where the
// program started with this environment reads them.
inline bool store_program_settings(const std::string& base_url) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home == nullptr || home == nullptr) return false;
  const std::filesystem::path data_dir =
      std::filesystem::path(data_home) / std::string(app::bridge::kIdentifier);
  const std::filesystem::path work = std::filesystem::path(home) / "work";
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::filesystem::create_directories(work, ec);
  auto store = storage::Store::open(data_dir / std::string(storage::kDatabaseFileName));
  if (!store) return false;
  app::settings::AppSettings settings = app::settings::default_settings(work.string());
  for (auto& [id, p] : settings.providers) p.enabled = id == providers::ProviderId::ollama;
  settings.providers[providers::ProviderId::ollama].base_url = base_url;
  settings.fallback.chain = {{providers::ProviderId::ollama, "local-model"}};
  settings.computer.enabled = false;
  return (*store)
      ->upsert_setting(app::settings::kAppSettingsKey,
                       app::settings::serialize_app_settings(settings))
      .ok();
}

// The program's database in this environment (the one store_program_settings writes).
inline std::filesystem::path database_path() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  return std::filesystem::path(data_home != nullptr ? data_home : "/nonexistent") /
         std::string(app::bridge::kIdentifier) / std::string(storage::kDatabaseFileName);
}

// The load average over the last minute; 0 when it cannot be read.
inline double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// The program under a new driver session, its page loaded as far as the chat's composer.
inline Result<e2e::WebDriver, std::string> start_program() {
  setenv(keystore::kForceVaultVariable, "1", 1);
  auto driver = e2e::WebDriver::start(ZZ_WEBDRIVER_BINARY, std::chrono::seconds(30));
  if (!driver) return driver;
  if (auto session = driver->new_session(ZZ_APP_UNDER_TEST); !session) {
    return zz::err(session.error());
  }
  auto composer = driver->wait_for("document.querySelector('footer.composer textarea')",
                                   std::chrono::seconds(30));
  if (!composer) return zz::err(composer.error());
  return driver;
}

// The parent of `pid` as /proc shows it; 0 when it cannot be read.
inline pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// The program's own process (the one of this environment's data folder); 0 when none runs. The
// program's helper that it forks at start runs the same binary with the same environment: the
// program is the one whose parent is not one of them.
inline pid_t program_pid() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return 0;
  const std::string wanted = std::string("XDG_DATA_HOME=") + data_home;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != ZZ_APP_UNDER_TEST) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == wanted) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
    }
  }
  for (pid_t p : found) {
    if (std::find(found.begin(), found.end(), parent_of(p)) == found.end()) return p;
  }
  return 0;
}

// Waits, at most 10 s, until the program of this environment has gone (its driver session
// ended), so the next start or a write to its store meets no program holding it.
inline void wait_program_gone() {
  for (int i = 0; i < 200 && program_pid() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Opens a new chat and waits until the page shows none of the last chat's messages.
inline Result<void, std::string> new_chat(e2e::WebDriver& driver) {
  auto fresh = driver.execute(
      "[...document.querySelectorAll('nav.sessions button')]"
      ".find((b) => b.textContent.includes('New chat')).click();");
  if (!fresh) return zz::err(fresh.error());
  auto empty = driver.wait_for("document.querySelectorAll('.messages > .msg').length === 0",
                               std::chrono::seconds(20));
  if (!empty) return zz::err(empty.error());
  return {};
}

// A JS expression: the composer's Send button, offered.
inline constexpr const char* kSendOffered =
    "[...document.querySelectorAll('footer.composer button')]"
    ".some((b) => b.textContent.trim() === 'Send' && !b.disabled)";

// Types `text` into the composer and waits until the page can send it.
inline Result<void, std::string> ready_to_send(e2e::WebDriver& driver, const std::string& text) {
  auto composer = driver.find("footer.composer textarea");
  if (!composer) return zz::err(composer.error());
  if (auto typed = driver.type(*composer, text); !typed) return typed;
  auto ready = driver.wait_for("document.querySelector('footer.composer textarea').value === " +
                                   nlohmann::json(text).dump() + " && " + kSendOffered,
                               std::chrono::seconds(20));
  if (!ready) return zz::err(ready.error());
  return {};
}

// The run's end as the page shows it: Send is offered again and no message streams; then a
// pause, so what follows meets a quiet program.
inline Result<void, std::string> wait_run_end(e2e::WebDriver& driver,
                                              std::chrono::milliseconds guard) {
  auto idle = driver.wait_for(
      std::string(kSendOffered) + " && !document.querySelector('.messages > .msg.streaming')",
      guard);
  if (!idle) return zz::err(idle.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return {};
}

}  // namespace zz::bench
