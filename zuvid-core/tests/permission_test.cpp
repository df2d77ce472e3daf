/*
 * Runs single tool calls through check_tool_permission and compares what comes back with what the
 * call left behind: the events in the sink, the approval requests published to the page, the row
 * in tool_calls and the files in the workspace. A call moves from tool lookup, argument check and
 * preflight to a decision, then to execution, and the tests cut in at each of these stages. The
 * check blocks the test thread while it waits for a user or a slow tool, so an answer or a stop
 * has to be set up on another thread before the check is made. Sink, store and published requests
 * keep growing within a test, so loops note their sizes first and compare against those.
 */
#include "zuvid-core/permission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zuvid-core/tests/run_fixture.hpp"

namespace zz::zuvid_core {
namespace {

using approvals::ActionClass;
using approvals::ApprovalPolicy;
using approvals::ApprovalResponse;
using approvals::ToolPreflight;
using nlohmann::json;
using platform::runtime::CancelToken;
using storage::testing::query_int;
using storage::testing::query_rows;
using testing::test_deadline;
using E = ZuvidEvent;

// What a test tool's calls went through, watched from the test thread.
struct ToolLog {
  // Guards both counters: the tool may run on another thread than the test that waits for it.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int saw_stop = 0;

  // The counters never go down, so a waiter that arrives after the notification still finds its
  // condition true and returns at once.
  void mark_started() {
    std::lock_guard lock(mu);
    ++started;
    cv.notify_all();
  }
  void mark_stopped() {
    std::lock_guard lock(mu);
    ++saw_stop;
    cv.notify_all();
  }
  // Here n is a total for the whole log, not a number of new calls: the second round of a loop
  // waits for 2. Returns false if the deadline passes first.
  bool wait_started(int n) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, test_deadline(), [&] { return started >= n; });
  }
  // Counts like wait_started, as a running total. It goes up when a tool sees its stop token fire,
  // which can be after the check has already returned.
  bool wait_saw_stop(int n) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, test_deadline(), [&] { return saw_stop >= n; });
  }
  int started_count() {
    std::lock_guard lock(mu);
    return started;
  }
};

// A tool whose preflight, time limit and behaviour a test chooses. A slow one runs until its
// stop token fires (bounded, so a fault cannot hang the suite).
class TestTool final : public tools::Tool {
 public:
  // The first two return at once, with a two-line text or with a text and two images. The third is
  // for tests of time limits and stops, where the call must still be running when something ends
  // it.
  enum class Behaviour { answer, images, until_stopped };

  TestTool(std::string name, ToolPreflight preflight, Behaviour behaviour,
           std::optional<std::chrono::milliseconds> limit, std::shared_ptr<ToolLog> log)
      : name_(std::move(name)),
        preflight_(std::move(preflight)),
        behaviour_(behaviour),
        limit_(limit),
        log_(std::move(log)) {
    // Taken from name_ because the name parameter has been moved from by now. preflight_of leaves
    // the tool field unset, and this makes the preflight agree with the registered name.
    preflight_.tool = name_;
  }

  // No property is required, so the empty object that the tests pass as arguments is valid and the
  // call gets as far as the preflight.
  tools::ToolDefinition definition() const override {
    return {name_, "test tool",
            json{{"type", "object"},
                 {"properties", {{"n", {{"type", "integer"}}}}},
                 {"additionalProperties", false}}};
  }
  // The arguments are ignored, so repeated calls of one tool carry the same risk and key. That is
  // what lets a grant from the first call match the second.
  Result<ToolPreflight, std::string> preflight(const json&,
                                               const tools::ToolContext&) const override {
    return preflight_;
  }
  // An empty limit leaves the time-out to default_tool_timeout of the run configuration; a set one
  // takes precedence over it. TimeLimits covers both.
  std::optional<std::chrono::milliseconds> timeout(const json&) const override { return limit_; }
  tools::ToolResult execute(json, const tools::ToolContext&, const CancelToken& stop,
                            const ToolPreflight&) const override {
    // Marked before the behaviour is chosen, so a thread in wait_started can fire the stop while a
    // slow call is still waiting for it.
    log_->mark_started();
    switch (behaviour_) {
      case Behaviour::answer:
        return tools::ToolResult::text("done\nsecond line");
      case Behaviour::images: {
        tools::ToolResult r;
        // The text comes first and the images after it: ImagesOfAResult picks them out as parts 1
        // and 2 and expects the summary to be the text.
        r.parts = {providers::Part::text("shot taken"),
                   providers::Part::image("image/png", "iVBORw0KGgo=", 2, 1),
                   providers::Part::image("image/jpeg", "/9j/", 4, 3)};
        return r;
      }
      case Behaviour::until_stopped:
        // The wait gives false when its time runs out without a stop. Nothing is counted then, and
        // the test's wait_saw_stop fails instead of passing by accident.
        if (stop.wait_for(testing::kTestWait)) log_->mark_stopped();
        // This text comes after the call was given up. The tests expect a time-out or a
        // cancellation, so it shows up as a failure if it ever takes the place of either.
        return tools::ToolResult::text("finished late");
    }
    return tools::ToolResult::text("");
  }

