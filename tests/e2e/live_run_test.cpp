// Runs that outlast what the page is doing: a stop pressed in the HUD while the main page is busy
// drawing a long answer, a press that arrives after a later run began, a page loaded again while
// its run waits for an approval, call requests the bridge must refuse, and a second start on a
// data folder in use.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/estop.hpp"
#include "app/live_runs.hpp"
#include "app/single_instance.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/os/testing/child_process.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using Clock = std::chrono::steady_clock;

// A command called through the page's own bridge: {"ok": true, "v": reply} or {"ok": false,
// "e": error text}. `args` is a JavaScript expression.
Result<json, std::string> invoke(WebDriver& driver, const std::string& command,
                                 const std::string& args = "{}") {
  return driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZZ_BRIDGE__.invoke(" +
      json(command).dump() + ", " + args +
      ").then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));");
}

// The id of the session the page created for its send.
std::string only_session_id(WebDriver& driver) {
  auto sessions = invoke(driver, "list_sessions");
  if (!sessions.ok() || (*sessions)["v"].size() != 1) {
    ADD_FAILURE() << (sessions.ok() ? sessions->dump() : sessions.error());
    return {};
  }
  return (*sessions)["v"][0]["id"].get<std::string>();
}

Result<void, std::string> send_from_composer(WebDriver& driver, const std::string& text) {
  auto composer = driver.find("footer.composer textarea");
  if (!composer) return zz::err(composer.error());
  if (auto typed = driver.type(*composer, text); !typed) return typed;
  auto filled = driver.wait_for(
      "document.querySelector('footer.composer textarea').value === " + json(text).dump(),
      kPageWait);
  if (!filled) return zz::err(filled.error());
  auto send = driver.find_xpath("//footer[contains(@class,'composer')]//button[.='Send']");
  if (!send) return zz::err(send.error());
  return driver.click(*send);
}

// The streamed answer, one text delta an event, all in one write, then a file read the user is
// asked about: the run waits there while the page works through the deltas.
Reply burst_then_ask(const std::vector<std::string>& deltas) {
  std::string body;
  body.reserve(deltas.size() * 80);
  body += sse(R"({"model":"llama-e2e","choices":[{"delta":{"role":"assistant"}}]})");
  for (const auto& d : deltas) {
    body += sse(json{{"choices", json::array({{{"delta", {{"content", d}}}}})}}.dump());
  }
  body += sse(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"fs_read",)"
      R"("arguments":"{\"path\":\"notes.txt\"}"}}]},"finish_reason":"tool_calls"}]})");
  body += "data: [DONE]\n\n";
  Reply r = Reply::sse({});
  r.gap(std::chrono::milliseconds(0)).write(std::move(body));
  return r;
}

Reply short_answer(const std::string& text) {
  return Reply::sse(
      {sse(json{
           {"model", "llama-e2e"},
           {"choices", json::array({{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}})}}
               .dump()),
       "data: [DONE]\n\n"});
}

// Switches the session to the HUD's page, runs the async `script` there and comes back to the
// main page.
Result<json, std::string> in_hud(WebDriver& driver, const std::string& script) {
  auto main = driver.get("/window");
  if (!main) return main;
  auto handles = driver.get("/window/handles");
  if (!handles) return handles;
  for (const auto& h : *handles) {
    if (h == *main) continue;
    if (auto to = driver.post("/window", {{"handle", h}}); !to) return to;
    auto is_hud = driver.execute("return new URLSearchParams(location.search).has('hud');");
    if (is_hud && *is_hud == true) {
      auto done = driver.execute_async(script);
      (void)driver.post("/window", {{"handle", *main}});
      return done;
    }
  }
  (void)driver.post("/window", {{"handle", *main}});
  return zz::err(std::string("the HUD's page is not among the session's windows: ") +
                 handles->dump());
}

// Whether an assistant message of the list holds `expected` whole, once the page has drawn it.
bool page_shows(WebDriver& driver, const std::string& expected, std::chrono::milliseconds guard) {
  std::string last;
  const bool shown = eventually(
      [&] {
        auto text = driver.execute(
            "const ms = [...document.querySelectorAll('.messages > .msg.assistant')];"
            "return ms.map((m) => m.textContent).join('\\n');");
        if (!text.ok() || !text->is_string()) return false;
        last = text->get<std::string>();
        return last.find(expected) != std::string::npos;
      },
      guard);
  if (!shown) {
    ADD_FAILURE() << "shown (" << last.size() << " bytes): " << last.substr(0, 200) << " … "
                  << (last.size() > 200 ? last.substr(last.size() - 200) : "");
  }
  return shown;
}

