/*
 * Runs RunEventSink, emit_run_status and StoreToolCallRecorder against a real database file and
 * checks what reaches the shell, the page, the store and the log. The recording shell and channel
 * append to one shared Trace, so a test can compare the order of calls across both. Stored rows
 * are read back through a second connection opened with inspect on the same file. Failures are
 * forced by flags on the recorders, by a trigger, by dropped tables or by an unknown session, and
 * the tests then check that later events still go through.
 */
#include "zuvid-core/event_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "zuvid-core/tests/test_support.hpp"

namespace zz::zuvid_core {
namespace {

using E = ZuvidEvent;
using storage::testing::inspect;
using storage::testing::query_int;
using storage::testing::query_rows;
using storage::testing::query_text;

// One log of everything the shell and the page see, in order.
struct Trace {
  std::vector<std::string> lines;
};

// Keeps a reference to the trace, so the Trace has to outlive the shell. The two flags fail in
// different ways: fail returns an error after the call was recorded, while a missing HUD returns
// before anything is written.
class RecordingShell final : public RunShell {
 public:
  explicit RecordingShell(Trace& trace) : trace_(trace) {}
  bool has_hud = true;
  bool fail = false;
  std::vector<approvals::ApprovalPolicy> applied;

  Result<void, std::string> emit_app_event(std::string_view name, std::string payload) override {
    // Recorded ahead of the fail check, so an attempt that fails still shows in the trace.
    trace_.lines.push_back(std::string(name) + " " + payload);
    if (fail) return err(std::string("no windows"));
    return {};
  }
  Result<void, std::string> set_window_visible(std::string_view label, bool visible) override {
    // Returns before the push: with has_hud false the trace holds no show or hide line at all.
    if (!has_hud) return err(std::string("no such window"));
    trace_.lines.push_back((visible ? "show " : "hide ") + std::string(label));
    return {};
  }
  Result<void, std::string> apply_policy(const approvals::ApprovalPolicy& policy) override {
    // The trace line carries just the call's name, so the whole policy is kept here for comparison
    // by value.
    applied.push_back(policy);
    trace_.lines.push_back("apply_policy");
    if (fail) return err(std::string("sqlite: disk I/O error"));
    return {};
  }

 private:
  Trace& trace_;
};

// Marks its lines with "page ", the prefix lines_without_page() filters on. Like the shell, it
// records the text first and fails afterwards, so tests can see what was sent to a page that is
// gone.
class RecordingChannel final : public EventChannel {
 public:
  explicit RecordingChannel(Trace& trace) : trace_(trace) {}
  bool fail = false;
  Result<void, std::string> send(std::string text) override {
    trace_.lines.push_back("page " + text);
    if (fail) return err(std::string("page gone"));
    return {};
  }

 private:
  Trace& trace_;
};

class EventSinkTest : public testing::StoreFixture {
 protected:
  // The base SetUp has to run first, since store_ is used right after it. If the session can't be
  // created, the ASSERT is a fatal failure in SetUp and googletest skips the test body.
  void SetUp() override {
    StoreFixture::SetUp();
    auto session = store_->create_session("t");
    ASSERT_TRUE(session);
    session_id_ = session->id;
  }

  // An empty session means the one made in SetUp; a test passes another id to make message writes
  // fail. The run id is fixed to "run1", which the expected status lines repeat.
  RunEventSink sink(bool show_hud, std::string session = "") {
    return RunEventSink(shell_, session.empty() ? session_id_ : session, "run1", store_, channel_,
                        show_hud);
  }

  std::vector<std::string> lines_without_page() const {
    std::vector<std::string> out;
    for (const auto& l : trace_.lines) {
      // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
      if (l.rfind("page ", 0) != 0) out.push_back(l);
    }
    return out;
  }

