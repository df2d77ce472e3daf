// The real program under WebKitWebDriver: the page loads in the main window, commands go
// through the bridge and back, and a message sent from the page runs against a loopback
// provider with its events streamed back to the page.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/http/testing/fake_server.hpp"
#include "platform/text/ids.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

TEST(Smoke, PageLoadsAndAppInfoAnswersThroughTheBridge) {
  Profile profile;
  auto driver = WebDriver::start(ZZ_WEBDRIVER_BINARY, std::chrono::seconds(30));
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto session = driver->new_session(ZZ_APP_UNDER_TEST);
  ASSERT_TRUE(session.ok()) << session.error();

  auto url = driver->get("/url");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "zov://localhost/index.html");
  auto title = driver->get("/title");
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(*title, "Zov Zuvid");

  // The module script mounts the frame; wait for it with a bound.
  auto brand = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + 20000;
    (function poll() {
      const el = document.querySelector(".topbar .brand");
      if (el || Date.now() > deadline) done(el ? el.textContent : null);
      else setTimeout(poll, 20);
    })();
  )JS");
  ASSERT_TRUE(brand.ok()) << brand.error();
  EXPECT_EQ(*brand, "Zov Zuvid");

  auto info = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("app_info", {}).then(
      (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ((*info)["ok"], true) << info->dump();
  const nlohmann::json& app_info = (*info)["v"];
  EXPECT_EQ(app_info["data_dir"], profile.data_dir().string());
  EXPECT_EQ(app_info["secrets_backend"], "passphrase-vault");
  EXPECT_EQ(app_info["estop_latched"], false);

  auto unknown = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("no_such_command", {}).then(
      (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(*unknown, (nlohmann::json{{"ok", false}, {"e", "Command no_such_command not found"}}));
}

TEST(SendMessage, RunStartedFromThePageStreamsItsEventsInOrder) {
  using platform::http::testing::Reply;
  platform::http::testing::FakeServer server;
  auto sse = [](const std::string& data) { return "data: " + data + "\n\n"; };
  server.enqueue(
      Reply::sse({sse(R"({"model":"llama-e2e","choices":[{"delta":{"content":"Hel"}}]})"),
                  sse(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
                  sse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"),
                  "data: [DONE]\n\n"}));
  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e");

  auto driver = WebDriver::start(ZZ_WEBDRIVER_BINARY, std::chrono::seconds(30));
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto session = driver->new_session(ZZ_APP_UNDER_TEST);
  ASSERT_TRUE(session.ok()) << session.error();

  auto sent = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const B = window.__ZZ_BRIDGE__;
    const events = [];
    let runId = null;
    const deadline = Date.now() + 25000;
    (async () => {
      const s = await B.invoke("create_session", { title: "e2e" });
      const onEvent = new B.Channel((m) => events.push(m));
      runId = await B.invoke("send_message",
        { sessionId: s.id, text: "hello", images: [], model: null, onEvent });
      (function poll() {
        const over = events.some((e) => e.type === "run_finished");
        if (over || Date.now() > deadline) done({ ok: true, runId, events, sessionId: s.id });
        else setTimeout(poll, 20);
      })();
    })().catch((e) => done({ ok: false, e: String(e), events }));
  )JS");
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ((*sent)["ok"], true) << sent->dump();
  const std::string run_id = (*sent)["runId"];
  EXPECT_TRUE(platform::text::is_uuid_text(run_id)) << run_id;

  std::vector<std::string> types;
  std::string text;
  for (const auto& e : (*sent)["events"]) {
    types.push_back(e["type"]);
    if (e["type"] == "text_delta") text += e["text"].get<std::string>();
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "run_started");
  EXPECT_EQ(types.back(), "run_finished");
  EXPECT_EQ(text, "Hello");
  // Events in the order sent: the steps start before their text, the message is done before
  // the run finishes.
  auto at = [&](const std::string& t) {
    return std::find(types.begin(), types.end(), t) - types.begin();
  };
  EXPECT_LT(at("step_started"), at("text_delta"));
  EXPECT_LT(at("text_delta"), at("message_done"));
  EXPECT_LT(at("message_done"), at("run_finished"));
  EXPECT_EQ((*sent)["events"][0]["run_id"], run_id);
  EXPECT_EQ((*sent)["events"].back()["outcome"]["kind"], "completed");

  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["model"], "llama-e2e");
}

}  // namespace
}  // namespace zz::e2e