struct BurstCase {
  const char* name;
  std::vector<std::string> deltas;
  std::string shown;  // what the page shows once every delta is drawn
};

std::vector<BurstCase> burst_cases() {
  std::vector<BurstCase> cases;
  BurstCase tiny{"20,000 tiny deltas", {}, ""};
  for (int i = 0; i < 20000; ++i) {
    tiny.deltas.push_back(std::to_string(i % 10));
    tiny.shown += tiny.deltas.back();
  }
  cases.push_back(std::move(tiny));
  BurstCase block{"one code block of 3,000 lines", {"```\n"}, ""};
  for (int i = 0; i < 3000; ++i) {
    block.deltas.push_back("line " + std::to_string(i) + " of the block\n");
    block.shown += block.deltas.back();
  }
  block.deltas.push_back("```\n");
  block.shown.pop_back();
  cases.push_back(std::move(block));
  return cases;
}

// The HUD's STOP, pressed while the main page works through a long streamed answer, stops the
// run at once: its page is not the main page, so its press waits for nothing there. The answer is
// drawn whole afterwards, and a run started after the stop is not touched by it.
// How many "estop" rows the program has written to its audit log.
int estop_rows(const Profile& profile) {
  storage::Db db =
      storage::testing::inspect(profile.data_dir() / std::string(storage::kDatabaseFileName));
  auto stmt = db.prepare("SELECT COUNT(*) FROM audit_log WHERE kind = 'estop'");
  if (!stmt || !stmt->step().ok()) return -1;
  return static_cast<int>(*stmt->column_int64(0));
}

// Which answer, and which stop button: the HUD's STOP or the main page's E-STOP.
struct LongAnswerCase {
  int answer;
  bool in_hud;
};

class LongAnswer : public ::testing::TestWithParam<LongAnswerCase> {};

TEST_P(LongAnswer, AStopPressDuringItStopsTheRunAtOnceAndNoLaterRun) {
  {
    const BurstCase c = burst_cases()[GetParam().answer];
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(GetParam().in_hud ? "the HUD's STOP" : "the page's E-STOP");
    FakeServer server;
    server.enqueue(burst_then_ask(c.deltas));
    server.enqueue(short_answer("After the stop."));
    Profile profile;
    profile.store_settings_for(server.url("/v1"), "llama-e2e", [](app::AppSettings& s) {
      s.approvals.per_tool["fs_read"] = approvals::ToolRule::ask;
    });
    auto driver = start_at_composer();
    ASSERT_TRUE(driver.ok()) << driver.error();

    // The HUD learns when the run, past the last delta, asks about the read: the press comes then,
    // while the main page may still be drawing the answer.
    auto listening = in_hud(*driver, R"JS(
      const done = arguments[arguments.length - 1];
      window.__asked = false;
      window.__ZZ_BRIDGE__.listen('approval-requested', () => { window.__asked = true; })
        .then(() => done(true), (e) => done(String(e)));
    )JS");
    ASSERT_TRUE(listening.ok() && *listening == true)
        << (listening.ok() ? listening->dump() : listening.error());
    ASSERT_TRUE(send_from_composer(*driver, "Say a lot").ok());
    ASSERT_TRUE(server.wait_for_requests(1, kPageWait));
    if (GetParam().in_hud) {
      // The press, and the HUD showing the stop the program answered with, timed in its page.
      auto took = in_hud(*driver, R"JS(
        const done = arguments[arguments.length - 1];
        const press = () => {
          const pressed = performance.now();
          document.querySelector('.hud .estop').click();
          (function poll() {
            if (document.querySelector('.hud-status').textContent === 'STOPPED')
              done(performance.now() - pressed);
            else if (performance.now() - pressed > 10000) done(null);
            else setTimeout(poll, 5);
          })();
        };
        const asked = performance.now();
        (function wait() {
          if (window.__asked) press();
          else if (performance.now() - asked > 25000) done('never asked');
          else setTimeout(wait, 5);
        })();
      )JS");
      ASSERT_TRUE(took.ok()) << took.error();
      ASSERT_TRUE(took->is_number()) << "the stop was not answered: " << took->dump();
      EXPECT_LT(took->get<double>(), 1000.0) << "the stop took " << took->dump() << " ms";
    } else {
      auto asked = in_hud(*driver, R"JS(
        const done = arguments[arguments.length - 1];
        const asked = performance.now();
        (function wait() {
          if (window.__asked) done(true);
          else if (performance.now() - asked > 25000) done('never asked');
          else setTimeout(wait, 5);
        })();
      )JS");
      ASSERT_TRUE(asked.ok() && *asked == true) << (asked.ok() ? asked->dump() : asked.error());
      // From the click in the main page to the stop's row in the program's audit log.
      const auto pressed = Clock::now();
      auto click = driver->execute(
          "document.querySelector('header.topbar button.estop').click();"
          "return true;");
      ASSERT_TRUE(click.ok()) << click.error();
      ASSERT_TRUE(eventually([&] { return estop_rows(profile) >= 1; }, std::chrono::seconds(30)));
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
      EXPECT_LT(took.count(), 1000) << "the stop took " << took.count() << " ms";
    }
    auto info = invoke(*driver, "app_info");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["v"]["estop_latched"], true);

    EXPECT_TRUE(page_shows(*driver, c.shown, std::chrono::seconds(150)));
    auto banner = driver->wait_for(
        "document.body.textContent.includes('Emergency stop: nothing runs until you click "
        "Resume.')",
        kPageWait);
    EXPECT_TRUE(banner.ok()) << banner.error();

    // Released, the next run goes to its end.
    auto resumed = invoke(*driver, "resume_after_estop");
    ASSERT_TRUE(resumed.ok() && (*resumed)["ok"] == true)
        << (resumed.ok() ? resumed->dump() : resumed.error());
    ASSERT_TRUE(send_from_composer(*driver, "And now?").ok());
    auto answered = driver->wait_for(
        "(() => { const send = [...document.querySelectorAll('footer.composer button')]"
        "  .find((b) => b.textContent === 'Send');"
        "  return !send.disabled && document.querySelector('.messages').textContent"
        "    .includes('After the stop.'); })()",
        kPageWait);
    EXPECT_TRUE(answered.ok()) << answered.error();
    info = invoke(*driver, "app_info");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["v"]["estop_latched"], false);
  }
}