 private:
  std::string name_;
  ToolPreflight preflight_;
  Behaviour behaviour_;
  std::optional<std::chrono::milliseconds> limit_;
  // Shared with the fixture, so execute can record what happened although it is const, and an
  // abandoned call still has a log to write to.
  std::shared_ptr<ToolLog> log_;
};

// An empty risk is a case of its own: the check treats it as execute. An empty key means there is
// nothing to bind an always rule to. The tool name is filled in by TestTool's constructor or by
// the caller.
ToolPreflight preflight_of(std::optional<ActionClass> risk, std::optional<std::string> key = {}) {
  ToolPreflight p;
  p.risk = risk;
  p.key = std::move(key);
  p.summary = "do the thing";
  p.detail = approvals::GenericDetail{json::object()};
  return p;
}

// Joins the text parts without a separator and skips the others, so images do not disturb a
// comparison of texts.
std::string text_of(const tools::ToolResult& r) {
  std::string out;
  for (const auto& p : r.parts) {
    if (const auto* t = p.as_text()) out += t->text;
  }
  return out;
}

class PermissionTest : public testing::RunFixture {
 protected:
  void SetUp() override {
    // The base class has to go first, since config_ and its emergency stop are used on the next
    // line.
    RunFixture::SetUp();
    // The linked token fires for the run's own stop as well as for the emergency stop. The check
    // is given this one, while tests cancel own_stop_ or trip the emergency stop to tell the two
    // apart.
    stop_ = config_.estop->link_run_token(own_stop_);
  }

  // Loops register the same name again with another preflight or limit and count on the newest
  // registration being the one that is called.
  void add_tool(std::string name, ToolPreflight pf,
                TestTool::Behaviour behaviour = TestTool::Behaviour::answer,
                std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    config_.tools.register_tool(
        std::make_shared<TestTool>(std::move(name), std::move(pf), behaviour, limit, log_));
  }

  // Numbers the ids call_1, call_2 and so on, so that each call of a test has a row of its own for
  // row_of to find.
  providers::ToolCall call(std::string name, json args) {
    return providers::ToolCall{"call_" + std::to_string(++calls_), std::move(name), std::move(args),
                               std::nullopt};
  }

  // Returns once the call has its result, which may mean waiting for an approval. The run grants
  // are the fixture's, so a grant given in one call is still there for the next; m-actual is the
  // model name that the approval request must show.
  tools::ToolResult check(const providers::ToolCall& c, std::uint32_t step = 1) {
    return check_tool_permission(config_, input_, sink_, stop_, run_grants_, step, c, "m-actual");
  }

  // risk|decision|decided_by|duration set|result_summary|is_error of the call's row.
  std::string row_of(const std::string& call_id) {
    auto db = inspect_store();
    // The duration differs from run to run, so the query asks whether it is set and gives 1 or 0
    // instead of the number.
    auto rows = query_rows(
        db,
        "SELECT session_id, run_id, tool, args, risk, decision, decided_by, "
        "duration_ms IS NOT NULL, result_summary, is_error FROM tool_calls WHERE id = '" +
            call_id + "'");
    // Anything but a single row comes back as a count such as "rows: 0". That can't equal an
    // expected row, and it also lets a test assert that no row was written.
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }
  // Adds the columns that follow from the call itself, so a test spells out the part from the risk
  // onwards, for example "read-only|allow|policy|1|done|0".
  std::string expected_row(const providers::ToolCall& c, std::string rest) {
    return input_.session_id + "|run-1|" + c.name + "|" + c.args.dump() + "|" + rest;
  }

  // A file that can't be opened gives "<missing>", which keeps a write that never happened apart
  // from an empty file.
  std::string read_workspace_file(const std::string& relative) {
    std::ifstream in(workspace_ / relative, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A cancelled token stays cancelled, so loops that stop the run replace this one for each case.
  // stop_ must then be linked again, or it would still follow the old token.
  CancelToken own_stop_;
  CancelToken stop_;
  approvals::SharedRunGrants run_grants_;
  std::shared_ptr<ToolLog> log_ = std::make_shared<ToolLog>();
  int calls_ = 0;
};

// The plain path: a read-only call is allowed by policy, runs, and leaves a decision, a result,
// one row and one audit entry, with no request published.
TEST_F(PermissionTest, ReadsARealFileWithoutAsking) {
  write_file("docs/a.txt", "alpha\nbeta\n");
  const auto c = call("fs_read", {{"path", "docs/a.txt"}});
  const auto result = check(c);

  EXPECT_FALSE(result.is_error) << text_of(result);
  EXPECT_NE(text_of(result).find("alpha"), std::string::npos) << text_of(result);
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"tool_decision", "tool_result"}));
  const auto decision = sink_.all<E::ToolDecision>().at(0);
  EXPECT_EQ(decision.call_id, c.id);
  EXPECT_EQ(decision.tool, "fs_read");
  EXPECT_EQ(decision.decision, "allow");
  EXPECT_EQ(decision.by, "policy");
  const auto reported = sink_.all<E::ToolResult>().at(0);
  EXPECT_EQ(reported.call_id, c.id);
  EXPECT_FALSE(reported.is_error);
  EXPECT_EQ(reported.summary, result.summary());
  EXPECT_TRUE(published_->all().empty());

  // After the decision, the 1 says that a duration was stored because the tool ran, and the final
  // 0 that the result is no error.
  EXPECT_EQ(row_of(c.id), expected_row(c, "read-only|allow|policy|1|" + result.summary() + "|0"));
  auto db = inspect_store();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM audit_log WHERE kind = 'tool_call'"), 1);
}

