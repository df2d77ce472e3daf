// The usage page of the real program: after a run against a loopback provider that reports what
// the call cost, the Usage tab shows that day's cost and calls as the store holds them, and the
// chat's usage panel shows the session's figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/testing/fake_server.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;

// Runs a page command through the bridge and returns its reply, or the error text.
Result<json, std::string> invoke(WebDriver& driver, const std::string& command, const json& args) {
  auto reply = driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZZ_BRIDGE__.invoke(" +
      json(command).dump() + ", " + args.dump() +
      ").then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));");
  if (!reply.ok()) return err(reply.error());
  if ((*reply)["ok"] != true) return err(command + ": " + (*reply)["e"].get<std::string>());
  return json((*reply)["v"]);
}

TEST(UsagePage, ShowsTheDayCostOfARunAsTheStoreHoldsIt) {
  constexpr double kCallCost = 0.042;
  FakeServer server;
  server.enqueue(Reply::sse(
      {sse(R"({"id":"gen-e2e","model":"e2e/model","choices":[{"delta":{"content":"Counted."}}]})"),
       sse(R"({"id":"gen-e2e","choices":[{"delta":{},"finish_reason":"stop"}]})"),
       sse(R"({"id":"gen-e2e","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":30,)"
           R"("cost":0.042}})"),
       "data: [DONE]\n\n"}));

  Profile profile;
  // Only OpenRouter, whose stream reports each call's cost, pointed at the loopback server.
  profile.store_settings_for(
      server.url("/api/v1"), "e2e/model", [&](app::settings::AppSettings& s) {
        for (auto& [id, p] : s.providers) p.enabled = id == providers::ProviderId::openrouter;
        s.providers[providers::ProviderId::openrouter].base_url = server.url("/api/v1");
        s.fallback.chain = {{providers::ProviderId::openrouter, "e2e/model"}};
      });

  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();

  // The key goes into a new vault, as the settings page would put it there.
  auto unlocked = invoke(*driver, "unlock_vault", {{"passphrase", "e2e passphrase"}});
  ASSERT_TRUE(unlocked.ok()) << unlocked.error();
  auto keyed =
      invoke(*driver, "set_api_key", {{"provider", "openrouter"}, {"key", "sk-or-e2e-0000"}});
  ASSERT_TRUE(keyed.ok()) << keyed.error();

  auto composer = driver->find("footer.composer textarea");
  ASSERT_TRUE(composer.ok()) << composer.error();
  ASSERT_TRUE(driver->type(*composer, "Count this").ok());
  ASSERT_TRUE(
      driver
          ->wait_for("document.querySelector('footer.composer textarea').value === 'Count this'",
                     kPageWait)
          .ok());
  auto send = driver->find_xpath("//footer[contains(@class,'composer')]//button[.='Send']");
  ASSERT_TRUE(send.ok()) << send.error();
  ASSERT_TRUE(driver->click(*send).ok());

  // The run's usage reaches the panel: the session's cost, as the native side summed it.
  auto panel = driver->wait_for(
      "(() => { const rows = [...document.querySelectorAll('.usage-panel .usage-row')];"
      "  const s = rows.find((r) => r.querySelector('.usage-label').textContent === 'Session');"
      "  const c = s && s.querySelector('.usage-cost').textContent;"
      "  return c === '$0.042' && "
      "document.querySelector('.messages').textContent.includes('Counted.')"
      "    ? c : null; })()",
      kPageWait);
  ASSERT_TRUE(panel.ok()) << panel.error() << "\n"
                          << driver
                                 ->execute(
                                     "return document.querySelector('.chat-layout')?.innerText;")
                                 .value_or(json());
  // Besides the one model call, the run's end asks OpenRouter about the key.
  const auto requests = server.requests();
  const auto calls = std::count_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.path == "/api/v1/chat/completions";
  });
  EXPECT_EQ(calls, 1) << [&] {
    std::string paths;
    for (const auto& r : requests) paths += r.method + " " + r.path + "\n";
    return paths;
  }();

  // What the store holds for today (UTC).
  auto store = storage::Store::open(profile.data_dir() / std::string(storage::kDatabaseFileName));
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto days = (*store)->daily_costs(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(24 * 30)));
  ASSERT_TRUE(days.ok()) << days.error().text();
  ASSERT_EQ(days->size(), 1u);
  const storage::DailyCost& today = days->front();
  EXPECT_DOUBLE_EQ(today.cost_usd, kCallCost);
  EXPECT_EQ(today.calls, 1);

  auto tab = driver->find_xpath("//nav[contains(@class,'tabs')]/button[.='Usage']");
  ASSERT_TRUE(tab.ok()) << tab.error();
  ASSERT_TRUE(driver->click(*tab).ok());
  auto page = driver->wait_for(
      "(() => { const rows = [...document.querySelectorAll('.page.usage tbody tr')];"
      "  if (rows.length === 0) return null;"
      "  return { heading: document.querySelector('.page.usage h2').textContent,"
      "    rows: rows.map((r) => [...r.children].map((c) => c.textContent)),"
      "    bars: [...document.querySelectorAll('.bars .bar')].map((b) =>"
      "      ({ title: b.title, height: b.querySelector('.bar-fill').style.height })) }; })()",
      kPageWait);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ((*page)["heading"], "Last 30 days · $0.042");
  EXPECT_EQ((*page)["rows"], json::array({json::array({today.day, "1", "$0.042"})}));
  EXPECT_EQ((*page)["bars"],
            json::array({{{"title", today.day + ": $0.042 (1 calls)"}, {"height", "100%"}}}));
}

}  // namespace
}  // namespace zz::e2e
