// An answer stopped while it streams, on the real program with a scripted model: the text the
// user saw stays as the answer, marked as stopped, the bubble stops streaming, and a session
// opened again from the store shows the same.
#include <gtest/gtest.h>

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

// The last assistant message once nothing streams: its text and the mark under it.
Result<json, std::string> settled_answer(WebDriver& driver) {
  return driver.wait_for(
      "(() => { if (document.querySelector('.msg.streaming')) return null;"
      "  const ms = [...document.querySelectorAll('.messages > .msg.assistant')];"
      "  const m = ms[ms.length - 1];"
      "  const mark = m?.querySelector('.msg-broken-off');"
      "  return mark ? { text: m.textContent, mark: mark.textContent,"
      "                  cls: mark.className } : null; })()",
      kPageWait);
}

TEST(BrokenAnswer, AStoppedAnswerKeepsItsTextMarkedAndComesBackSoFromTheStore) {
  const std::string question = "Tell me a long story";
  // What the answer had streamed when it was stopped, ending inside a sentence.
  const std::string partial = "Once upon a time, in a blue shed, a";
  FakeServer server;
  Reply reply = Reply::sse(
      {sse(json{{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", "llama-e2e"},
                {"choices", json::array({{{"index", 0}, {"delta", {{"content", partial}}}}})}}
               .dump())});
  reply.hold_open();
  server.enqueue(std::move(reply));

  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e", [](app::settings::AppSettings&) {});
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();

  auto composer = driver->find("footer.composer textarea");
  ASSERT_TRUE(composer.ok()) << composer.error();
  ASSERT_TRUE(driver->type(*composer, question).ok());
  auto send = driver->find_xpath("//footer[contains(@class,'composer')]//button[.='Send']");
  ASSERT_TRUE(send.ok()) << send.error();
  ASSERT_TRUE(driver->click(*send).ok());

  auto streaming =
      driver->wait_for("document.querySelector('.msg.streaming')?.textContent.includes(" +
                           json(partial).dump() + ") || null",
                       kPageWait);
  ASSERT_TRUE(streaming.ok()) << streaming.error() << "\n"
                              << driver->execute("return document.body.innerHTML").value_or("");
  auto stop = driver->find("button[data-tip='Stop this run']");
  ASSERT_TRUE(stop.ok()) << stop.error();
  ASSERT_TRUE(driver->click(*stop).ok());

  auto answer = settled_answer(*driver);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE((*answer)["text"].get<std::string>().find(partial), std::string::npos) << *answer;
  EXPECT_EQ((*answer)["mark"], "Stopped.");
  EXPECT_NE((*answer)["cls"].get<std::string>().find("stopped"), std::string::npos);

  // Opened again from the store after a reload: the same text, the same mark.
  ASSERT_TRUE(driver->post("/refresh", json::object()).ok());
  auto listed =
      driver->wait_for("document.querySelector('nav.sessions li button.link')", kPageWait);
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto pick = driver->find("nav.sessions li button.link");
  ASSERT_TRUE(pick.ok()) << pick.error();
  ASSERT_TRUE(driver->click(*pick).ok());
  auto again = settled_answer(*driver);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE((*again)["text"].get<std::string>().find(partial), std::string::npos) << *again;
  EXPECT_EQ((*again)["mark"], "Stopped.");
  EXPECT_EQ(server.request_count(), 1u) << "a stopped answer is not asked for again";
}

}  // namespace
}  // namespace zz::e2e
