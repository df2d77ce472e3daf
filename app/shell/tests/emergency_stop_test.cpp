// The emergency stop and the run-control commands against a state built as at start-up: every
// run cancelled, every pending approval refused, held input released (also when the desktop
// fails or hangs), the audit row and the "estop" event even when the store fails; pausing,
// resuming and stopping single runs, and the resume refusal while the stop is latched.
#include "app/shell/emergency_stop.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include "app/shell/live_runs.hpp"
#include "app/shell/run_commands.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/text/time.hpp"

namespace zz::app::shell {
namespace {

using namespace std::chrono_literals;
using platform::runtime::CancelToken;
using testing::audit_rows;
using testing::StateFixture;

// A desktop whose release of held input is recorded, fails, or hangs until let go.
class FakeDesktop final : public platform::desktop::DesktopBackend {
 public:
  enum class Mode { ok, fail, hang };
  explicit FakeDesktop(Mode mode) : mode_(mode) {}
  platform::desktop::ComputerInfo info() override { return {}; }
  Result<std::vector<platform::desktop::MonitorInfo>, std::string> monitors() override {
    return std::vector<platform::desktop::MonitorInfo>{};
  }
  platform::desktop::InputResult<void> release_all() override {
    releases.fetch_add(1);
    if (mode_ == Mode::hang) let_go.wait_for(30s);
    if (mode_ == Mode::fail) {
      return platform::desktop::input_error(platform::desktop::InputErrorKind::unavailable,
                                            "cannot open the input backend: none");
    }
    return {};
  }
  std::atomic<int> releases{0};
  CancelToken let_go;

 private:
  Mode mode_;
};

// A run waiting for the user in the hub, on its own thread.
struct WaitingApproval {
  std::thread thread;
  std::optional<approvals::ApprovalResponse> answer;
  CancelToken stop;
  WaitingApproval(approvals::ApprovalHub& hub, std::string id) {
    thread = std::thread([this, &hub, id] {
      approvals::ApprovalRequest request;
      request.id = id;
      answer = hub.request_approval(request, stop);
    });
  }
  ~WaitingApproval() {
    stop.cancel();
    if (thread.joinable()) thread.join();
  }
};

bool wait_pending(approvals::ApprovalHub& hub, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (hub.pending_count() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(EmergencyStop, TriggerCancelsEveryRunRefusesEveryApprovalReleasesInputAndTellsEveryWindow) {
  platform::runtime::Runtime runtime;
  StateFixture f(&runtime);
  AppState& s = *f.state;
  auto desktop = std::make_shared<FakeDesktop>(FakeDesktop::Mode::ok);
  s.computer->backend = desktop;

  CancelToken run_a, run_b;
  s.runs->insert("run-a", run_a, tools::PauseSignal());
  s.runs->insert("run-b", run_b, tools::PauseSignal());
  const CancelToken derived = s.estop->run_token();
  {
    WaitingApproval first(*s.approvals, "req-1");
    WaitingApproval second(*s.approvals, "req-2");
    ASSERT_TRUE(wait_pending(*s.approvals, 2));

    trigger_emergency_stop(s, "hotkey");

    first.thread.join();
    second.thread.join();
    for (auto* w : {&first, &second}) {
      ASSERT_TRUE(w->answer.has_value());
      EXPECT_EQ(*w->answer, approvals::ApprovalResponse::deny(std::string(kEstopReason)));
    }
  }
  EXPECT_TRUE(s.estop->latched());
  EXPECT_TRUE(run_a.is_cancelled());
  EXPECT_TRUE(run_b.is_cancelled());
  EXPECT_TRUE(derived.is_cancelled());
  EXPECT_EQ(s.approvals->pending_count(), 0u);
  EXPECT_EQ(desktop->releases.load(), 1);
  // The maps are the runs' own business: the stop leaves their entries in place.
  EXPECT_TRUE(s.runs->stop_token("run-a").has_value());

  auto rows = audit_rows(f.db_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "estop");
  EXPECT_TRUE(rows[0].run_id_null);
  EXPECT_TRUE(rows[0].tool_null);
  EXPECT_EQ(rows[0].detail["source"], "hotkey");
  const std::string at = rows[0].detail["at"];
  EXPECT_TRUE(at.size() > 6 && at.substr(at.size() - 6) == "+00:00") << at;
  EXPECT_TRUE(platform::text::parse_rfc3339(at).has_value()) << at;
  EXPECT_EQ(rows[0].detail.size(), 2u);

  EXPECT_EQ(f.events->named(kEstopEvent),
            (std::vector<testing::SentEvent>{{"estop", R"({"latched":true,"source":"hotkey"})"}}));
}

TEST(EmergencyStop, EveryTriggerAndEveryClearActsAgainWhateverTheLatchWas) {
  StateFixture f;
  AppState& s = *f.state;
  trigger_emergency_stop(s, "button");
  CancelToken late;  // a run registered while latched is cancelled by the next trigger
  s.runs->insert("late", late, tools::PauseSignal());
  trigger_emergency_stop(s, "quit");
  EXPECT_TRUE(late.is_cancelled());
  clear_emergency_stop(s);
  EXPECT_FALSE(s.estop->latched());
  clear_emergency_stop(s);  // not latched: still a row and an event

  std::vector<std::string> kinds;
  for (auto& r : audit_rows(f.db_path())) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"estop", "estop", "estop_resume", "estop_resume"}));
  EXPECT_EQ(audit_rows(f.db_path())[1].detail["source"], "quit");
  EXPECT_EQ(audit_rows(f.db_path())[2].detail.size(), 1u);  // only "at"