// A call whose row the database cannot take still answers; the run reports the lost row after
// the result.
TEST_F(PermissionTest, ARowTheStoreRefusesIsReportedAfterTheResult) {
  {
    // The inner block destroys this handle before the call is made, so the check meets a store
    // whose table is already gone.
    auto db = inspect_store();
    ASSERT_TRUE(db.exec("DROP TABLE tool_calls"));
  }
  write_file("docs/a.txt", "alpha\n");
  const auto c = call("fs_read", {{"path", "docs/a.txt"}});
  const auto result = check(c);
  EXPECT_FALSE(result.is_error) << text_of(result);
  EXPECT_EQ(sink_.types(),
            (std::vector<std::string>{"tool_decision", "tool_result", "not_stored"}));
  const auto lost = sink_.all<E::NotStored>().at(0);
  EXPECT_EQ(lost.what, "tool call " + c.id);
  // A search limited to position 0 tests for a prefix. The rest of the message is SQLite's own
  // wording and is left open.
  EXPECT_EQ(lost.error.rfind("sqlite: ", 0), 0u) << lost.error;
}

// These calls fail at the lookup, the argument check or the preflight, before policy is consulted.
// They therefore report a result without a tool_decision, and no user is asked.
TEST_F(PermissionTest, RefusalsBeforeAnyDecision) {
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::string text_prefix;
  };
  // The explicit length of 3 keeps the NUL inside the path; built from the bare literal, the
  // string would end after "a" and be a valid path. The __invalid_json entry is how arguments that
  // could not be parsed arrive here.
  const std::vector<Case> cases = {
      {"unknown tool", "fs_reed", {{"path", "a"}}, "unknown tool `fs_reed`"},
      {"names are case-sensitive", "FS_READ", {{"path", "a"}}, "unknown tool `FS_READ`"},
      {"missing argument", "fs_read", json::object(), "invalid arguments: "},
      {"argument of the wrong type", "fs_read", {{"path", 7}}, "invalid arguments: "},
      {"arguments that were not JSON",
       "fs_read",
       {{"__invalid_json", "{\"path\":"}},
       "invalid arguments: arguments are not valid JSON: "},
      {"preflight refuses",
       "fs_read",
       {{"path", std::string("a\0b", 3)}},
       "`path` must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink still holds the events of earlier cases, so the single new event is found relative
    // to this size.
    const std::size_t before = sink_.events().size();
    const auto tc = call(c.tool, c.args);
    const auto result = check(tc);
    EXPECT_TRUE(result.is_error);
    ASSERT_EQ(result.parts.size(), 1u);
    EXPECT_EQ(text_of(result).rfind(c.text_prefix, 0), 0u) << text_of(result);
    const auto events = sink_.events();
    ASSERT_EQ(events.size(), before + 1) << "only the result is reported";
    const auto* reported = events.back().get_if<E::ToolResult>();
    ASSERT_NE(reported, nullptr);
    EXPECT_EQ(reported->duration_ms, 0u);
    EXPECT_EQ(reported->summary, "error: " + text_of(result));
    // A call that ended before a decision is stored with decision "error", no risk, no decider and
    // no duration. The summary is the result's text with "error: " in front.
    EXPECT_EQ(row_of(tc.id),
              expected_row(tc, "NULL|error|NULL|0|error: " + text_of(result) + "|1"));
  }
  EXPECT_EQ(text_of(check(call("fs_read", {{"path", std::string("a\0b", 3)}}))),
            "`path` must not contain a NUL character")
      << "a preflight's text reaches the model unchanged";
}

