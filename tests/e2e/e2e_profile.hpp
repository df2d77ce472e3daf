// A private profile for the program under WebDriver: its data folder, a workspace folder, and
// keys in the vault so that no desktop keyring is asked. Set before the driver starts, which
// passes the environment to the program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/settings/settings.hpp"
#include "app/settings/settings_service.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {

// How long a test waits for the page to reach a state a hang never reaches.
inline constexpr std::chrono::milliseconds kPageWait{20000};

// Polls `done` until it holds (true) or `guard` has passed (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds guard = kPageWait) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One server-sent event carrying `data`.
inline std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

// A whole streamed answer of the test model: `text`, then the stream's end.
inline platform::http::testing::Reply short_answer(const std::string& text) {
  return platform::http::testing::Reply::sse(
      {sse(nlohmann::json{{"model", "llama-e2e"},
                          {"choices", nlohmann::json::array({{{"delta", {{"content", text}}},
                                                              {"finish_reason", "stop"}}})}}
               .dump()),
       "data: [DONE]\n\n"});
}

// The program started under a new driver session.
inline Result<WebDriver, std::string> start_program() {
  auto driver = WebDriver::start(ZZ_WEBDRIVER_BINARY, std::chrono::seconds(30));
  if (!driver) return driver;
  if (auto session = driver->new_session(ZZ_APP_UNDER_TEST); !session) {
    return zz::err(session.error());
  }
  return driver;
}

// The program started, its page loaded as far as the chat's composer.
inline Result<WebDriver, std::string> start_at_composer() {
  auto driver = start_program();
  if (!driver) return driver;
  auto composer = driver->wait_for("document.querySelector('footer.composer textarea')", kPageWait);
  if (!composer) return zz::err(composer.error());
  return driver;
}

// Asks the model, from the composer, to read notes.txt (see serve_a_read_that_asks) and waits
// for the approval dialog the ask brings up.
inline Result<void, std::string> ask_for_a_read(WebDriver& driver) {
  auto composer = driver.find("footer.composer textarea");
  if (!composer) return zz::err(composer.error());
  if (auto typed = driver.type(*composer, "Read notes.txt"); !typed) return typed;
  auto send = driver.find_xpath("//footer[contains(@class,'composer')]//button[.='Send']");
  if (!send) return zz::err(send.error());
  if (auto clicked = driver.click(*send); !clicked) return clicked;
  auto asking = driver.wait_for("document.querySelector('.modal.approval')", kPageWait);
  if (!asking) return zz::err(asking.error());
  return {};
}

class Profile {
 public:
  Profile() {
    setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    setenv("ZOV_ZUVID_FORCE_VAULT", "1", 1);
    std::filesystem::create_directories(work_dir());
  }
  std::filesystem::path data_home() const { return dir_.path() / "data"; }
  std::filesystem::path data_dir() const { return data_home() / "com.merq.zovagent"; }
  // The only workspace root of the stored settings.
  std::filesystem::path work_dir() const { return dir_.path() / "work"; }

  // The pid of the program under test that runs with this profile's data folder; 0 when none.
  pid_t program_pid() const {
    const std::string wanted = "XDG_DATA_HOME=" + data_home().string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) != ZZ_APP_UNDER_TEST) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      for (std::string var; std::getline(in, var, '\0');) {
        if (var == wanted) return static_cast<pid_t>(std::stoi(name));
      }
    }
    return 0;
  }

  // Stores settings under which only the keyless Ollama provider is on, at `base_url`;
  // `adjust` changes the record before it is stored.
  void store_settings_for(const std::string& base_url, const std::string& model,
                          const std::function<void(app::settings::AppSettings&)>& adjust = {}) {
    std::filesystem::create_directories(data_dir());
    auto store = storage::Store::open(data_dir() / std::string(storage::kDatabaseFileName));
    ASSERT_TRUE(store.ok()) << store.error().text();
    app::settings::AppSettings settings = app::settings::default_settings(work_dir().string());
    for (auto& [id, p] : settings.providers) p.enabled = id == providers::ProviderId::ollama;
    settings.providers[providers::ProviderId::ollama].base_url = base_url;
    settings.fallback.chain = {{providers::ProviderId::ollama, model}};
    if (adjust) adjust(settings);
    ASSERT_TRUE((*store)
                    ->upsert_setting(app::settings::kAppSettingsKey,
                                     app::settings::serialize_app_settings(settings))
                    .ok());
  }

 private:
  storage::testing::TempDir dir_;
};

// The model asks to read notes.txt, and the profile's rule for fs_read makes the run wait for the
// user's answer: a run that stays under way until the test ends it. `adjust` changes the stored
// settings further.
inline void serve_a_read_that_asks(
    platform::http::testing::FakeServer& server, Profile& profile,
    const std::function<void(app::settings::AppSettings&)>& adjust = {}) {
  server.enqueue(platform::http::testing::Reply::sse(
      {"data: "
       R"({"model":"llama-e2e","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
       R"("function":{"name":"fs_read","arguments":"{\"path\":\"notes.txt\"}"}}]},)"
       R"("finish_reason":"tool_calls"}]})"
       "\n\n",
       "data: [DONE]\n\n"}));
  profile.store_settings_for(server.url("/v1"), "llama-e2e", [&](app::settings::AppSettings& s) {
    s.approvals.per_tool["fs_read"] = approvals::ToolRule::ask;
    if (adjust) adjust(s);
  });
}

}  // namespace zz::e2e