  std::vector<std::string> payloads;
  for (auto& e : f.events->named(kEstopEvent)) payloads.push_back(e.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"latched":true,"source":"button"})",
                                                R"({"latched":true,"source":"quit"})",
                                                R"({"latched":false})", R"({"latched":false})"}));
  // After a clear, new runs derive from a fresh token.
  EXPECT_FALSE(s.estop->run_token().is_cancelled());
}

TEST(EmergencyStop, AFailingStoreOrDesktopKeepsNoLaterStepFromRunning) {
  platform::runtime::Runtime runtime;
  StateFixture f(&runtime);
  AppState& s = *f.state;
  auto desktop = std::make_shared<FakeDesktop>(FakeDesktop::Mode::fail);
  s.computer->backend = desktop;
  {
    storage::Db db = storage::testing::inspect(f.db_path());
    ASSERT_TRUE(db.exec("DROP TABLE audit_log").ok());
  }
  CancelToken run;
  s.runs->insert("run", run, tools::PauseSignal());
  trigger_emergency_stop(s, "tray");
  EXPECT_TRUE(s.estop->latched());
  EXPECT_TRUE(run.is_cancelled());
  EXPECT_EQ(desktop->releases.load(), 1);
  clear_emergency_stop(s);
  EXPECT_FALSE(s.estop->latched());
  std::vector<std::string> payloads;
  for (auto& e : f.events->named(kEstopEvent)) payloads.push_back(e.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"latched":true,"source":"tray"})",
                                                R"({"latched":false})"}));
}

TEST(EmergencyStop, AHangingDesktopDelaysTheTriggerOnlyByTheBoundedWait) {
  platform::runtime::Runtime runtime;
  StateFixture f(&runtime);
  AppState& s = *f.state;
  auto desktop = std::make_shared<FakeDesktop>(FakeDesktop::Mode::hang);
  s.computer->backend = desktop;
  const auto started = std::chrono::steady_clock::now();
  trigger_emergency_stop(s, "button");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, kReleaseInputWait + 5s);
  EXPECT_EQ(desktop->releases.load(), 1);
  EXPECT_EQ(audit_rows(f.db_path()).size(), 1u);
  EXPECT_EQ(f.events->named(kEstopEvent).size(), 1u);
  desktop->let_go.cancel();
}

TEST(RunControl, StopPauseAndResumeSignalOnlyARegisteredRunWithExactlyThatId) {
  StateFixture f;
  AppState& s = *f.state;
  CancelToken stop;
  tools::PauseSignal pause;
  const std::string id = "0c5f1f9e-6b8e-4d55-9d0b-3c1f4b2a7e10";
  s.runs->insert(id, stop, pause);
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string name;
    std::string run_id;
    bool registered;
  };
  const Case cases[] = {{"exact id", id, true},
                        {"letter case differs", upper, false},
                        {"trailing blank", id + " ", false},
                        {"unknown", "nope", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pause_run_body(s, c.run_id), c.registered);
    EXPECT_EQ(resume_run_body(s, c.run_id).value(), c.registered);
  }
  EXPECT_FALSE(stop.is_cancelled());
  EXPECT_FALSE(stop_run_body(s, upper));
  EXPECT_FALSE(stop.is_cancelled());
  EXPECT_TRUE(stop_run_body(s, id));
  EXPECT_TRUE(stop_run_body(s, id));  // stopped but not ended: still there
  EXPECT_TRUE(stop.is_cancelled());
  s.runs->remove(id);
  EXPECT_FALSE(stop_run_body(s, id));
}