// Denials by policy do produce a decision event, unlike the refusals above, but the tool does not
// run and no request reaches the user.
TEST_F(PermissionTest, PolicyDenials) {
  write_file("a.txt", "x");
  struct Case {
    std::string name;
    ApprovalPolicy policy;
    bool trip;
    std::string text;
  };
  ApprovalPolicy deny_read;
  deny_read.per_tool["fs_read"] = approvals::ToolRule::deny;
  ApprovalPolicy bypass;
  bypass.global = approvals::GlobalMode::bypass_all;
  // The order matters: the tripped emergency stop stays latched, so a case placed after it would
  // be refused for that reason and not by its own policy.
  const std::vector<Case> cases = {
      {"a deny rule", deny_read, false, "Denied by policy: tool `fs_read` is set to Deny"},
      // Latched after the run's pause check: refused without asking, even under bypass.
      {"the emergency stop", bypass, true, "Denied by policy: emergency stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(c.policy);
    if (c.trip) config_.estop->trip();
    const std::size_t before = sink_.events().size();
    const auto tc = call("fs_read", {{"path", "a.txt"}});
    const auto result = check(tc);
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_TRUE(result.is_error);
    const auto events = sink_.events();
    ASSERT_EQ(events.size(), before + 2);
    const auto* d = events[before].get_if<E::ToolDecision>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->decision, "deny");
    EXPECT_EQ(d->by, "policy");
    EXPECT_NE(events[before + 1].get_if<E::ToolResult>(), nullptr);
    // The risk is known because the preflight had already run, while the 0 shows that no duration
    // was stored for a tool that was never started.
    EXPECT_EQ(row_of(tc.id), expected_row(tc, "read-only|deny|policy|0|error: " + c.text + "|1"));
  }
  EXPECT_TRUE(published_->all().empty());
  // The stop from the last case is still set at this point, and reset reports that by returning
  // true.
  EXPECT_EQ(config_.estop->reset(), true);
}