  std::string session_id_;
  // Declared ahead of shell_ and channel_, whose initializers bind a reference to it. Members are
  // built in declaration order and destroyed in reverse, so the trace is there before both and
  // outlasts the fixture's hold on them.
  Trace trace_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>(trace_);
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>(trace_);
};

// Five status changes give five pairs of lines: the start, step 1, the pause, the resume and the
// end. The first four are each followed by "show hud", the last by "hide hud". RunFinished adds no
// shell line of its own; the hide comes from the emit_run_status call after it. The pause and the
// resume carry step 1, which the sink remembered from StepStarted.
TEST_F(EventSinkTest, ComputerRunShowsTheHudThroughPausesAndHidesItAtTheEnd) {
  auto s = sink(true);
  emit_run_status(*shell_, "run1", true, 0, std::nullopt, true);
  s.emit({E::StepStarted{1, providers::ProviderId::openrouter, "m", std::nullopt}});
  s.emit({E::Paused{"Paused by the user"}});
  s.emit({E::Resumed{}});
  s.emit({E::RunFinished{"run1", {RunOutcome::Completed{}}}});
  emit_run_status(*shell_, "run1", false, 0, std::nullopt, true);
  EXPECT_EQ(
      lines_without_page(),
      (std::vector<std::string>{
          R"(run-status {"run_id":"run1","running":true,"step":0,"paused":null})",
          "show hud",
          R"(run-status {"run_id":"run1","running":true,"step":1,"paused":null})",
          "show hud",
          R"(run-status {"run_id":"run1","running":true,"step":1,"paused":"Paused by the user"})",
          "show hud",
          R"(run-status {"run_id":"run1","running":true,"step":1,"paused":null})",
          "show hud",
          R"(run-status {"run_id":"run1","running":false,"step":0,"paused":null})",
          "hide hud",
      }));
  // The closing status said step 0, but that was an argument to the free function; the sink's own
  // counter stays at the last step started.
  EXPECT_EQ(s.step(), 1u);
}

// Two computer runs overlap: the first to end leaves the HUD up for the other, whichever it is.
TEST_F(EventSinkTest, TheHudStaysUpUntilTheLastComputerRunEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> end_order;
  };
  const Case cases[] = {{"first started ends first", {"a", "b"}},
                        {"last started ends first", {"b", "a"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the trace is reset between the cases. Both use the same shell and the same run ids, so
    // a case has to end every run it starts, or the next one would begin with a run still open.
    trace_.lines.clear();
    emit_run_status(*shell_, "a", true, 0, std::nullopt, true);
    emit_run_status(*shell_, "b", true, 0, std::nullopt, true);
    // A chat run without the computer tool comes and goes in between.
    emit_run_status(*shell_, "chat", true, 0, std::nullopt, false);
    emit_run_status(*shell_, "chat", false, 0, std::nullopt, false);
    emit_run_status(*shell_, c.end_order[0], false, 0, std::nullopt, true);
    emit_run_status(*shell_, c.end_order[1], false, 0, std::nullopt, true);
    std::vector<std::string> hud;
    for (const auto& l : lines_without_page()) {
      // Status lines end in a closing brace, so this suffix picks out the show and hide lines
      // alone.
      if (l.ends_with(" hud")) hud.push_back(l);
    }
    // The start of a shows the HUD, the start of b shows it again, the first end shows it once
    // more because the other run is still going, and the second end hides it. The chat run adds
    // nothing: one line from it would make five.
    EXPECT_EQ(hud, (std::vector<std::string>{"show hud", "show hud", "show hud", "hide hud"}));
  }
}

// With the HUD flag false in both the sink and the closing call, the status lines still go out but
// no show or hide line may stand between them.
TEST_F(EventSinkTest, RunWithoutComputerSendsStatusButLeavesTheHudAlone) {
  auto s = sink(false);
  s.emit({E::StepStarted{2, providers::ProviderId::openai, "m", std::nullopt}});
  emit_run_status(*shell_, "run1", false, 0, std::nullopt, false);
  EXPECT_EQ(lines_without_page(),
            (std::vector<std::string>{
                R"(run-status {"run_id":"run1","running":true,"step":2,"paused":null})",
                R"(run-status {"run_id":"run1","running":false,"step":0,"paused":null})"}));
}

// Two events leave three lines: StepStarted causes a run-status for the shell and then its own
// page line, TextDelta just a page line. The size is an ASSERT because the lines are indexed next.
TEST_F(EventSinkTest, SideEffectComesBeforeForwardingAndEveryEventReachesThePage) {
  auto s = sink(false);
  s.emit({E::StepStarted{1, providers::ProviderId::openai, "m", std::nullopt}});
  s.emit({E::TextDelta{"hi"}});
  ASSERT_EQ(trace_.lines.size(), 3u);
  EXPECT_EQ(trace_.lines[0].rfind("run-status ", 0), 0u);
  EXPECT_EQ(trace_.lines[1].rfind("page {\"type\":\"step_started\"", 0), 0u);
  EXPECT_EQ(trace_.lines[2], R"(page {"type":"text_delta","text":"hi"})");
}

TEST_F(EventSinkTest, FinishedMessagesAreStoredAndReplacedById) {
  auto s = sink(false);
  auto message = providers::new_message(providers::Role::assistant, {providers::Part::text("v1")});
  s.emit({E::MessageDone{message}});
  // Changes the parts but keeps the id, so the second MessageDone must overwrite the first row.
  // One stored message holding "v2" shows that; an append would leave two.
  message.parts = {providers::Part::text("v2")};
  s.emit({E::MessageDone{message}});
  auto stored = store_->load_messages(session_id_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0), message);
  EXPECT_EQ(trace_.lines.size(), 2u);  // both reached the page
}

// The database refuses the write (a trigger raises, as a full disk would): the message still
// reaches the page, then the page and the log hear that it was not kept, and the next message
// is stored once the database takes writes again.
TEST_F(EventSinkTest, AMessageTheStoreRefusesIsLoggedAndReportedAfterIt) {
  // Lives to the end of the test, so the second count below also covers the message that is stored
  // successfully.
  testing::LogCapture capture(log::Level::Error);
  {
    // The trigger belongs to the database, not to this connection, so it also stops inserts made
    // through store_ once this block has closed its handle.
    auto db = inspect(dir_.db_path());
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  auto s = sink(false);
  const auto lost =
      providers::new_message(providers::Role::assistant, {providers::Part::text("a")});
  s.emit({E::MessageDone{lost}});
  ASSERT_EQ(trace_.lines.size(), 2u);
  EXPECT_EQ(trace_.lines[0].rfind("page {\"type\":\"message_done\"", 0), 0u) << trace_.lines[0];
  // Stops after "sqlite: " because the rest is the database's own wording; the trigger's text is
  // looked for separately.
  const std::string reported =
      "page {\"type\":\"not_stored\",\"what\":\"message " + lost.id + "\",\"error\":\"sqlite: ";
  EXPECT_EQ(trace_.lines[1].rfind(reported, 0), 0u) << trace_.lines[1];
  EXPECT_NE(trace_.lines[1].find("database or disk is full"), std::string::npos);
  const auto logged = capture.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind(
                "message " + lost.id + " of session " + session_id_ + " not stored: sqlite: ", 0),
            0u)
      << logged[0];

  {
    auto db = inspect(dir_.db_path());
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse"));
  }
  // Clears the trace but not the log capture. The kept message must therefore add one page line,
  // with no not_stored after it, while the captured errors stay at one.
  trace_.lines.clear();
  const auto kept = providers::new_message(providers::Role::tool, {providers::Part::text("b")});
  s.emit({E::MessageDone{kept}});
  EXPECT_EQ(trace_.lines.size(), 1u);
  EXPECT_EQ(capture.lines().size(), 1u);
  auto stored = store_->load_messages(session_id_);
  ASSERT_TRUE(stored);
  // Holds the second message alone: the refused one is not written later, when the store recovers.
  EXPECT_EQ(*stored, std::vector<providers::Message>{kept});
}

// Breaks the shell, the HUD window, the channel and the message write at once, then checks that
// the sink still counts the step, passes on the policy and sends the last delta.
TEST_F(EventSinkTest, FailuresOfSideChannelsNeverStopTheSink) {
  shell_->fail = true;
  shell_->has_hud = false;
  channel_->fail = true;
  // An unknown session makes the message write fail (foreign key).
  auto s = sink(true, "no-such-session");
  s.emit({E::StepStarted{1, providers::ProviderId::openai, "m", std::nullopt}});
  auto message = providers::new_message(providers::Role::assistant, {providers::Part::text("x")});
  s.emit({E::MessageDone{message}});
  approvals::ApprovalPolicy policy;
  policy.global = approvals::GlobalMode::ask_always;
  s.emit({E::PolicyChanged{policy}});
  s.emit({E::TextDelta{"after"}});
  // Looks at the last line rather than at a count, since failed writes may put reports of their
  // own in between. The line is there although send fails, because the channel records before it
  // returns the error.
  EXPECT_EQ(trace_.lines.back(), R"(page {"type":"text_delta","text":"after"})");
  EXPECT_EQ(shell_->applied, std::vector<approvals::ApprovalPolicy>{policy});
  EXPECT_EQ(s.step(), 1u);
}

// The order matters to a page that reacts to policy_changed: by the time it hears of the change,
// the shell has already been asked to apply it.
TEST_F(EventSinkTest, PolicyChangeIsAppliedBeforeThePageHearsOfIt) {
  auto s = sink(false);
  s.emit({E::PolicyChanged{approvals::ApprovalPolicy{}}});
  ASSERT_EQ(trace_.lines.size(), 2u);
  EXPECT_EQ(trace_.lines[0], "apply_policy");
  EXPECT_EQ(trace_.lines[1].rfind("page {\"type\":\"policy_changed\"", 0), 0u);
}

class RecorderTest : public testing::StoreFixture {};

TEST_F(RecorderTest, UndecidedCallLeavesAnErrorRowAndAnAuditLine) {
  StoreToolCallRecorder recorder(store_);
  // Risk, decider and duration are empty, as for a call to an unknown tool that nobody decided on.
  // The args are given as b, a and expected back as a, b, because nlohmann::json keeps object keys
  // sorted.
  ToolCallRecord record{"call_1",     "s1",    "r1",         "nope",       {{"b", 1}, {"a", "x"}},
                        std::nullopt, "error", std::nullopt, std::nullopt, "error: unknown tool",
                        true};
  ASSERT_TRUE(recorder.record_tool_call(record).ok());
  auto db = inspect(dir_.db_path());
  // query_rows joins the columns with "|" and prints a missing value as NULL; is_error comes back
  // as 1.
  EXPECT_EQ(query_rows(db,
                       "SELECT id, session_id, run_id, tool, args, risk, decision, "
                       "decided_by, duration_ms, result_summary, is_error FROM tool_calls"),
            std::vector<std::string>{
                R"(call_1|s1|r1|nope|{"a":"x","b":1}|NULL|error|NULL|NULL|error: unknown tool|1)"});
  EXPECT_EQ(
      query_rows(db, "SELECT run_id, kind, tool, detail FROM audit_log"),
      std::vector<std::string>{
          R"(r1|tool_call|nope|{"by":null,"call_id":"call_1","decision":"error","error":true,"summary":"error: unknown tool"})"});
}

// The two tables treat a repeated call id differently. The tool_calls row is overwritten, so its
// duration goes from 12 to 34, while audit_log gains a row each time and ends with two.
TEST_F(RecorderTest, SecondRecordOfACallReplacesItsRow) {
  StoreToolCallRecorder recorder(store_);
  ToolCallRecord record{"c",         "s1",    "r1",     "fs_read", nlohmann::json::object(),
                        "read_only", "allow", "policy", 12,        "ok",
                        false};
  ASSERT_TRUE(recorder.record_tool_call(record).ok());
  record.duration_ms = 34;
  record.result_summary = "ok again";
  ASSERT_TRUE(recorder.record_tool_call(record).ok());
  auto db = inspect(dir_.db_path());
  EXPECT_EQ(query_rows(db, "SELECT risk, decided_by, duration_ms, result_summary FROM tool_calls"),
            std::vector<std::string>{"read_only|policy|34|ok again"});
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM audit_log"), 2);
  // Sorting by id downwards takes the newer audit row, which must carry the second summary.
  EXPECT_EQ(
      query_text(db, "SELECT detail FROM audit_log ORDER BY id DESC LIMIT 1"),
      R"({"by":"policy","call_id":"c","decision":"allow","error":false,"summary":"ok again"})");
}

// The two rows must not depend on each other: if one transaction held both, the missing tool_calls
// table would take the audit row with it.
TEST_F(RecorderTest, AuditRowIsWrittenEvenWhenTheToolCallRowFails) {
  {
    auto db = inspect(dir_.db_path());
    ASSERT_TRUE(db.exec("DROP TABLE tool_calls"));
  }
  testing::LogCapture capture(log::Level::Error);
  StoreToolCallRecorder recorder(store_);
  auto recorded =
      recorder.record_tool_call({"c", "s1", "r1", "fs_read", nlohmann::json::object(), std::nullopt,
                                 "deny", "user", std::nullopt, "denied", true});
  auto db = inspect(dir_.db_path());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM audit_log"), 1);
  // The caller and the log both learn of the lost row.
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().rfind("sqlite: ", 0), 0u) << recorded.error();
  const auto logged = capture.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("tool-call row of tool call c (run r1) not stored: sqlite: ", 0), 0u)
      << logged[0];
}

