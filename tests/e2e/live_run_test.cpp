// Runs that outlast what the page is doing: a stop pressed in the HUD while the main page is busy
// drawing a long answer, a press that arrives after a later run began, a page loaded again while
// its run waits for an approval, call requests the bridge must refuse, and a second start on a
// data folder in use.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/emergency_stop.hpp"
#include "app/shell/live_runs.hpp"
#include "app/shell/single_instance.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/os/testing/child_process.hpp"
#include "platform/webhost/testing/process_tree.hpp"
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

// A round trip through the page's one stream from the program: a reply to a call made now comes
// after every event the program sent the page before it, and two frames after it the page has
// drawn what those events changed. True once that is so.
bool page_settled(WebDriver& driver) {
  auto done = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke('app_info', {})
      .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))),
            (e) => done(String(e)));
  )JS");
  return done.ok() && *done == true;
}

// Whether the last answer, read through as its reader reads it (from its top to its bottom, a
// view at a time, by the page's own browser suite's reader), holds `expected` whole. A long plain
// text draws only its pieces near the view, so the text in the page at one moment is never all
// of it.
bool page_shows(WebDriver& driver, const std::string& expected, std::chrono::milliseconds guard) {
  std::ifstream file(ZZ_READ_ANSWER_JS);
  std::stringstream source;
  source << file.rdbuf();
  std::string reader = source.str();
  for (std::size_t at = 0; (at = reader.find("export ", at)) != std::string::npos;) {
    reader.erase(at, 7);
  }
  if (reader.find("function readAnswer") == std::string::npos) {
    ADD_FAILURE() << "no reader in " << ZZ_READ_ANSWER_JS;
    return false;
  }
  // Each read is bounded below the driver's script time-out; one that saw less is tried again
  // until `guard` passes, as the page may still be drawing the answer.
  std::string last;
  const bool shown = eventually(
      [&] {
        auto read = driver.execute_async(reader +
                                         "\nconst done = arguments[arguments.length - 1];"
                                         "readAnswer(25000).then((t) => done(t),"
                                         "  (e) => done({ error: String(e) }));");
        if (!read.ok() || !read->is_string()) {
          last = read.ok() ? read->dump() : read.error();
          return false;
        }
        last = read->get<std::string>();
        return last.find(expected) != std::string::npos;
      },
      guard);
  if (!shown) {
    ADD_FAILURE() << "read (" << last.size() << " of " << expected.size()
                  << " bytes): " << last.substr(0, 200) << " … "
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
  // Digits that never repeat for long, so that where each view of the answer goes on in it is
  // never in doubt.
  BurstCase tiny{"20,000 tiny deltas", {}, ""};
  std::uint32_t digits = 12345;
  for (int i = 0; i < 20000; ++i) {
    digits = digits * 1103515245u + 12345u;
    tiny.deltas.push_back(std::to_string((digits >> 16) % 10));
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
    profile.store_settings_for(server.url("/v1"), "llama-e2e", [](app::settings::AppSettings& s) {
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
      // Its speed is printed for the record, not held to a figure on a loaded machine; the
      // poll's own bound fails a press that is never answered.
      std::cout << "HUD stop, press to STOPPED: " << took->get<double>() << " ms\n";
      RecordProperty("press_to_stopped_ms", std::to_string(took->get<double>()));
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
      std::cout << "page E-STOP, click to audit row: " << took.count() << " ms\n";
      RecordProperty("click_to_audit_ms", std::to_string(took.count()));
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

// A press from the HUD that had been told of no run yet (its page was busy, say) stops none of
// the run the main page started after it: the run waiting for its approval goes on once
// approved, and the latch stays off.
TEST(LiveRun, AStopPressedBeforeARunBeganLeavesThatRunGoing) {
  FakeServer server;
  Profile profile;
  serve_a_read_that_asks(server, profile);
  server.enqueue(short_answer("Read it."));
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  ASSERT_TRUE(ask_for_a_read(*driver).ok());

  auto late = in_hud(*driver, R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke('emergency_stop', { seenRun: 0 })
      .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(*late, (json{{"ok", false}, {"e", std::string(app::shell::kLatePress)}}));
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

// The page sends its next message from inside its handling of run_finished, run after run: the
// run has left its session by the time its end is heard, so no send is refused.
TEST(LiveRun, ASendMadeOnHearingRunFinishedIsTakenEveryTime) {
  constexpr int kRuns = 40;
  FakeServer server;
  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e");
  for (int i = 0; i < kRuns; ++i) server.enqueue(short_answer("answer " + std::to_string(i)));
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto chained = driver->post("/execute/async", {{"script", R"JS(
    const done = arguments[arguments.length - 1];
    const B = window.__ZZ_BRIDGE__;
    const wanted = arguments[0];
    let finished = 0;
    B.invoke('create_session', { title: 'chain' }).then((s) => {
      const send = () => {
        const ch = new B.Channel((e) => {
          if (e.type !== 'run_finished') return;
          finished += 1;
          if (finished === wanted) done({ ok: true, finished });
          else send();
        });
        B.invoke('send_message',
            { sessionId: s.id, text: 'go ' + finished, images: [], model: null, onEvent: ch })
          .catch((e) => done({ ok: false, finished, e: String(e) }));
      };
      send();
    }, (e) => done({ ok: false, finished, e: String(e) }));
  )JS"},
                                                 {"args", json::array({kRuns})}});
  ASSERT_TRUE(chained.ok()) << chained.error();
  EXPECT_EQ(*chained, (json{{"ok", true}, {"finished", kRuns}}));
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
  EXPECT_EQ(*second, (json{{"ok", false}, {"e", std::string(app::shell::kRunAlreadyGoing)}}));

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
  EXPECT_EQ(second.exit_code, app::shell::kAlreadyRunningExitCode);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(app::shell::already_running_text(profile.data_dir(), true)),
            std::string::npos)
      << text.str();
  EXPECT_EQ(::kill(first, 0), 0);
  auto info = invoke(*driver, "app_info");
  ASSERT_TRUE(info.ok() && (*info)["ok"] == true) << (info.ok() ? info->dump() : info.error());
}

// ---- every entrance of the page's E-STOP ---------------------------------------------------

// A model reply that runs one shell command.
Reply runs_command(const std::string& command) {
  const std::string args = json{{"command", command}}.dump();
  return Reply::sse(
      {sse(json{
           {"model", "llama-e2e"},
           {"choices", json::array({{{"delta",
                                      {{"tool_calls", json::array({{{"index", 0},
                                                                    {"id", "call_sleep"},
                                                                    {"function",
                                                                     {{"name", "shell_exec"},
                                                                      {"arguments", args}}}}})}}},
                                     {"finish_reason", "tool_calls"}}})}}
               .dump()),
       "data: [DONE]\n\n"});
}

// The `sleep` processes below the program.
std::vector<pid_t> sleeps_of(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t p : platform::webhost::testing::process_tree(program)) {
    if (platform::webhost::testing::executable_name(p) == "sleep") out.push_back(p);
  }
  return out;
}

enum class Situation {
  dialog_open,     // another session's run waits in the approval dialog
  send_then_stop,  // a send and the press in one tick of the page
  drawing_5mb,     // the main page draws a 5 MB answer
};

struct StopCase {
  const char* name;
  Situation situation;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopEntrance : public ::testing::TestWithParam<StopCase> {};

// Whatever the page was doing, a press of its E-STOP latches the stop and ends every run: a
// `sleep 1000` another session's run started is killed, a pending approval is refused, and a run
// sent in the same tick as the press does not go on. Both times are written to the test's log.
TEST_P(StopEntrance, ThePagesEstopLatchesAndEndsEveryRun) {
  const StopCase& c = GetParam();
  FakeServer server;
  Profile profile;
  server.enqueue(runs_command("sleep 1000"));
  if (c.situation == Situation::dialog_open) {
    server.enqueue(Reply::sse(
        {"data: "
         R"({"model":"llama-e2e","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
         R"("function":{"name":"fs_read","arguments":"{\"path\":\"notes.txt\"}"}}]},)"
         R"("finish_reason":"tool_calls"}]})"
         "\n\n",
         "data: [DONE]\n\n"}));
  }
  if (c.situation == Situation::drawing_5mb) {
    std::vector<std::string> deltas;
    const std::string line =
        "A line of a long answer, drawn while the stop is pressed: 0123456789.\n";
    for (std::size_t size = 0; size < 5u * 1024 * 1024; size += line.size()) deltas.push_back(line);
    server.enqueue(burst_then_ask(deltas));
  }
  for (int i = 0; i < 4; ++i) server.enqueue(short_answer("Not stopped."));
  profile.store_settings_for(server.url("/v1"), "llama-e2e", [](app::settings::AppSettings& s) {
    s.shell.enabled = true;
    s.approvals.per_tool["shell_exec"] = approvals::ToolRule::auto_;
    s.approvals.per_tool["fs_read"] = approvals::ToolRule::ask;
  });
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  const pid_t program = profile.program_pid();
  ASSERT_NE(program, 0);

  // Another session's run starts `sleep 1000` and waits for it.
  auto sleeping = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const B = window.__ZZ_BRIDGE__;
    B.invoke('create_session', { title: 'sleeper' }).then((s) => {
      const ch = new B.Channel(() => {});
      return B.invoke('send_message',
        { sessionId: s.id, text: 'sleep', images: [], model: null, onEvent: ch });
    }).then((id) => done({ ok: true, id }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(sleeping.ok() && (*sleeping)["ok"] == true)
      << (sleeping.ok() ? sleeping->dump() : sleeping.error());
  ASSERT_TRUE(eventually([&] { return !sleeps_of(program).empty(); }))
      << "the run's `sleep 1000` never started";

  Clock::time_point pressed;
  json sent_in_tick;
  switch (c.situation) {
    case Situation::dialog_open: {
      ASSERT_TRUE(ask_for_a_read(*driver).ok());
      auto estop = driver->find("header.topbar button.estop");
      ASSERT_TRUE(estop.ok()) << estop.error();
      // A pointer click at the button's place: it reaches the button only if nothing covers it.
      pressed = Clock::now();
      auto clicked = driver->click(*estop);
      ASSERT_TRUE(clicked.ok()) << clicked.error();
      break;
    }
    case Situation::drawing_5mb: {
      ASSERT_TRUE(send_from_composer(*driver, "Say a lot").ok());
      ASSERT_TRUE(server.wait_for_requests(2, kPageWait));
      // The page is drawing the answer: its first lines are there.
      ASSERT_TRUE(eventually([&] {
        auto drawn = driver->execute(
            "return [...document.querySelectorAll('.messages > .msg.assistant')]"
            ".some((m) => m.textContent.includes('A line of a long answer'));");
        return drawn.ok() && *drawn == true;
      })) << "the page never drew the long answer";
      // The click enters when the page's thread takes it, as a user's would.
      pressed = Clock::now();
      auto click = driver->execute(
          "document.querySelector('header.topbar button.estop').click(); return true;");
      ASSERT_TRUE(click.ok()) << click.error();
      break;
    }
    case Situation::send_then_stop: {
      pressed = Clock::now();
      auto tick = driver->execute(R"JS(
        const B = window.__ZZ_BRIDGE__;
        window.__sent = null;
        window.__finished = null;
        B.invoke('create_session', { title: 'in one tick' }).then((s) => {
          const ch = new B.Channel((e) => { if (e.type === 'run_finished') window.__finished = e; });
          B.invoke('send_message',
              { sessionId: s.id, text: 'go', images: [], model: null, onEvent: ch })
            .then((id) => { window.__sent = { ok: true, id }; },
                  (e) => { window.__sent = { ok: false, e: String(e) }; });
          document.querySelector('header.topbar button.estop').click();
        });
        return true;
      )JS");
      ASSERT_TRUE(tick.ok()) << tick.error();
      break;
    }
  }

  ASSERT_TRUE(eventually([&] { return estop_rows(profile) >= 1; }, std::chrono::seconds(30)));
  const auto latched = Clock::now();
  auto info = invoke(*driver, "app_info");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["v"]["estop_latched"], true);

  // The last effect: the sleep is gone, and what the situation had going ended.
  auto ended = [&] {
    if (!sleeps_of(program).empty()) return false;
    auto runs = invoke(*driver, "live_runs");
    if (!runs.ok() || !(*runs)["v"].empty()) return false;
    if (c.situation == Situation::dialog_open) {
      auto dialog = driver->execute("return !!document.querySelector('.modal.approval');");
      if (!dialog.ok() || *dialog != false) return false;
    }
    if (c.situation == Situation::send_then_stop) {
      auto r = driver->execute("return { sent: window.__sent, finished: window.__finished };");
      if (!r.ok() || (*r)["sent"].is_null()) return false;
      if ((*r)["sent"]["ok"] == true && (*r)["finished"].is_null()) return false;
      sent_in_tick = *r;
    }
    return true;
  };
  ASSERT_TRUE(eventually(ended, std::chrono::seconds(30))) << "something went on after the stop";
  const auto last = Clock::now();
  if (c.situation == Situation::send_then_stop) {
    // Either the send was refused by the latch, or its run ended by the stop: never completed.
    if (sent_in_tick["sent"]["ok"] == true) {
      EXPECT_EQ(sent_in_tick["finished"]["outcome"]["kind"], "e_stopped") << sent_in_tick.dump();
    } else {
      EXPECT_NE(sent_in_tick["sent"]["e"].get<std::string>().find("Emergency stop"),
                std::string::npos)
          << sent_in_tick.dump();
    }
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.body.find("\"go\""), std::string::npos)
        << "the run sent in the tick reached the model";
  }
  const auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - pressed).count();
  };
  std::cout << "stop timing: " << c.name << ": press to latch " << ms(latched)
            << " ms, press to last effect " << ms(last) << " ms\n";
  RecordProperty("press_to_latch_ms", std::to_string(ms(latched)));
  RecordProperty("press_to_last_effect_ms", std::to_string(ms(last)));
}