// A file write under the default policy asks; each answer leaves its mark.
TEST_F(PermissionTest, TheUsersAnswers) {
  // An empty text does double duty: it marks the approving answers and so selects the checks for a
  // write that ran.
  struct Case {
    std::string name;
    ApprovalResponse answer;
    std::string by;
    std::string text;      // empty: the write ran
    std::string later_by;  // how an identical later call is let through; empty: it asks again
  };
  // Feedback is tested for being blank but not trimmed. Spaces, a tab, a newline and the wide
  // space U+3000 count as none, while "  not now " keeps its own spaces and so follows the colon
  // after three spaces in all.
  const std::vector<Case> cases = {
      {"approve once", ApprovalResponse::approve_once(), "user", "", ""},
      {"approve for the session", ApprovalResponse::approve_session(), "user_session", "",
       "sessiongrant"},
      {"approve for the run", ApprovalResponse::approve_run(), "user_run", "", "rungrant"},
      {"approve always", ApprovalResponse::approve_always(), "user_always", "", "alwaysrule"},
      {"deny", ApprovalResponse::deny(), "user", "User denied this action.", ""},
      {"deny with feedback", ApprovalResponse::deny("use the other folder"), "user",
       "User denied this action. Feedback: use the other folder", ""},
      {"deny with blank feedback", ApprovalResponse::deny(" \t\n\u3000"), "user",
       "User denied this action.", ""},
      {"feedback kept as typed", ApprovalResponse::deny("  not now "), "user",
       "User denied this action. Feedback:   not now ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh standing permissions for every case.
    set_policy(ApprovalPolicy{});
    // A grant left from an earlier case would let this write through without a request, and the
    // answer prepared below would have nothing to answer.
    config_.session_grants = std::make_shared<approvals::SharedSessionGrants>();
    run_grants_.update([](auto& s) { s.clear(); });
    const std::size_t before = sink_.events().size();
    const std::size_t asked_before = published_->all().size();

    // A new file for each case, out/f1.txt, out/f2.txt and so on. A denied write can then be
    // checked as "<missing>" without meeting a file that an approved case wrote.
    const std::string file = "out/f" + std::to_string(++n) + ".txt";
    const auto tc = call("fs_write", {{"path", file}, {"content", "hello"}});
    // Prepared before the check, which blocks until the request is answered. Requests are counted
    // from 1 over the whole test: with two published so far, this answers the third.
    auto answered = answer(asked_before + 1, c.answer);
    const auto result = check(tc, 4);
    // A wait that runs out gives no value and an answer that did not take gives false; both end
    // the test here instead of giving confusing failures further down.
    ASSERT_TRUE(answered.wait(test_deadline(), CancelToken()).value_or(false));

    // The request as the page saw it.
    const auto request = published_->wait_for(asked_before + 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->run_id, "run-1");
    EXPECT_EQ(request->step, 4u);
    EXPECT_EQ(request->call_id, tc.id);
    EXPECT_EQ(request->tool, "fs_write");
    EXPECT_EQ(request->risk, ActionClass::write);
    EXPECT_EQ(request->model, "m-actual");
    EXPECT_EQ(request->reason, "write action");
    EXPECT_NE(request->summary.find("f" + std::to_string(n) + ".txt"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<approvals::DiffDetail>(request->detail));
    EXPECT_TRUE(request->session_grant_allowed);
    EXPECT_TRUE(request->always_allow_allowed);
    EXPECT_TRUE(request->run_grant_allowed);

    std::vector<std::string> types;
    const auto events = sink_.events();
    for (std::size_t i = before; i < events.size(); ++i) {
      types.emplace_back(event_type_name(events[i]));
    }
    std::vector<std::string> expected_types = {"approval_pending", "tool_decision", "tool_result"};
    // Approving always changes the policy, and this is reported after the decision at index 1 and
    // before the result, hence the insertion at index 2.
    if (c.by == "user_always") expected_types.insert(expected_types.begin() + 2, "policy_changed");
    EXPECT_EQ(types, expected_types);
    const auto* pending = events[before].get_if<E::ApprovalPending>();
    ASSERT_NE(pending, nullptr);
    // The event in the run's stream and the request on the page must carry the same id, as both
    // describe one pending approval.
    EXPECT_EQ(pending->request.id, request->id);
    const auto decision = sink_.all<E::ToolDecision>().back();
    EXPECT_EQ(decision.by, c.by);
    EXPECT_EQ(decision.decision, c.text.empty() ? "allow" : "deny");

    if (c.text.empty()) {
      EXPECT_FALSE(result.is_error) << text_of(result);
      EXPECT_EQ(read_workspace_file(file), "hello");
      EXPECT_EQ(row_of(tc.id),
                expected_row(tc, "write|allow|" + c.by + "|1|" + result.summary() + "|0"));
    } else {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(text_of(result), c.text);
      // The file is checked as well as the text, so a write that ran in spite of the denial would
      // be noticed.
      EXPECT_EQ(read_workspace_file(file), "<missing>");
      EXPECT_EQ(row_of(tc.id), expected_row(tc, "write|deny|user|0|error: " + c.text + "|1"));
    }
    if (c.by == "user_always") {
      const auto changed = sink_.all<E::PolicyChanged>().back();
      EXPECT_EQ(changed.policy, config_.approval_policy->snapshot());
      // Exactly one entry is expected because the policy was emptied at the start of the case.
      ASSERT_EQ(changed.policy.always_allow.size(), 1u);
      EXPECT_EQ(changed.policy.always_allow[0].tool, "fs_write");
    }

    // A second write into the same folder: let through by the grant, or asked again.
    const auto again =
        call("fs_write", {{"path", "out/g" + std::to_string(n) + ".txt"}, {"content", "again"}});
    // The second write goes to another file, out/g1.txt after out/f1.txt. Getting through shows
    // that the grant covers the folder and not just the first path. No answer is prepared here,
    // since none should be needed.
    if (!c.later_by.empty()) {
      const auto second = check(again);
      EXPECT_FALSE(second.is_error) << text_of(second);
      EXPECT_EQ(sink_.all<E::ToolDecision>().back().by, c.later_by);
      EXPECT_EQ(published_->all().size(), asked_before + 1) << "not asked again";
    } else {
      // Approving once or denying leaves nothing behind, so the second write is published as the
      // next request and needs an answer of its own.
      auto denied = answer(asked_before + 2, ApprovalResponse::deny());
      const auto second = check(again);
      ASSERT_TRUE(denied.wait(test_deadline(), CancelToken()).value_or(false));
      EXPECT_EQ(text_of(second), "User denied this action.");
    }
  }
}

// Checks which kinds of grant a request offers for a given preflight, and the reason it shows.
// Every case is denied, so the tool itself never has to run.
TEST_F(PermissionTest, WhatTheRequestOffers) {
  struct Case {
    std::string name;
    ToolPreflight pf;
    std::string reason;
    bool session, always, run;
  };
  // Applies a small change to a basic preflight, so that each case below can be written as one
  // expression inside the list.
  auto pf = [](std::optional<ActionClass> risk, std::optional<std::string> key, auto&& change) {
    ToolPreflight p = preflight_of(risk, std::move(key));
    change(p);
    return p;
  };
  auto same = [](ToolPreflight&) {};
  // A missing key takes away the always rule, computer control leaves just the run grant, and a
  // path outside the workspace takes away just the run grant. A hard guard, or a control action
  // that must be confirmed each time, leaves nothing to keep.
  const std::vector<Case> cases = {
      {"a plain write with a key", pf(ActionClass::write, "/w/", same), "write action", true, true,
       true},
      {"no key: nothing to keep always", pf(ActionClass::write, std::nullopt, same), "write action",
       true, false, true},
      {"no risk class counts as execute", pf(std::nullopt, "cmd", same), "execute action", true,
       true, true},
      {"the hard guard",
       pf(ActionClass::execute, "rm -rf /",
          [](ToolPreflight& p) { p.hard_guard = "recursive delete"; }),
       "hard guard: recursive delete", false, false, false},
      {"computer control", pf(ActionClass::control, "left_click", same), "computer control action",
       false, false, true},
      {"computer control confirmed each time",
       pf(ActionClass::control, "left_click",
          [](ToolPreflight& p) { p.ask_reason = "Confirm each action is on"; }),
       "Confirm each action is on", false, false, false},
      {"outside the workspace",
       pf(ActionClass::read_only, "/etc/passwd",
          [](ToolPreflight& p) { p.outside_workspace = true; }),
       "path outside the workspace roots", true, true, false},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_tool("probe", c.pf);
    // Each case asks once, so the counter goes up by one before use and the first case answers
    // request 1.
    auto denied = answer(++asked, ApprovalResponse::deny());
    const auto result = check(call("probe", json::object()));
    ASSERT_TRUE(denied.wait(test_deadline(), CancelToken()).value_or(false));
    EXPECT_EQ(text_of(result), "User denied this action.");
    const auto request = published_->wait_for(asked);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->reason, c.reason);
    // An empty risk must reach the page as execute, the class that the check works with, and not
    // as an unknown.
    EXPECT_EQ(request->risk, c.pf.risk.value_or(ActionClass::execute));
    EXPECT_EQ(request->session_grant_allowed, c.session);
    EXPECT_EQ(request->always_allow_allowed, c.always);
    EXPECT_EQ(request->run_grant_allowed, c.run);
    // The page says what the grant will reach: the key a session grant would be bound to.
    EXPECT_EQ(request->grant_key, c.session ? c.pf.key : std::nullopt);
  }
  EXPECT_EQ(log_->started_count(), 0) << "a denied call never runs";
}

// Three situations in one test that share the count of published requests, so the answers are
// numbered 1, 2 and 3 and their order can't be changed on its own.
TEST_F(PermissionTest, GrantEdges) {
  // A control action approved for the run: later calls of the same grant key pass.
  add_tool("desk", preflight_of(ActionClass::control, "left_click"));
  auto approved = answer(1, ApprovalResponse::approve_run());
  EXPECT_FALSE(check(call("desk", json::object())).is_error);
  ASSERT_TRUE(approved.wait(test_deadline(), CancelToken()).value_or(false));
  // No answer is prepared for this call. It passes on the run grant from the call before, and the
  // request count below stays at 1.
  EXPECT_FALSE(check(call("desk", json::object())).is_error);
  EXPECT_EQ(sink_.all<E::ToolDecision>().back().by, "rungrant");
  EXPECT_EQ(published_->all().size(), 1u);

  // approve_session without a key: recorded as the user's session answer, no grant kept.
  add_tool("keyless", preflight_of(ActionClass::write));
  auto session = answer(2, ApprovalResponse::approve_session());
  const auto c = call("keyless", json::object());
  EXPECT_FALSE(check(c).is_error);
  ASSERT_TRUE(session.wait(test_deadline(), CancelToken()).value_or(false));
  EXPECT_EQ(sink_.all<E::ToolDecision>().back().by, "user_session");
  // The session answer approves this one call, but without a key there is nothing to bind a grant
  // to, so none is stored.
  EXPECT_TRUE(config_.session_grants->snapshot().empty());
  // The stored summary is "done", the first line of the tool's two-line text.
  EXPECT_EQ(row_of(c.id), expected_row(c, "write|allow|user_session|1|done|0"));

  // approve_always for an entry that is already there: no policy change is reported.
  ToolPreflight pf = preflight_of(ActionClass::write, "/w/");
  // The matching always rule below would let the call through without a question. The ask reason
  // makes it ask all the same, which is the way to get a second approve_always for the same entry.
  pf.ask_reason = "always asks";
  add_tool("asker", pf);
  ApprovalPolicy policy;
  policy.always_allow.push_back({"asker", "/w/"});
  set_policy(policy);
  auto always = answer(3, ApprovalResponse::approve_always());
  EXPECT_FALSE(check(call("asker", json::object())).is_error);
  ASSERT_TRUE(always.wait(test_deadline(), CancelToken()).value_or(false));
  EXPECT_EQ(sink_.all<E::ToolDecision>().back().by, "user_always");
  EXPECT_TRUE(sink_.all<E::PolicyChanged>().empty());
  // The entry is neither added twice nor altered: the policy equals the one that was set before
  // the call.
  EXPECT_EQ(config_.approval_policy->snapshot(), policy);
}

// The stop reaching a call that waits for the user.
TEST_F(PermissionTest, StopsDuringAPendingApproval) {
  struct Case {
    std::string name;
    bool emergency;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stop", false, "User denied this action. Feedback: run stopped"},
      {"emergency stop", true, "Denied: emergency stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stops are cleared and the token linked again, so a case does not start with the stop of
    // the one before it.
    config_.estop->reset();
    own_stop_ = CancelToken();
    stop_ = config_.estop->link_run_token(own_stop_);
    const std::size_t before = sink_.events().size();
    const std::size_t asked = published_->all().size() + 1;
    // Runs on another thread because the check below blocks until the stop arrives. It first waits
    // for the request to be published, so that the stop meets a call that is really pending.
    auto stopper = runtime_.spawn([&, asked] {
      if (!published_->wait_for(asked)) return;
      if (c.emergency) {
        config_.estop->trip();
        // Draining answers the waiting approval with this reason, which then appears in the text
        // "Denied: emergency stop".
        hub_->drain_pending_approvals("emergency stop");
      } else {
        own_stop_.cancel();
      }
    });
    const auto tc = call("fs_write", {{"path", "stopped.txt"}, {"content", "x"}});
    const auto result = check(tc);
    // The spawned function refers to this case and its locals, so it has to finish before the loop
    // moves on.
    ASSERT_TRUE(stopper.wait(test_deadline(), CancelToken()));
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(read_workspace_file("stopped.txt"), "<missing>");
    std::vector<std::string> types;
    const auto events = sink_.events();
    for (std::size_t i = before; i < events.size(); ++i)
      types.emplace_back(event_type_name(events[i]));
    EXPECT_EQ(types,
              (std::vector<std::string>{"approval_pending", "tool_decision", "tool_result"}));
    // The row names "user" as the decider in both cases: a stopped approval is stored as a denial
    // from the user's side.
    EXPECT_EQ(row_of(tc.id), expected_row(tc, "write|deny|user|0|error: " + c.text + "|1"));
    EXPECT_EQ(hub_->pending_count(), 0u);
  }
}

// The stop is set before the check begins. Policy still decides, so an allow is reported, but the
// tool is not started and the row has no duration.
TEST_F(PermissionTest, NotRunWhenStoppedAfterTheDecision) {
  add_tool("quick", preflight_of(ActionClass::read_only));
  own_stop_.cancel();
  const auto tc = call("quick", json::object());
  const auto result = check(tc);
  EXPECT_EQ(text_of(result), "not run: the run was stopped");
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"tool_decision", "tool_result"}));
  EXPECT_EQ(sink_.all<E::ToolDecision>().at(0).decision, "allow");
  EXPECT_EQ(row_of(tc.id),
            expected_row(tc, "read-only|allow|policy|0|error: not run: the run was stopped|1"));
  EXPECT_EQ(log_->started_count(), 0);
}

