/*
 * Drives ApprovalHub from both sides: a worker thread blocks in request_approval while the test
 * thread ends the wait with an answer, a cancelled token or a drain, then checks what the worker
 * got and what the hub still holds. Tests wait until a blocked request has been published before
 * acting on it, since an answer needs an entry to match. Futures are declared after the hub they
 * use, so they are destroyed first and the hub outlives its callers.
 */
#include "approvals/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "approvals/estop.hpp"
#include "platform/text/ids.hpp"

namespace zz::approvals {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Kind = ApprovalResponse::Kind;

constexpr auto kGuard = 10s;  // every wait in these tests ends by then at the latest

// The flags say which wider grants are offered; with all three false, only approve_once and deny
// reach the waiter unchanged.
ApprovalRequest request(std::string id, bool session, bool always, bool run) {
  ApprovalRequest r;
  r.id = std::move(id);
  r.run_id = "run";
  r.tool = "shell_exec";
  r.detail = CommandDetail{"ls", {}, {}, {}, {}};
  r.session_grant_allowed = session;
  r.always_allow_allowed = always;
  r.run_grant_allowed = run;
  return r;
}

// Records what the hub published, so a test can wait until a request is visible to the page.
class Published {
 public:
  // The lambda holds `this`, so the recorder must outlive the hub. Tests declare it before the hub
  // for that reason.
  ApprovalEmitter emitter() {
    return [this](const ApprovalRequest& r) {
      std::lock_guard lock(mu_);
      ids_.push_back(r.id);
      cv_.notify_all();
    };
  }
  // The count covers the recorder's whole life, so a test's second request waits for 2, not 1. The
  // predicate is checked before sleeping, so a publish that came earlier is not missed; false
  // means kGuard ran out.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return ids_.size() >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

// A waiting tool call on its own thread.
std::future<ApprovalResponse> ask(ApprovalHub& hub, ApprovalRequest req, rt::CancelToken stop) {
  // launch::async forces a real thread; a deferred call would not start until get(), and nothing
  // would be published. The hub is held by reference, while the token is a copy that must still
  // see a cancel made through the caller's token.
  return std::async(std::launch::async, [&hub, req = std::move(req), stop]() mutable {
    return hub.request_approval(std::move(req), stop);
  });
}

// A std::async future joins its thread when destroyed, so returning after a timeout would only
// move the hang to the end of the test. Call this once per future, as get() leaves it invalid.
ApprovalResponse get(std::future<ApprovalResponse>& f) {
  if (f.wait_for(kGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the waiting call did not finish";
    std::abort();  // a blocked thread cannot be joined
  }
  return f.get();
}

TEST(ApprovalHub, PublishesAfterThePendingEntryExistsAndResolvesOnce) {
  Published seen;
  auto record = seen.emitter();
  ApprovalHub* self = nullptr;
  std::atomic<std::size_t> pending_at_publish{0};
  ApprovalHub hub([&](const ApprovalRequest& r) {
    // Calls back into the hub from inside the emitter, so publishing must not block
    // pending_count(). The store comes before record(r), which wakes the test, so the value is in
    // place when the test reads it.
    pending_at_publish = self->pending_count();
    record(r);
  });
  self = &hub;

  auto waiting = ask(hub, request("a", true, true, true), rt::CancelToken());
  ASSERT_TRUE(seen.wait_for_count(1));
  EXPECT_EQ(pending_at_publish, 1u);  // an answer can never arrive for an unknown request
  EXPECT_EQ(seen.ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(hub.resolve_approval("a", ApprovalResponse::approve_session()));
  EXPECT_EQ(get(waiting), ApprovalResponse::approve_session());
  EXPECT_FALSE(hub.resolve_approval("a", ApprovalResponse::approve_once()));  // second answer
  EXPECT_FALSE(hub.resolve_approval("unknown", ApprovalResponse::approve_once()));
  EXPECT_EQ(hub.pending_count(), 0u);

  auto denied = ask(hub, request("b", false, false, false), rt::CancelToken());
  ASSERT_TRUE(seen.wait_for_count(2));
  EXPECT_TRUE(hub.resolve_approval("b", ApprovalResponse::deny("  too risky ")));
  EXPECT_EQ(get(denied), ApprovalResponse::deny("  too risky "));  // feedback as typed
}

struct NarrowCase {
  bool session, always, run;
  ApprovalResponse sent;
  ApprovalResponse received;
};

TEST(ApprovalHub, NarrowsAnswersToWhatTheRequestOffered) {
  const auto once = ApprovalResponse::approve_once();
  // Columns are session, always, run, sent, received. A grant that was not offered drops straight
  // to approve_once, not to the next weaker offer: approve_always with only session offered gives
  // once, not session. Deny keeps its feedback whatever was offered.
  const std::vector<NarrowCase> cases = {
      {false, false, false, ApprovalResponse::approve_session(), once},
      {false, false, false, ApprovalResponse::approve_always(), once},
      {false, false, false, ApprovalResponse::approve_run(), once},
      {false, false, false, once, once},
      {false, false, false, ApprovalResponse::deny("why"), ApprovalResponse::deny("why")},
      {true, false, false, ApprovalResponse::approve_session(),
       ApprovalResponse::approve_session()},
      {true, false, false, ApprovalResponse::approve_always(), once},
      {true, true, false, ApprovalResponse::approve_always(), ApprovalResponse::approve_always()},
      {true, true, false, ApprovalResponse::approve_run(), once},
      {false, false, true, ApprovalResponse::approve_run(), ApprovalResponse::approve_run()},
      {false, false, true, ApprovalResponse::approve_session(), once},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << response_kind_name(c.sent.kind) << " offers " << c.session
                                    << c.always << c.run);
    Published seen;
    ApprovalHub hub(seen.emitter());
    auto waiting = ask(hub, request("id", c.session, c.always, c.run), rt::CancelToken());
    ASSERT_TRUE(seen.wait_for_count(1));
    EXPECT_TRUE(hub.resolve_approval("id", c.sent));  // a narrowed answer is still accepted
    EXPECT_EQ(get(waiting), c.received);
  }
}

TEST(ApprovalHub, StopRefusesTheWaitAndALateAnswerIsRejected) {
  Published seen;
  ApprovalHub hub(seen.emitter());
  rt::CancelToken stop;
  auto waiting = ask(hub, request("s", true, true, true), stop);
  ASSERT_TRUE(seen.wait_for_count(1));
  stop.cancel();
  EXPECT_EQ(get(waiting), ApprovalResponse::deny("run stopped"));
  EXPECT_EQ(hub.pending_count(), 0u);
  EXPECT_FALSE(hub.resolve_approval("s", ApprovalResponse::approve_once()));

  // Already stopped before asking: published, then refused at once.
  rt::CancelToken stopped;
  stopped.cancel();
  // Called on the test thread itself, because no other thread is needed to end this wait.
  EXPECT_EQ(hub.request_approval(request("t", true, true, true), stopped),
            ApprovalResponse::deny("run stopped"));
  EXPECT_TRUE(seen.wait_for_count(2));
  EXPECT_EQ(hub.pending_count(), 0u);
}

// The answer and the stop race; whichever wins, resolve's result says whether the waiter got the
// answer.
TEST(ApprovalHub, ResolveResultAgreesWithWhatTheWaiterGot) {
  // Repeated so that the thread timing can vary; both outcomes are valid, but the return value of
  // resolve_approval and the waiter's response must match in each round.
  for (int i = 0; i < 100; ++i) {
    Published seen;
    ApprovalHub hub(seen.emitter());
    rt::CancelToken stop;
    auto waiting = ask(hub, request("r", true, true, true), stop);
    ASSERT_TRUE(seen.wait_for_count(1));
    std::thread stopper([&] { stop.cancel(); });
    const bool delivered = hub.resolve_approval("r", ApprovalResponse::approve_run());
    stopper.join();
    const auto got = get(waiting);
    EXPECT_EQ(got,
              delivered ? ApprovalResponse::approve_run() : ApprovalResponse::deny("run stopped"));
    EXPECT_EQ(hub.pending_count(), 0u);
  }
}

TEST(ApprovalHub, EmergencyStopRefusesEveryWaitingRun) {
  Published seen;
  ApprovalHub hub(seen.emitter());
  EstopLatch latch;
  rt::CancelToken run1_stop, run2_stop;
  auto run1 = ask(hub, request("one", true, true, true), latch.link_run_token(run1_stop));
  auto run2 = ask(hub, request("two", true, true, true), latch.link_run_token(run2_stop));
  ASSERT_TRUE(seen.wait_for_count(2));

  // The order of the emergency stop: latch, cancel the runs' own tokens, drain.
  latch.trip();
  run1_stop.cancel();
  run2_stop.cancel();
  hub.drain_pending_approvals("emergency stop");

  for (auto* f : {&run1, &run2}) {
    const auto got = get(*f);
    // Only the kind is compared: the wait may be ended by a cancelled token or by the drain, and
    // the two give different feedback texts.
    EXPECT_EQ(got.kind, Kind::deny);
    // What the permission step makes of a deny while latched.
    EXPECT_TRUE(latch.latched());
  }
  EXPECT_EQ(hub.pending_count(), 0u);
  EXPECT_FALSE(hub.resolve_approval("one", ApprovalResponse::approve_once()));
}

TEST(ApprovalHub, DrainAnswersWithTheReason) {
  Published seen;
  ApprovalHub hub(seen.emitter());
  auto a = ask(hub, request("a", true, true, true), rt::CancelToken());
  auto b = ask(hub, request("b", false, false, false), rt::CancelToken());
  ASSERT_TRUE(seen.wait_for_count(2));
  hub.drain_pending_approvals("emergency stop");
  EXPECT_EQ(get(a), ApprovalResponse::deny("emergency stop"));
  EXPECT_EQ(get(b), ApprovalResponse::deny("emergency stop"));
  EXPECT_EQ(hub.pending_count(), 0u);
  hub.drain_pending_approvals("");  // nothing pending: nothing happens

  // The earlier drains must leave nothing behind: this new request is published and waits until
  // the next drain.
  auto c = ask(hub, request("c", true, true, true), rt::CancelToken());
  ASSERT_TRUE(seen.wait_for_count(3));
  hub.drain_pending_approvals("");
  EXPECT_EQ(get(c), ApprovalResponse::deny(""));  // an empty reason is an empty feedback
}

TEST(ApprovalHub, ASecondRequestUnderTheSameIdReplacesTheFirst) {
  Published seen;
  ApprovalHub hub(seen.emitter());
  auto first = ask(hub, request("dup", true, true, true), rt::CancelToken());
  // Without this wait the two threads could register in either order, and `first` might be the one
  // that replaces the other.
  ASSERT_TRUE(seen.wait_for_count(1));
  auto second = ask(hub, request("dup", true, true, true), rt::CancelToken());
  ASSERT_TRUE(seen.wait_for_count(2));
  EXPECT_EQ(get(first), ApprovalResponse::deny());  // its entry was dropped unanswered
  // The first call has already returned, so its cleanup must not have removed the entry that now
  // stands under the same id. Erasing by id alone would give 0 here and make the next resolve
  // fail.
  EXPECT_EQ(hub.pending_count(), 1u);
  EXPECT_TRUE(hub.resolve_approval("dup", ApprovalResponse::approve_once()));
  EXPECT_EQ(get(second), ApprovalResponse::approve_once());
}

TEST(ApprovalHub, RequestIdsAreVersion4Uuids) {
  for (int i = 0; i < 50; ++i) {
    const auto id = new_request_id();
    ASSERT_EQ(id.size(), 36u);
    // In 8-4-4-4-12 text, index 14 opens the third group (8 + 1 + 4 + 1 = 14), which is where the
    // version digit stands.
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(platform::text::is_uuid_text(id));
    EXPECT_NE(id, new_request_id());
  }
}

}  // namespace
}  // namespace zz::approvals
