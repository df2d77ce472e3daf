// The chat as the user sees it: a message typed and sent in the page, a file read that the
// approval dialog asks about and the user approves, the answer streamed into the message list,
// and the whole conversation shown again from the store after the page is reloaded.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "approvals/policy.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;

// The messages of the list as the page shows them: the classes of each and its text.
struct ShownMessage {
  std::string cls;
  std::string text;
};

// Waits until the message list shows `count` messages and returns them.
std::vector<ShownMessage> wait_for_messages(WebDriver& driver, std::size_t count) {
  auto shown = driver.wait_for(
      "(() => { const ms = [...document.querySelectorAll('.messages > .msg')];"
      "  return ms.length === " +
          std::to_string(count) +
          " ? ms.map((m) => ({ cls: m.className, text: m.textContent })) : null; })()",
      kPageWait);
  std::vector<ShownMessage> out;
  if (!shown.ok()) {
    auto now = driver.execute(
        "return [...document.querySelectorAll('.messages > .msg')]"
        ".map((m) => m.className + ': ' + m.textContent);");
    ADD_FAILURE() << shown.error() << "\nshown: " << (now.ok() ? now->dump() : now.error());
    return out;
  }
  for (const auto& m : *shown) out.push_back({m["cls"], m["text"]});
  return out;
}

// The stored conversation of one approved file read: the question, the call, its result with
// the file's text, and the answer.
void expect_conversation(const std::vector<ShownMessage>& shown, const std::string& question,
                         const std::string& file_text, const std::string& answer) {
  ASSERT_EQ(shown.size(), 4u);
  struct Expected {
    const char* cls;
    std::vector<std::string> texts;
  };
  const Expected expected[] = {
      {"msg user", {question}},
      {"msg assistant", {"fs_read"}},
      {"msg tool", {"result of fs_read", file_text}},
      {"msg assistant", {answer}},
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i) + ": " + shown[i].text);
    EXPECT_EQ(shown[i].cls, expected[i].cls);
    for (const auto& t : expected[i].texts) {
      EXPECT_NE(shown[i].text.find(t), std::string::npos) << t;
    }
  }
}

