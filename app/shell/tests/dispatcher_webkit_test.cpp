// The dispatcher behind the real host and page bridge: the missing-state answer before the
// state is handed over, then argument failures of synchronous and spawned commands, replies of
// each form, and names that are no command.
#include <gtest/gtest.h>

#include "app/bridge/manifest.hpp"
#include "app/bridge/tests/probe_host.hpp"
#include "app/shell/dispatcher.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/webhost/host.hpp"
#include "platform/webhost/testing/page_harness.hpp"

namespace zz::app::shell {
namespace {

namespace webhost = platform::webhost;
using nlohmann::json;

// Makes the calls of its query one after the other and reports every outcome in order.
constexpr const char* kProbe = R"JS("use strict";
window.addEventListener("load", async () => {
  const B = window.__ZZ_BRIDGE__;
  const calls = JSON.parse(new URLSearchParams(location.search).get("calls"));
  const out = [];
  for (const [c, args] of calls) {
    out.push(await B.invoke(c, args).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })));
  }
  await B.invoke("report", { results: out });
});
)JS";

std::string page_for(const json& calls) {
  std::string encoded;
  for (unsigned char ch : calls.dump()) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      encoded += static_cast<char>(ch);
    } else {
      encoded += fmt::format("%{:02X}", ch);
    }
  }
  return "index.html?calls=" + encoded;
}

json ok(json v) { return {{"ok", true}, {"v", std::move(v)}}; }
json failed(std::string e) { return {{"ok", false}, {"e", std::move(e)}}; }

TEST(DispatcherThroughTheHost, AnswersEveryCallOnceWithItsReplyOrItsFailureText) {
  platform::runtime::Runtime runtime;
  testing::StateFixture f(&runtime);

  webhost::testing::TestAssets assets;
  auto host = bridge::testing::probe_host(assets, kProbe, {"main", "hud"});
  ASSERT_TRUE(host.ok()) << host.error();
  webhost::Host& app = **host;
  CommandRegistry registry;
  auto slot = std::make_shared<StateSlot>();
  register_command_bodies(registry, runtime, slot);
  webhost::testing::Reports reports;
  app.set_command_handler(
      reports.handler([&](webhost::CommandCall& call) { return registry.invoke(app, call); }));

  // Before the state is handed over: synchronous and spawned commands alike.
  const json early = json::array(
      {json::array({"app_info", json::object()}), json::array({"pause_run", json::object()})});
  webhost::WindowOptions hud;
  hud.label = "hud";
  hud.page = page_for(early);
  ASSERT_TRUE(app.create_window(hud).ok());
  ASSERT_TRUE(reports.wait_for("hud", "results", std::chrono::seconds(60)));
  EXPECT_EQ(reports.find("hud", "results")->args["results"],
            json::array(
                {failed(missing_state_text("app_info")), failed(missing_state_text("pause_run"))}));

  slot->put(f.state);
  struct Call {
    std::string command;
    json args;
    json outcome;  // null: only "ok" is checked
  };
  const std::vector<Call> calls = {
      {"stop_run", json::object(),
       failed(
           invalid_args_text("runId", "stop_run", "command stop_run missing required key runId"))},
      {"stop_run", {{"runId", "nope"}}, ok(false)},
      {"daily_costs",
       {{"days", 1.5}},
       failed(invalid_args_text("days", "daily_costs",
                                "invalid type: floating point `1.5`, expected u32"))},
      {"daily_costs", {{"days", 0}}, ok(json::array())},
      {"set_api_key",
       {{"provider", "openai"}, {"key", 424242}},
       failed(
           invalid_args_text("key", "set_api_key", "invalid type: a number, expected a string"))},
      {"test_connection", {{"provider", "OpenAI"}}, nullptr},
      {"vault_status", json::object(), ok("new")},
      {"key_status", json::object(), nullptr},
      {"emergency_stop", {{"unexpected", 1}}, ok(nullptr)},
      {"resume_run",
       {{"runId", "r"}},
       failed("Emergency stop is active. Click Resume in the main window first.")},
      {"resume_after_estop", json::object(), ok(nullptr)},
      {"resume_run", {{"runId", "r"}}, ok(false)},
      {"create_session", {{"title", "  "}}, nullptr},
      {"list_sessions", json::object(), nullptr},
      {"app_info ", json::object(), failed("Command app_info  not found")},
      // A first screen's worth: at most `limit` of the sessions.
      {"list_sessions", {{"limit", 0}}, ok(json::array())},
      {"list_sessions",
       {{"limit", 1.5}},
       failed(invalid_args_text("limit", "list_sessions",
                                "invalid type: floating point `1.5`, expected u32"))},
      // The newest `limit` of a session's messages.
      {"load_session", {{"sessionId", "none"}, {"limit", 2}}, ok(json::array())},
      {"load_session",
       {{"sessionId", "none"}, {"limit", -1}},
       failed(invalid_args_text("limit", "load_session",
                                "invalid value: integer `-1`, expected u32"))},
  };
  json list = json::array();
  for (const auto& c : calls) list.push_back(json::array({c.command, c.args}));
  webhost::WindowOptions main;
  main.label = "main";
  main.page = page_for(list);
  ASSERT_TRUE(app.create_window(main).ok());
  ASSERT_TRUE(reports.wait_for("main", "results", std::chrono::seconds(60)));
  const json results = reports.find("main", "results")->args["results"];
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + calls[i].command);
    if (calls[i].outcome.is_null()) continue;
    EXPECT_EQ(results[i], calls[i].outcome);
  }
  EXPECT_EQ(results[5]["ok"], false);  // test_connection: an unknown provider id
  EXPECT_EQ(
      results[5]["e"].get<std::string>().rfind(
          "invalid args `provider` for command `test_connection`: unknown variant `OpenAI`", 0),
      0u);
  // The key store's own text, answered from the spawned task.
  EXPECT_EQ(results[7]["ok"], false);
  EXPECT_NE(
      results[7]["e"].get<std::string>().find("the key vault is locked: enter its passphrase"),
      std::string::npos);
  EXPECT_EQ(results[12]["v"]["title"], "New chat");
  EXPECT_EQ(results[13]["v"].size(), 1u);
  EXPECT_EQ(f.events->named("estop").size(), 2u);
  (void)runtime.shutdown(platform::runtime::deadline_after(std::chrono::seconds(5)));
}

