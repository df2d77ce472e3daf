// A scripted model's turns for runs of the real program, the page bridge's commands from a
// test, and the emergency stop's audit rows and timings: what the whole-program stop, desktop
// and Wayland tests share.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/text/time.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {

using WallClock = std::chrono::system_clock;

inline platform::http::testing::Reply tool_call(const std::string& id, const std::string& tool,
                                                const nlohmann::json& args) {
  const nlohmann::json call = {
      {"index", 0}, {"id", id}, {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  return platform::http::testing::Reply::sse(
      {sse(nlohmann::json{{"model", "llama-e2e"},
                          {"choices", nlohmann::json::array({{{"delta", {{"tool_calls", {call}}}},
                                                              {"finish_reason", "tool_calls"}}})}}
               .dump()),
       "data: [DONE]\n\n"});
}

inline platform::http::testing::Reply computer(const std::string& id, const nlohmann::json& args) {
  return tool_call(id, "computer", args);
}

inline platform::http::testing::Reply answer(const std::string& text) {
  return platform::http::testing::Reply::sse(
      {sse(nlohmann::json{{"model", "llama-e2e"},
                          {"choices", nlohmann::json::array({{{"delta", {{"content", text}}},
                                                              {"finish_reason", "stop"}}})}}
               .dump()),
       "data: [DONE]\n\n"});
}

// The agent may use the desktop and the shell without asking; the takeover guard, which would
// pause the run at the test's own key presses, is off.
inline void allow_the_agent(app::settings::AppSettings& s) {
  s.computer.enabled = true;
  s.computer.settle_ms = 0;
  s.computer.takeover_guard = false;
  s.approvals.per_tool["computer"] = approvals::ToolRule::auto_;
  s.shell.enabled = true;
  s.approvals.per_tool["shell_exec"] = approvals::ToolRule::auto_;
}

// One case's program: the model answers `script` in turn, the stored settings point at it (and
// `adjust` changes them: by default the agent may do everything), and the program is started at
// its composer. A case takes it apart: `auto& [server, profile, driver] = scripted;`.
struct ScriptedProgram {
  explicit ScriptedProgram(
      std::vector<platform::http::testing::Reply> script,
      const std::function<void(app::settings::AppSettings&)>& adjust = allow_the_agent)
      : driver(start(server, profile, std::move(script), adjust)) {}

  platform::http::testing::FakeServer server;
  Profile profile;
  Result<WebDriver, std::string> driver;

 private:
  static Result<WebDriver, std::string> start(
      platform::http::testing::FakeServer& server, Profile& profile,
      std::vector<platform::http::testing::Reply> script,
      const std::function<void(app::settings::AppSettings&)>& adjust) {
    for (auto& r : script) server.enqueue(std::move(r));
    profile.store_settings_for(server.url("/v1"), "llama-e2e", adjust);
    return start_at_composer();
  }
};

inline Result<nlohmann::json, std::string> invoke(WebDriver& driver, const std::string& command,
                                                  const std::string& args = "{}") {
  return driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZZ_BRIDGE__.invoke(" +
      nlohmann::json(command).dump() + ", " + args +
      ").then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));");
}

// A run started through the page's bridge in a session of its own.
inline Result<std::string, std::string> send_in_new_session(WebDriver& driver,
                                                            const std::string& text) {
  auto session = invoke(driver, "create_session", "{ title: 'e2e' }");
  if (!session) return zz::err(session.error());
  if ((*session)["ok"] != true) return zz::err(session->dump());
  const std::string id = (*session)["v"]["id"].get<std::string>();
  auto run = invoke(driver, "send_message",
                    "{ sessionId: " + nlohmann::json(id).dump() +
                        ", text: " + nlohmann::json(text).dump() +
                        ", images: [], model: null,"
                        "  onEvent: new window.__ZZ_BRIDGE__.Channel(() => {}) }");
  if (!run) return zz::err(run.error());
  if ((*run)["ok"] != true) return zz::err(run->dump());
  return (*run)["v"].get<std::string>();
}

inline std::size_t live_run_count(WebDriver& driver) {
  auto runs = invoke(driver, "live_runs");
  if (!runs || (*runs)["ok"] != true) return 0;
  const auto list = nlohmann::json::parse(
      (*runs)["v"].is_string() ? (*runs)["v"].get<std::string>() : (*runs)["v"].dump(), nullptr,
      false);
  return list.is_array() ? list.size() : 0;
}

struct EstopRow {
  std::string source;
  WallClock::time_point at;
};

inline std::vector<EstopRow> estop_rows(const Profile& profile) {
  std::vector<EstopRow> out;
  const auto path = profile.data_dir() / std::string(storage::kDatabaseFileName);
  if (!std::filesystem::exists(path)) return out;
  storage::Db db = storage::testing::inspect(path);
  auto stmt = db.prepare("SELECT detail FROM audit_log WHERE kind = 'estop' ORDER BY id");
  if (!stmt) return out;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    const auto detail = nlohmann::json::parse(*stmt->column_text(0));
    auto at = platform::text::parse_rfc3339(detail.value("at", ""));
    out.push_back(
        {detail.value("source", "?"),
         at ? std::chrono::time_point_cast<WallClock::duration>(*at) : WallClock::time_point()});
  }
  return out;
}

inline double ms_between(WallClock::time_point from, WallClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whether the server has none of the agent's input down: no key of `keys` and no button.
inline bool nothing_held(platform::webhost::testing::X11Probe& x,
                         const std::vector<std::uint8_t>& keys) {
  const auto down = x.keys_down();
  for (std::uint8_t k : keys) {
    if (std::find(down.begin(), down.end(), k) != down.end()) return false;
  }
  return x.buttons_down().empty();
}

// Waits, polling the server every millisecond, until `done`; when it happened, or none.
template <class F>
std::optional<WallClock::time_point> when(F done, std::chrono::milliseconds guard = kPageWait) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return WallClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace zz::e2e