TEST(RunControl, PauseKeepsAnEarlierReasonAndResumeClearsAnyReason) {
  StateFixture f;
  AppState& s = *f.state;
  tools::PauseSignal pause;
  s.runs->insert("r", CancelToken(), pause);
  EXPECT_TRUE(pause_run_body(s, "r"));
  EXPECT_EQ(pause.pause_reason(), std::optional<std::string>("Paused by the user"));
  EXPECT_TRUE(resume_run_body(s, "r").value());
  EXPECT_EQ(pause.pause_reason(), std::nullopt);

  ASSERT_TRUE(pause.request_pause("Paused: you moved the mouse"));
  EXPECT_TRUE(pause_run_body(s, "r"));
  EXPECT_EQ(pause.pause_reason(), std::optional<std::string>("Paused: you moved the mouse"));
  EXPECT_TRUE(resume_run_body(s, "r").value());
  EXPECT_TRUE(resume_run_body(s, "r").value());  // not paused: true, nothing changes
  EXPECT_EQ(pause.pause_reason(), std::nullopt);
}

TEST(RunControl, ResumeIsRefusedWhileLatchedWhateverTheIdAndWorksAfterTheClear) {
  StateFixture f;
  AppState& s = *f.state;
  tools::PauseSignal pause;
  s.runs->insert("r", CancelToken(), pause);
  ASSERT_TRUE(pause_run_body(s, "r"));
  trigger_emergency_stop(s, "button");
  for (const char* id : {"r", "unknown"}) {
    SCOPED_TRACE(id);
    auto refused = resume_run_body(s, id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Emergency stop is active. Click Resume in the main window first.");
  }
  EXPECT_TRUE(pause.pause_reason().has_value());  // the pause map was not touched
  resume_after_estop_body(s);
  EXPECT_FALSE(s.estop->latched());
  EXPECT_TRUE(resume_run_body(s, "r").value());
  EXPECT_EQ(pause.pause_reason(), std::nullopt);
  EXPECT_EQ(f.events->named(kEstopEvent).back().payload, R"({"latched":false})");
}

// A recording page channel.
class PageRecord final : public zuvid_core::EventChannel {
 public:
  Result<void, std::string> send(std::string json_text) override {
    sent.push_back(std::move(json_text));
    return {};
  }
  std::vector<std::string> sent;
};

// A run that a call of window `window` asked for, begun in `session` and started as `run_id`.
std::shared_ptr<LiveRun> begun_run(AppState& s, const std::string& window,
                                   const std::string& session, const std::string& run_id) {
  auto run =
      s.live_runs->begin(session, s.live_runs->reserve(window), std::make_shared<PageRecord>());
  EXPECT_TRUE(run.ok());
  if (!run) return nullptr;
  (void)(*run)->send(R"({"type":"run_started","run_id":")" + run_id + R"(","session_id":")" +
                     session + R"("})");
  return *run;
}