// Answer 0: 20,000 tiny deltas; 1: one code block of 3,000 lines.
INSTANTIATE_TEST_SUITE_P(LiveRun, LongAnswer,
                         ::testing::Values(LongAnswerCase{0, true}, LongAnswerCase{1, true},
                                           LongAnswerCase{0, false}, LongAnswerCase{1, false}),
                         [](const ::testing::TestParamInfo<LongAnswerCase>& info) {
                           return std::string(info.param.answer == 0 ? "TinyDeltas" : "CodeBlock") +
                                  (info.param.in_hud ? "HudStop" : "PageEstop");
                         });

// A press that reaches the program after a later run began (its page was busy, say) stops none
// of that run: the run waiting for its approval goes on once approved, and the latch stays off.
TEST(LiveRun, AStopPressedBeforeARunBeganLeavesThatRunGoing) {
  FakeServer server;
  Profile profile;
  serve_a_read_that_asks(server, profile);
  server.enqueue(short_answer("Read it."));
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto before = driver->execute("return Date.now();");
  ASSERT_TRUE(before.ok()) << before.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ask_for_a_read(*driver).ok());

  auto late = invoke(*driver, "emergency_stop", "{ pressedAt: " + before->dump() + " }");
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(*late, (json{{"ok", false}, {"e", std::string(app::kLatePress)}}));
  auto info = invoke(*driver, "app_info");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["v"]["estop_latched"], false);

  auto approve = driver->find_xpath("//div[contains(@class,'approval')]//button[.='Approve once']");
  ASSERT_TRUE(approve.ok()) << approve.error();
  ASSERT_TRUE(driver->click(*approve).ok());
  auto answered = driver->wait_for(
      "document.querySelector('.messages').textContent.includes('Read it.')", kPageWait);
  EXPECT_TRUE(answered.ok()) << answered.error();
}