// A tool that outlives its limit is given up with an error and told to stop, while the run itself
// goes on.
TEST_F(PermissionTest, TimeLimits) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> tool_limit;
    std::chrono::milliseconds run_default;
    std::string text;
    // Defaults to true, so just the case without a runtime has to mention it.
    bool own_runtime = true;
  };
  // The second case pairs a tool limit of 1200 ms with a run default of two minutes, so a time-out
  // at about a second proves that the tool's own limit was used. The message shows whole seconds:
  // 1200 ms reads as "1 s".
  const std::vector<Case> cases = {
      {"the run's default", std::nullopt, std::chrono::milliseconds(1000), "timed out after 1 s"},
      {"the tool's own", std::chrono::milliseconds(1200), std::chrono::milliseconds(120000),
       "timed out after 1 s"},
      // Still raced on a thread of its own, not run inline where no limit could end it.
      {"no runtime in the configuration", std::nullopt, std::chrono::milliseconds(1000),
       "timed out after 1 s", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_tool("slow", preflight_of(ActionClass::read_only), TestTool::Behaviour::until_stopped,
             c.tool_limit);
    config_.default_tool_timeout = c.run_default;
    config_.runtime = c.own_runtime ? &runtime_ : nullptr;
    const auto tc = call("slow", json::object());
    const auto result = check(tc);
    ++n;
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_TRUE(result.is_error);
    // The check may return before the tool has noticed its token, so this waits for it. The total
    // equals n because each case abandons one call.
    EXPECT_TRUE(log_->wait_saw_stop(n)) << "the abandoned call is told to stop";
    const auto reported = sink_.all<E::ToolResult>().back();
    EXPECT_GE(reported.duration_ms, 1000u);
    EXPECT_EQ(row_of(tc.id), expected_row(tc, "read-only|allow|policy|1|error: " + c.text + "|1"));
    EXPECT_FALSE(own_stop_.is_cancelled()) << "a time-out does not stop the run";
  }
}