// A stop press that reaches the program after a later run began is applied as it was made: the
// runs going then are stopped and their approvals refused; the later run, the latch and the input
// are left alone; the press is recorded and answered as late. A press made after the newest run
// began is the ordinary trigger.
TEST(EmergencyStop, APressMadeBeforeTheNewestRunBeganStopsOnlyTheRunsGoingWhenItWasMade) {
  platform::runtime::Runtime runtime;
  StateFixture f(&runtime);
  AppState& s = *f.state;
  auto desktop = std::make_shared<FakeDesktop>(FakeDesktop::Mode::ok);
  s.computer->backend = desktop;

  CancelToken earlier_token, later_token;
  auto earlier = begun_run(s, "main", "s-1", "run-early");
  auto later = begun_run(s, "main", "s-2", "run-late");
  s.runs->insert("run-early", earlier_token, tools::PauseSignal());
  s.runs->insert("run-late", later_token, tools::PauseSignal());
  {
    WaitingApproval waiting(*s.approvals, "req-early");
    ASSERT_TRUE(wait_pending(*s.approvals, 1));
    (void)earlier->send(
        R"({"type":"approval_pending","request":{"id":"req-early","call_id":"c1"}})");

    // The HUD had been told of the earlier run only.
    auto late = press_emergency_stop(s, "button", "hud", earlier->number());
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), kLatePress);
    waiting.thread.join();
    ASSERT_TRUE(waiting.answer.has_value());
    EXPECT_EQ(*waiting.answer, approvals::ApprovalResponse::deny(std::string(kEstopReason)));
  }
  EXPECT_TRUE(earlier_token.is_cancelled());
  EXPECT_FALSE(later_token.is_cancelled());
  EXPECT_FALSE(s.estop->latched());
  EXPECT_EQ(desktop->releases.load(), 0);
  EXPECT_TRUE(f.events->named(kEstopEvent).empty());
  auto rows = audit_rows(f.db_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "estop");
  EXPECT_EQ(rows[0].detail["source"], "button");

  // Pressed once the HUD had seen the later run: the whole stop.
  ASSERT_TRUE(press_emergency_stop(s, "button", "hud", later->number()).ok());
  EXPECT_TRUE(s.estop->latched());
  EXPECT_TRUE(later_token.is_cancelled());
  EXPECT_EQ(desktop->releases.load(), 1);
  EXPECT_EQ(f.events->named(kEstopEvent),
            (std::vector<testing::SentEvent>{{"estop", R"({"latched":true,"source":"button"})"}}));
}

// Which press latches is decided by run numbers alone: a press latches when no run is newer than
// both the newest one its page was told of and the newest its own window's earlier calls asked
// for (a send and a stop made in one tick: the page has not heard of the run yet). A run numbered
// up to a late press that has not begun never begins, and one begun but not named yet is stopped
// when it is named.
TEST(EmergencyStop, APressLatchesUnlessARunNewerThanAnyItsPageKnewOfGoes) {
  struct Case {
    const char* name;
    const char* press_window;
    int seen;  // index into the runs (0-based) the page was told of; -1 none
    bool latches;
  };
  const Case cases[] = {
      {"the main page's own send, not heard of yet", "main", -1, true},
      {"the HUD, told of the newest run", "hud", 1, true},
      {"the HUD, told of none", "hud", -1, false},
      {"the HUD, told of the older run", "hud", 0, false},
      {"a window that sent nothing and was told of nothing", "automation-1", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::runtime::Runtime runtime;
    StateFixture f(&runtime);
    AppState& s = *f.state;
    CancelToken tokens[2];
    std::shared_ptr<LiveRun> runs[2] = {begun_run(s, "main", "s-1", "r-0"),
                                        begun_run(s, "main", "s-2", "r-1")};
    s.runs->insert("r-0", tokens[0], tools::PauseSignal());
    s.runs->insert("r-1", tokens[1], tools::PauseSignal());
    const RunNumber seen = c.seen < 0 ? 0 : runs[c.seen]->number();
    const auto pressed = press_emergency_stop(s, "button", c.press_window, seen);
    EXPECT_EQ(pressed.ok(), c.latches);
    EXPECT_EQ(s.estop->latched(), c.latches);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(tokens[i].is_cancelled(), c.latches || i <= c.seen) << "run " << i;
    }
    EXPECT_EQ(audit_rows(f.db_path()).size(), 1u);
  }

  // Numbers taken by calls that have not begun their runs yet.
  platform::runtime::Runtime runtime;
  StateFixture f(&runtime);
  AppState& s = *f.state;
  const RunNumber first = s.live_runs->reserve("main");
  auto second = begun_run(s, "main", "s-2", "r-2");
  ASSERT_FALSE(press_emergency_stop(s, "button", "hud", first).ok());
  const auto never = s.live_runs->begin("s-1", first, std::make_shared<PageRecord>());
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), kStoppedBeforeStart);
  EXPECT_FALSE(s.live_runs->stopped(second->number()));

  const RunNumber third = s.live_runs->reserve("main");
  auto unnamed = s.live_runs->begin("s-3", third, std::make_shared<PageRecord>());
  ASSERT_TRUE(unnamed.ok());
  (void)s.live_runs->reserve("main");
  ASSERT_FALSE(press_emergency_stop(s, "button", "hud", third).ok());
  CancelToken token;
  s.runs->insert("r-3", token, tools::PauseSignal());
  (*unnamed)->name("r-3");
  stop_if_stopped(s, **unnamed);
  EXPECT_TRUE(token.is_cancelled());
}