// A page loaded again while its run waits for an approval shows the run and the approval again;
// answering it there lets the run finish, and no second run starts in the session meanwhile.
TEST(LiveRun, AReloadDuringAPendingApprovalShowsItAgainAndItsAnswerWorks) {
  FakeServer server;
  Profile profile;
  serve_a_read_that_asks(server, profile);
  server.enqueue(short_answer("The notes are read."));
  {
    std::ofstream f(profile.work_dir() / "notes.txt");
    f << "notes\n";
  }
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  ASSERT_TRUE(ask_for_a_read(*driver).ok());

  auto reloaded = driver->post("/refresh", json::object());
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  auto asking = driver->wait_for(
      "document.querySelector('.modal-backdrop[role=dialog] #approval-title')?.textContent",
      kPageWait);
  ASSERT_TRUE(asking.ok()) << asking.error();
  EXPECT_EQ(*asking, "Approve fs_read?");
  auto send_disabled = driver->wait_for(
      "[...document.querySelectorAll('footer.composer button')]"
      "  .find((b) => b.textContent === 'Send')?.disabled === true",
      kPageWait);
  EXPECT_TRUE(send_disabled.ok()) << send_disabled.error();

  // The session has its run: a second send into it is refused, and nothing is stored for it.
  const std::string session = only_session_id(*driver);
  auto second = invoke(*driver, "send_message",
                       "{ sessionId: " + json(session).dump() +
                           ", text: 'again', images: [], model: null,"
                           "  onEvent: new window.__ZZ_BRIDGE__.Channel(() => {}) }");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, (json{{"ok", false}, {"e", std::string(app::kRunAlreadyGoing)}}));

  auto approve = driver->find_xpath("//div[contains(@class,'approval')]//button[.='Approve once']");
  ASSERT_TRUE(approve.ok()) << approve.error();
  ASSERT_TRUE(driver->click(*approve).ok());
  auto answered = driver->wait_for(
      "(() => { const send = [...document.querySelectorAll('footer.composer button')]"
      "  .find((b) => b.textContent === 'Send');"
      "  return !send.disabled && document.querySelector('.messages').textContent"
      "    .includes('The notes are read.'); })()",
      kPageWait);
  EXPECT_TRUE(answered.ok()) << answered.error();
  auto stored = invoke(*driver, "load_session", "{ sessionId: " + json(session).dump() + " }");
  ASSERT_TRUE(stored.ok()) << stored.error();
  std::vector<std::string> roles;
  for (const auto& m : (*stored)["v"]) roles.push_back(m["role"].get<std::string>());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(server.request_count(), 2u);
}

// Call requests whose body the engine cannot hand over safely are refused with a reason the page
// can read, and the program goes on answering.
TEST(LiveRun, ACallRequestWithABlobBodyIsRefusedAndTheProgramGoesOn) {
  Profile profile;
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  const pid_t pid = profile.program_pid();
  ASSERT_GT(pid, 0);
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"a Blob", "new Blob(['{}'])"},
      {"a text Blob", "new Blob(['{}'], { type: 'text/plain' })"},
      {"form data holding a Blob",
       "(() => { const f = new FormData(); f.append('b', new Blob(['{}']));"
       " return f; })()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = driver->execute_async(
        std::string("const done = arguments[arguments.length - 1];"
                    "fetch('/__bridge/call', { method: 'POST', headers: { 'X-Zz-Bridge': '1' },"
                    "  body: ") +
        c.body +
        " }).then(async (r) => done({ status: r.status, text: await r.text() }),"
        "  (e) => done({ error: String(e) }));");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (json{{"status", 415},
                             {"text",
                              "the bridge refused the call: its body is not text (a Blob or form "
                              "data is never read)"}}));
  }
  auto info = invoke(*driver, "app_info");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["ok"], true) << info->dump();
  EXPECT_EQ(::kill(pid, 0), 0) << "the program is gone";
  EXPECT_EQ(profile.program_pid(), pid);
}

// A second start on the folder of a running program says so and ends, leaving the first alone.
TEST(LiveRun, ASecondStartOnTheSameDataFolderIsRefusedWithItsText) {
  Profile profile;
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  const pid_t first = profile.program_pid();
  ASSERT_GT(first, 0);
  const auto output = profile.work_dir() / "second-start.txt";
  const auto second =
      platform::os::testing::run_process({ZZ_APP_UNDER_TEST}, {}, output, std::chrono::seconds(60));
  ASSERT_TRUE(second.finished) << "the second start went on running";
  EXPECT_EQ(second.exit_code, app::kAlreadyRunningExitCode);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(app::already_running_text(profile.data_dir(), true)), std::string::npos)
      << text.str();
  EXPECT_EQ(::kill(first, 0), 0);
  auto info = invoke(*driver, "app_info");
  ASSERT_TRUE(info.ok() && (*info)["ok"] == true) << (info.ok() ? info->dump() : info.error());
}

}  // namespace
}  // namespace zz::e2e