// The stop arrives while the tool is running: the call ends as cancelled, but the earlier decision
// stays an allow.
TEST_F(PermissionTest, StopsDuringExecution) {
  struct Case {
    std::string name;
    bool emergency;
  };
  const std::vector<Case> cases = {{"stop", false}, {"emergency stop", true}};
  add_tool("slow", preflight_of(ActionClass::read_only), TestTool::Behaviour::until_stopped);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.estop->reset();
    own_stop_ = CancelToken();
    stop_ = config_.estop->link_run_token(own_stop_);
    ++n;
    // The case number is copied and used as the total to wait for, so the second stop is not fired
    // on the strength of the first call's start.
    auto stopper = runtime_.spawn([&, n] {
      if (!log_->wait_started(n)) return;
      if (c.emergency) {
        config_.estop->trip();
      } else {
        own_stop_.cancel();
      }
    });
    const auto tc = call("slow", json::object());
    const auto result = check(tc);
    ASSERT_TRUE(stopper.wait(test_deadline(), CancelToken()));
    EXPECT_EQ(result.error_kind, tools::ToolErrorKind::cancelled);
    EXPECT_TRUE(log_->wait_saw_stop(n));
    EXPECT_EQ(sink_.all<E::ToolDecision>().back().decision, "allow");
    // Here the duration is stored, as the tool had started; a stop that comes before the start
    // leaves it unset.
    EXPECT_EQ(row_of(tc.id), expected_row(tc, "read-only|allow|policy|1|error: cancelled|1"));
  }
}