// The runs going keep what a page loaded later shows: the run's step, model, pause, the text of
// the current turn and its pending approval; a page that attaches gets each later event once,
// the page it replaces none; a session has one run going at a time.
TEST(LiveRuns, ARunKeepsWhatALaterPageShowsAndHandsItsEventsToThePageAttached) {
  auto runs = std::make_shared<LiveRuns>();
  auto first_page = std::make_shared<PageRecord>();
  auto begun = runs->begin("s-1", runs->reserve("main"), first_page);
  ASSERT_TRUE(begun.ok());
  auto run = *begun;
  const char* events[] = {
      R"({"type":"run_started","run_id":"r-1","session_id":"s-1"})",
      R"({"type":"step_started","step":1,"provider":"ollama","model":"llama"})",
      R"({"type":"text_delta","text":"Hello"})",
      R"({"type":"message_done","message":{"role":"assistant","parts":[]}})",
      R"({"type":"step_started","step":2,"provider":"ollama","model":"llama","fallback_reason":"x"})",
      R"({"type":"text_delta","text":"Let me "})",
      R"({"type":"text_delta","text":"look."})",
      R"({"type":"paused","reason":"by you"})",
      R"({"type":"approval_pending","request":{"id":"q-1","call_id":"c-1","tool":"fs_read"}})",
  };
  for (const char* e : events) ASSERT_TRUE(run->send(e).ok());
  EXPECT_EQ(first_page->sent.size(), std::size(events));

  const auto again = runs->begin("s-1", runs->reserve("main"), std::make_shared<PageRecord>());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kRunAlreadyGoing);
  EXPECT_TRUE(runs->begin("s-2", runs->reserve("main"), std::make_shared<PageRecord>()).ok());

  ASSERT_EQ(runs->find("r-1"), run);
  auto second_page = std::make_shared<PageRecord>();
  EXPECT_EQ(run->attach(second_page),
            nlohmann::json::parse(R"({"run_id":"r-1","session_id":"s-1","step":2,
              "model":"ollama:llama","fallback_reason":"x","paused":"by you",
              "streaming_text":"Let me look.",
              "pending_approval":{"id":"q-1","call_id":"c-1","tool":"fs_read"},"seq":1})"));
  EXPECT_EQ(run->pending_approval_id(), "q-1");

  ASSERT_TRUE(run->send(R"({"type":"tool_decision","call_id":"c-1","decision":"allow"})").ok());
  ASSERT_TRUE(run->send(R"({"type":"resumed"})").ok());
  EXPECT_EQ(first_page->sent.size(), std::size(events));
  EXPECT_EQ(second_page->sent.size(), 2u);
  EXPECT_EQ(run->snapshot()["pending_approval"], nullptr);
  EXPECT_EQ(run->snapshot()["paused"], nullptr);

  ASSERT_TRUE(
      run->send(R"({"type":"run_finished","run_id":"r-1","outcome":{"kind":"completed"}})").ok());
  EXPECT_EQ(second_page->sent.size(), 3u);
  EXPECT_EQ(runs->find("r-1"), nullptr);
  EXPECT_EQ(run->attach(std::make_shared<PageRecord>()), nullptr);
  EXPECT_TRUE(runs->begin("s-1", runs->reserve("main"), std::make_shared<PageRecord>()).ok());
}

// A page may send its next message the moment it hears a run end: the send made from inside the
// page's handling of run_finished finds the session free. Each run's page starts the next one,
// so a chain of runs, each begun on the end of the one before, walks every way a run ends.
class SendsOnRunFinished final : public zuvid_core::EventChannel {
 public:
  explicit SendsOnRunFinished(std::shared_ptr<LiveRuns> runs) : runs_(std::move(runs)) {}
  Result<void, std::string> send(std::string json_text) override {
    if (json_text.find(R"("type":"run_finished")") == std::string::npos) return {};
    next_page = std::make_shared<SendsOnRunFinished>(runs_);
    auto next = runs_->begin("s-1", runs_->reserve("main"), next_page);
    if (!next) {
      refusal = next.error();
      return {};
    }
    next_run = *next;
    return {};
  }
  std::shared_ptr<LiveRuns> runs_;
  std::shared_ptr<SendsOnRunFinished> next_page;
  std::shared_ptr<LiveRun> next_run;
  std::optional<std::string> refusal;
};