// The page's stop while a store call waits on a database that another connection holds: the
// store call is off the main thread, the stop goes as urgent and its audit row on the audit
// lane, so the stop is answered (and the run tokens cancelled) while the store call still waits.
constexpr const char* kStopWhileStoreWaits = R"JS("use strict";
window.addEventListener("load", async () => {
  const B = window.__ZZ_BRIDGE__;
  let handedOff;
  const begun = new Promise((r) => (handedOff = r));
  await B.listen("store-call-begun", () => handedOff());
  let created = null;
  const creating = B.invoke("create_session", { title: "held" }).then(
      (v) => (created = { ok: true }), (e) => (created = { ok: false, e: String(e) }));
  await begun;
  const stop = await B.invoke("emergency_stop", {}, { urgent: true }).then(
      (v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
  await B.invoke("report", { stopped: stop, created_before: created });
  await creating;
  await B.invoke("report", { created });
});
)JS";

TEST(DispatcherThroughTheHost, TheStopIsAnsweredWhileAStoreCallWaits) {
  platform::runtime::Runtime runtime;
  testing::StateFixture f(&runtime);
  f.state->audit_lane = platform::runtime::SerialLane::create(runtime, "audit");
  platform::runtime::CancelToken run_token;
  f.state->runs->insert("run-1", run_token, tools::PauseSignal());

  webhost::testing::TestAssets assets;
  auto host = bridge::testing::probe_host(assets, kStopWhileStoreWaits, {"main"});
  ASSERT_TRUE(host.ok()) << host.error();
  webhost::Host& app = **host;
  CommandRegistry registry;
  auto slot = std::make_shared<StateSlot>();
  register_command_bodies(registry, runtime, slot);
  slot->put(f.state);
  webhost::testing::Reports reports;
  // The page stops once its store call has been handed to its task, which then waits on the
  // held database.
  app.set_command_handler(reports.handler([&](webhost::CommandCall& call) {
    const bool store_call = call.command == "create_session";
    const bool handled = registry.invoke(app, call);
    if (store_call) app.emit("store-call-begun", "null");
    return handled;
  }));

  // Another connection holds the database's write lock: a write waits up to the store's busy
  // time-out.
  storage::Db holder = storage::testing::inspect(f.db_path());
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
  webhost::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  ASSERT_TRUE(app.create_window(main).ok());
  ASSERT_TRUE(reports.wait_for("main", "stopped", std::chrono::seconds(60)));
  const auto* stopped = reports.find("main", "stopped");
  EXPECT_EQ(stopped->args["stopped"], ok(nullptr));
  EXPECT_TRUE(stopped->args["created_before"].is_null());
  EXPECT_TRUE(run_token.is_cancelled());
  EXPECT_TRUE(f.state->estop->latched());
  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
  ASSERT_TRUE(reports.wait_for("main", "created", std::chrono::seconds(60)));
  EXPECT_EQ(reports.find("main", "created")->args["created"]["ok"], true);
  // The stop's audit row follows once the database is free again.
  (void)runtime.shutdown(platform::runtime::deadline_after(std::chrono::seconds(10)));
  const auto rows = testing::audit_rows(f.db_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "estop");
}

}  // namespace
}  // namespace zz::app::shell