// Writes a file, then has the run stopped while it hands its result back.
class WriteThenStop final : public tools::Tool {
 public:
  WriteThenStop(std::filesystem::path file, std::function<void()> trip)
      : file_(std::move(file)), trip_(std::move(trip)) {}
  tools::ToolDefinition definition() const override {
    return {"write_then_stop", "test tool", json{{"type", "object"}}};
  }
  Result<ToolPreflight, std::string> preflight(const json&,
                                               const tools::ToolContext&) const override {
    // Declared read-only although it writes a file, so that the call runs without asking and no
    // approval gets in the way of the timing.
    ToolPreflight pf = preflight_of(ActionClass::read_only);
    pf.tool = "write_then_stop";
    return pf;
  }
  tools::ToolResult execute(json, const tools::ToolContext&, const CancelToken&,
                            const ToolPreflight&) const override {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the stop is fired.
    std::ofstream(file_) << "written";
    // The test's callback returns once the stop is set, so the result below is handed over with
    // the run already stopped.
    trip_();
    return tools::ToolResult::text("wrote out.txt");
  }

 private:
  std::filesystem::path file_;
  std::function<void()> trip_;
};

// The stop fires while the result is read: the result arrived, the file was written, and the
// model and the call record say so instead of "cancelled".
TEST_F(PermissionTest, AResultThatArrivedIsKeptWhenTheStopFiresAsItIsRead) {
  // The two promises fix the order across threads: the stop is set, the tool returns its result,
  // the step ends, and then the stop's remaining callbacks run.
  std::promise<void> flagged;    // the stop is set, the step's own wake-up not yet run
  std::promise<void> step_over;  // the step returned
  auto step_over_seen = step_over.get_future().share();
  // Registered first, so it runs first when the stop fires and holds the stop's other
  // callbacks (the step's wake-up among them) until the step is over: the step sees the result
  // arrive with the stop already set.
  auto hold = stop_.on_cancel([&] {
    flagged.set_value();
    (void)step_over_seen.wait_until(std::chrono::system_clock::now() + testing::kTestWait);
  });
  // Declared out here because the tool's callback fills it in while the step runs, and the test
  // joins it afterwards.
  platform::runtime::JoinHandle<void> stopper;
  auto flagged_seen = flagged.get_future();
  config_.tools.register_tool(std::make_shared<WriteThenStop>(workspace_ / "out.txt", [&] {
    // Cancelled from another thread, because the held callback waits for the step to end. On the
    // tool's own thread it would be waiting for itself until its time ran out.
    stopper = runtime_.spawn("stopper", [&] { own_stop_.cancel(); });
    ASSERT_EQ(flagged_seen.wait_until(std::chrono::system_clock::now() + testing::kTestWait),
              std::future_status::ready);
  }));

  const auto tc = call("write_then_stop", json::object());
  const auto result = check(tc);
  // Has to come before the join: the stopper thread is still held inside the cancellation until
  // this is set.
  step_over.set_value();
  ASSERT_TRUE(stopper.wait(test_deadline(), CancelToken()));

  EXPECT_TRUE(stop_.is_cancelled());
  EXPECT_EQ(text_of(result), "wrote out.txt");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(read_workspace_file("out.txt"), "written");
  EXPECT_FALSE(sink_.all<E::ToolResult>().back().is_error);
  // Stored as an ordinary success with a duration, since the work was done before the stop could
  // take effect.
  EXPECT_EQ(row_of(tc.id), expected_row(tc, "read-only|allow|policy|1|wrote out.txt|0"));
}

// Images are reported in an event of their own after the result, in their original order and
// without the text part.
TEST_F(PermissionTest, ImagesOfAResult) {
  add_tool("camera", preflight_of(ActionClass::read_only), TestTool::Behaviour::images);
  const auto tc = call("camera", json::object());
  const auto result = check(tc, 7);
  ASSERT_EQ(result.parts.size(), 3u);
  EXPECT_EQ(sink_.types(),
            (std::vector<std::string>{"tool_decision", "tool_result", "tool_images"}));
  const auto images = sink_.all<E::ToolImages>().at(0);
  EXPECT_EQ(images.step, 7u);
  EXPECT_EQ(images.call_id, tc.id);
  EXPECT_EQ(images.tool, "camera");
  EXPECT_EQ(images.images, (std::vector<providers::Part>{result.parts[1], result.parts[2]}));
  EXPECT_EQ(sink_.all<E::ToolResult>().at(0).summary, "shot taken");

  // A result without images reports none, and a run without a recorder still answers.
  add_tool("plain", preflight_of(ActionClass::read_only));
  // Without a recorder the call still returns its text and reports its events, but nothing is
  // written to the store, which row_of shows as "rows: 0".
  config_.recorder = nullptr;
  const auto plain = call("plain", json::object());
  EXPECT_EQ(text_of(check(plain)), "done\nsecond line");
  EXPECT_EQ(sink_.all<E::ToolImages>().size(), 1u);
  EXPECT_EQ(sink_.all<E::ToolResult>().back().summary, "done") << "the first line only";
  EXPECT_EQ(row_of(plain.id), "rows: 0");
}

}  // namespace
}  // namespace zz::zuvid_core