TEST(LiveRuns, ASendMadeOnHearingRunFinishedIsNeverRefused) {
  const char* outcomes[] = {
      R"({"kind":"completed"})", R"({"kind":"stopped"})", R"({"kind":"failed","error":"x"})",
      R"({"kind":"paused","reason":"internal error: y"})", R"({"kind":"budget_exhausted"})"};
  constexpr int kChain = 200;
  auto runs = std::make_shared<LiveRuns>();
  auto page = std::make_shared<SendsOnRunFinished>(runs);
  auto begun = runs->begin("s-1", runs->reserve("main"), page);
  ASSERT_TRUE(begun.ok());
  std::shared_ptr<LiveRun> run = *begun;
  for (int i = 0; i < kChain; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "r-" + std::to_string(i);
    ASSERT_TRUE(
        run->send(R"({"type":"run_started","run_id":")" + id + R"(","session_id":"s-1"})").ok());
    ASSERT_TRUE(run->send(R"({"type":"run_finished","run_id":")" + id + R"(","outcome":)" +
                          outcomes[i % std::size(outcomes)] + "}")
                    .ok());
    ASSERT_FALSE(page->refusal) << *page->refusal;
    ASSERT_NE(page->next_run, nullptr);
    EXPECT_EQ(runs->find(id), nullptr);
    run = page->next_run;
    page = page->next_page;
  }
  // The last run still goes: another send to its session is refused as before.
  auto again = runs->begin("s-1", runs->reserve("main"), std::make_shared<PageRecord>());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kRunAlreadyGoing);
}

// A page that starts listening late is told each run going as the run's own status events show
// it, oldest first, with its number; a run without its id yet and a finished run are left out.
TEST(LiveRuns, TheStatusOfEachRunGoingIsWhatALatePageIsTold) {
  auto runs = std::make_shared<LiveRuns>();
  auto begin = [&](const std::string& session) {
    auto run = runs->begin(session, runs->reserve("main"), std::make_shared<PageRecord>());
    EXPECT_TRUE(run.ok());
    return run.ok() ? *run : nullptr;
  };
  auto paused = begin("s-1");
  auto unnamed = begin("s-2");
  auto ended = begin("s-3");
  auto fresh = begin("s-4");
  ASSERT_TRUE(paused && unnamed && ended && fresh);
  EXPECT_TRUE(run_status_payloads(*runs).empty());
  const std::pair<LiveRun*, const char*> events[] = {
      {paused.get(), R"({"type":"run_started","run_id":"r-1","session_id":"s-1"})"},
      {paused.get(), R"({"type":"step_started","step":3,"provider":"ollama","model":"llama"})"},
      {paused.get(), R"({"type":"paused","reason":"by you"})"},
      {ended.get(), R"({"type":"run_started","run_id":"r-3","session_id":"s-3"})"},
      {ended.get(), R"({"type":"run_finished","run_id":"r-3","outcome":{"kind":"completed"}})"},
      {fresh.get(), R"({"type":"run_started","run_id":"r-4","session_id":"s-4"})"},
  };
  for (const auto& [run, event] : events) ASSERT_TRUE(run->send(event).ok());
  const std::vector<std::string> want = {
      R"({"run_id":"r-1","running":true,"step":3,"paused":"by you","seq":1})",
      R"({"run_id":"r-4","running":true,"step":0,"paused":null,"seq":4})",
  };
  EXPECT_EQ(run_status_payloads(*runs), want);
}

// A send that never got its run going (refused, failed) lets the session go with it.
TEST(LiveRuns, ARunThatNeverStartedFreesItsSession) {
  auto runs = std::make_shared<LiveRuns>();
  const RunNumber number = runs->reserve("main");
  {
    auto begun = runs->begin("s-1", number, std::make_shared<PageRecord>());
    ASSERT_TRUE(begun.ok());
    EXPECT_TRUE(runs->find("").get() == nullptr);
  }
  EXPECT_TRUE(runs->going().empty());
  EXPECT_EQ(runs->newest(), number);
  EXPECT_TRUE(runs->begin("s-1", runs->reserve("main"), std::make_shared<PageRecord>()).ok());
}

}  // namespace
}  // namespace zz::app::shell