TEST(ChatApproval, FileReadApprovedInTheDialogAnswersAndTheSessionComesBackFromTheStore) {
  const std::string file_text = "The lantern hangs in the blue shed.";
  const std::string question = "Where is the lantern? See notes.txt";
  const std::string answer = "The lantern hangs in the blue shed, says notes.txt.";

  FakeServer server;
  // First turn: the model asks for the file, its arguments split over two chunks.
  server.enqueue(Reply::sse(
      {sse(R"({"model":"llama-e2e","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
           R"("function":{"name":"fs_read","arguments":"{\"path\":"}}]}}]})"),
       sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":)"
           R"({"arguments":"\"notes.txt\"}"}}]},"finish_reason":"tool_calls"}]})"),
       sse(R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":9}})"),
       "data: [DONE]\n\n"}));
  // Second turn: the answer, streamed in two pieces.
  server.enqueue(Reply::sse(
      {sse(R"({"model":"llama-e2e","choices":[{"delta":{"content":"The lantern hangs in the"}}]})"),
       sse(R"({"choices":[{"delta":{"content":" blue shed, says notes.txt."},)"
           R"("finish_reason":"stop"}]})"),
       sse(R"({"choices":[],"usage":{"prompt_tokens":70,"completion_tokens":12}})"),
       "data: [DONE]\n\n"}));

  Profile profile;
  {
    std::ofstream f(profile.work_dir() / "notes.txt");
    f << file_text << "\n";
  }
  // A read of the workspace would run unasked; the rule for fs_read makes it ask.
  profile.store_settings_for(server.url("/v1"), "llama-e2e", [](app::settings::AppSettings& s) {
    s.approvals.per_tool["fs_read"] = approvals::ToolRule::ask;
  });

  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();

  // Type the question into the composer and press Send.
  auto composer = driver->find("footer.composer textarea");
  ASSERT_TRUE(composer.ok()) << composer.error();
  auto typed = driver->type(*composer, question);
  ASSERT_TRUE(typed.ok()) << typed.error();
  auto value = driver->wait_for(
      "document.querySelector('footer.composer textarea').value === " + json(question).dump(),
      kPageWait);
  ASSERT_TRUE(value.ok()) << value.error();
  auto send = driver->find_xpath("//footer[contains(@class,'composer')]//button[.='Send']");
  ASSERT_TRUE(send.ok()) << send.error();
  auto sent = driver->click(*send);
  ASSERT_TRUE(sent.ok()) << sent.error();

  // The dialog asks about the read while the run waits for the answer.
  auto heading = driver->wait_for(
      "document.querySelector('.modal-backdrop[role=dialog] #approval-title')"
      "?.textContent",
      kPageWait);
  ASSERT_TRUE(heading.ok()) << heading.error();
  EXPECT_EQ(*heading, "Approve fs_read?");
  auto dialog = driver->execute(R"JS(
    const box = document.querySelector('.modal.approval');
    return { risk: box.querySelector('.risk').textContent,
             summary: box.querySelector('.summary').textContent,
             meta: box.querySelector('.meta').textContent };
  )JS");
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  EXPECT_EQ((*dialog)["risk"], "read-only");
  EXPECT_NE((*dialog)["summary"].get<std::string>().find("notes.txt"), std::string::npos)
      << dialog->dump();
  EXPECT_NE((*dialog)["meta"].get<std::string>().find("tool `fs_read` is set to Ask"),
            std::string::npos)
      << dialog->dump();
  EXPECT_EQ(server.request_count(), 1u) << "the run went on before the user answered";

  // The keyboard stays with the dialog: Tab and Shift+Tab go round its buttons and the stop,
  // never to the tabs or the composer behind it.
  {
    SCOPED_TRACE("keyboard in the dialog");
    auto where = [&]() -> std::string {
      auto at = driver->execute(R"JS(
        const a = document.activeElement;
        if (a && a.closest('.modal.approval')) return 'dialog:' + a.textContent.trim();
        if (a && a.matches('.topbar .estop')) return 'stop';
        return 'behind:' + (a ? a.tagName + ' ' + a.textContent.trim().slice(0, 20) : 'none');
      )JS");
      return at.ok() && at->is_string() ? at->get<std::string>() : "error";
    };
    EXPECT_EQ(where().rfind("dialog:", 0), 0u) << "the dialog takes the focus as it opens";
    const std::string tab = "\xEE\x80\x84";    // U+E004, the WebDriver Tab key
    const std::string shift = "\xEE\x80\x88";  // U+E008, Shift
    auto buttons =
        driver->execute("return document.querySelectorAll('.modal.approval button').length;");
    ASSERT_TRUE(buttons.ok()) << buttons.error();
    const std::size_t ring = buttons->get<std::size_t>() + 1;  // and the stop
    for (const bool back : {false, true}) {
      std::vector<std::string> seen;
      for (int i = 0; i < 12; ++i) {
        json keys = json::array();
        if (back) keys.push_back({{"type", "keyDown"}, {"value", shift}});
        keys.push_back({{"type", "keyDown"}, {"value", tab}});
        keys.push_back({{"type", "keyUp"}, {"value", tab}});
        if (back) keys.push_back({{"type", "keyUp"}, {"value", shift}});
        auto pressed = driver->post(
            "/actions",
            {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
        ASSERT_TRUE(pressed.ok()) << pressed.error();
        seen.push_back(where());
      }
      std::string order;
      for (const auto& w : seen) order += w + " | ";
      SCOPED_TRACE(order);
      for (const auto& w : seen) {
        EXPECT_TRUE(w.rfind("dialog:", 0) == 0 || w == "stop")
            << (back ? "Shift+Tab: " : "Tab: ") << w;
      }
      ASSERT_LT(ring, seen.size());
      EXPECT_EQ(seen[ring], seen[0]) << (back ? "Shift+Tab" : "Tab") << " goes round";
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), ring)
          << (back ? "Shift+Tab" : "Tab") << " reaches every button and the stop";
    }
    // Keys held by the sequences are let go; a failure here changes nothing the test reads.
    (void)driver->remove("/actions");
  }

  auto approve = driver->find_xpath("//div[contains(@class,'approval')]//button[.='Approve once']");
  ASSERT_TRUE(approve.ok()) << approve.error();
  auto approved = driver->click(*approve);
  ASSERT_TRUE(approved.ok()) << approved.error();

  auto closed = driver->wait_for("!document.querySelector('.modal-backdrop')", kPageWait);
  EXPECT_TRUE(closed.ok()) << closed.error();
  // Once answered, the focus is the composer's again.
  auto refocused = driver->wait_for(
      "document.activeElement === document.querySelector('footer.composer textarea')", kPageWait);
  EXPECT_TRUE(refocused.ok()) << refocused.error();
  // The run is over once Send is enabled again and nothing streams any more.
  auto over = driver->wait_for(
      "(() => { const send = [...document.querySelectorAll('footer.composer button')]"
      "  .find((b) => b.textContent === 'Send');"
      "  return !send.disabled && !document.querySelector('.msg.streaming')"
      "    && document.querySelector('.messages').textContent.includes(" +
          json(answer).dump() + "); })()",
      kPageWait);
  ASSERT_TRUE(over.ok()) << over.error();

  // The second turn carried the call and its result, read from the workspace file.
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(5)));
  EXPECT_EQ(server.request_count(), 2u);
  json second = json::parse(server.requests()[1].body, nullptr, false);
  ASSERT_TRUE(second.is_object()) << server.requests()[1].body;
  const json* call = nullptr;
  const json* result = nullptr;
  for (const auto& m : second["messages"]) {
    if (m["role"] == "assistant" && m.contains("tool_calls")) call = &m;
    if (m["role"] == "tool") result = &m;
  }
  ASSERT_NE(call, nullptr) << second.dump();
  ASSERT_NE(result, nullptr) << second.dump();
  EXPECT_EQ((*call)["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ((*call)["tool_calls"][0]["function"]["name"], "fs_read");
  EXPECT_EQ((*result)["tool_call_id"], "call_1");
  ASSERT_TRUE((*result)["content"].is_string()) << result->dump();
  EXPECT_NE((*result)["content"].get<std::string>().find(file_text), std::string::npos)
      << result->dump();

  // At the end of the run the stored messages take the place of the page's own copies.
  {
    SCOPED_TRACE("after the run");
    expect_conversation(wait_for_messages(*driver, 4), question, file_text, answer);
  }

  // A reload starts the page afresh: no session is selected until the user picks it again,
  // and what it shows then comes from the store.
  auto reloaded = driver->post("/refresh", json::object());
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  auto listed = driver->wait_for(
      "document.querySelector('nav.sessions li button.link')?.textContent", kPageWait);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, question);
  auto empty = driver->execute("return document.querySelectorAll('.messages > .msg').length;");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, 0);
  auto pick = driver->find("nav.sessions li button.link");
  ASSERT_TRUE(pick.ok()) << pick.error();
  auto picked = driver->click(*pick);
  ASSERT_TRUE(picked.ok()) << picked.error();
  {
    SCOPED_TRACE("after the reload");
    expect_conversation(wait_for_messages(*driver, 4), question, file_text, answer);
  }
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace zz::e2e