INSTANTIATE_TEST_SUITE_P(
    LiveRun, StopEntrance,
    ::testing::Values(StopCase{"DialogOpen", Situation::dialog_open},
                      StopCase{"SendThenStopInOneTick", Situation::send_then_stop},
                      StopCase{"Drawing5MbAnswer", Situation::drawing_5mb}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// What the pages show of the stop follows the program alone: the HUD's page sending "estop" is
// refused and changes nothing the main page shows, and no address of our own origin replaces
// the main page.
TEST(LiveRun, NoPageChangesTheStopShownOrReplacesTheMainPage) {
  FakeServer server;
  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e");
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  ASSERT_TRUE(driver->execute("window.__main_page = true; return true;").ok());

  for (const bool latched : {true, false}) {
    SCOPED_TRACE(latched ? "a forged latch" : "a forged release");
    auto forged = in_hud(*driver, R"JS(
      const done = arguments[arguments.length - 1];
      window.__ZZ_BRIDGE__.invoke('plugin:event|emit',
          { event: 'estop', payload: { latched: )JS" +
                                      std::string(latched ? "true" : "false") +
                                      R"JS( } })
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
    )JS");
    ASSERT_TRUE(forged.ok()) << forged.error();
    EXPECT_EQ((*forged)["ok"], false) << forged->dump();
    // Had the program sent the forged event on, the page would have handled it by now.
    ASSERT_TRUE(page_settled(*driver));
    auto shown = driver->execute(
        "return { button: document.querySelector('header.topbar button.estop').textContent,"
        "  composer: document.querySelector('footer.composer textarea').disabled };");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_EQ(*shown, (json{{"button", "■ E-STOP"}, {"composer", false}}));
  }

  const char* away[] = {"zov://localhost/index.html?hud=1", "zov://localhost/__bridge/events",
                        "zov://localhost/__bridge/call",    "zov://localhost/",
                        "zov://localhost/index.html?x=1",   "zov://localhost/assets/"};
  for (const char* to : away) {
    SCOPED_TRACE(to);
    ASSERT_TRUE(driver->execute("location.href = " + json(to).dump() + "; return true;").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto still = driver->execute(
        "return { main: window.__main_page === true, href: location.href,"
        "  estop: !!document.querySelector('header.topbar button.estop') };");
    ASSERT_TRUE(still.ok()) << still.error();
    EXPECT_EQ(*still,
              (json{{"main", true}, {"href", "zov://localhost/index.html"}, {"estop", true}}));
  }
}

}  // namespace
}  // namespace zz::e2e