// The opposite case: a failed audit write is returned and logged, yet the tool_calls row written
// for the same call is kept.
TEST_F(RecorderTest, AFailedAuditRowIsReportedAfterTheToolCallRowIsWritten) {
  {
    auto db = inspect(dir_.db_path());
    ASSERT_TRUE(db.exec("DROP TABLE audit_log"));
  }
  testing::LogCapture capture(log::Level::Error);
  StoreToolCallRecorder recorder(store_);
  auto recorded = recorder.record_tool_call({"c", "s1", "r1", "fs_read", nlohmann::json::object(),
                                             std::nullopt, "allow", "policy", 3, "ok", false});
  ASSERT_FALSE(recorded.ok());
  auto db = inspect(dir_.db_path());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tool_calls"), 1);
  const auto logged = capture.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("audit row of tool call c (run r1) not stored: sqlite: ", 0), 0u)
      << logged[0];
}

// A run's commits wait for the log only; by the time its end reaches the page, what it stored is
// in the database file itself, not only in the log.
TEST_F(EventSinkTest, WhatTheRunStoredIsInTheDatabaseFileWhenItsEndReachesThePage) {
  // Moves what SetUp wrote from the log into the file first, so that a copy of the file alone
  // already has the messages table to count in.
  ASSERT_TRUE(store_->checkpoint());
  // Copies the main file without the log beside it, so the count covers just what a checkpoint has
  // moved over. It runs more than once under the same name, hence overwrite_existing.
  const auto in_file_alone = [&] {
    const auto copy = dir_.path() / "alone.db";
    std::filesystem::copy_file(dir_.db_path(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    auto db = inspect(copy);
    return query_int(db, "SELECT COUNT(*) FROM messages");
  };
  // Counts inside send, at the very moment the end reaches the page. A count taken after emit
  // returned could not tell a checkpoint made before the send from one made after it.
  struct EndWatcher final : EventChannel {
    std::function<std::int64_t()> count;
    std::vector<std::int64_t> at_end;
    Result<void, std::string> send(std::string text) override {
      if (text.starts_with("{\"type\":\"run_finished\"")) at_end.push_back(count());
      return {};
    }
  };
  auto watcher = std::make_shared<EndWatcher>();
  watcher->count = in_file_alone;
  {
    RunEventSink s(shell_, session_id_, "run1", store_, watcher, false);
    for (int i = 0; i < 3; ++i) {
      s.emit({E::MessageDone{
          providers::new_message(providers::Role::assistant, {providers::Part::text("step")})}});
    }
    // Gives the final count its meaning: without it, the three messages could have reached the
    // file by themselves during the run.
    EXPECT_EQ(in_file_alone(), 0);  // in the log only while the run goes
    s.emit({E::RunFinished{"run1", {RunOutcome::Completed{}}}});
  }
  // One entry, so the end was sent once, and at that moment all three messages were in the file.
  EXPECT_EQ(watcher->at_end, (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace zz::zuvid_core
