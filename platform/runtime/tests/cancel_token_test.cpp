/*
 * Exercises CancelToken, its callback registrations and the deadline helper. The tests cancel a
 * token at one point of a tree of children and links, then check which relatives see it, which
 * callbacks ran and how waits end. Results gathered by other threads are checked after a join or
 * through atomics. The ten-second guard bounds blocking waits, so a lost wake-up shows up as a
 * failed expectation.
 */
#include "platform/runtime/cancel_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zz::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Guard for waits that should end quickly; a hang fails the test instead of stalling it.
Deadline guard() { return deadline_after(10s); }

// Polls pred until it holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred, Deadline deadline = guard()) {
  // The predicate is tried before the clock is read, so it gets one check even when the deadline
  // has already passed.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CancelToken, ParentReachesChildrenMadeBeforeAndAfterItsCancel) {
  CancelToken parent;
  CancelToken before = parent.child();
  CancelToken grandchild = before.child();
  CancelToken sibling = parent.child();
  int fired = 0;
  // The callback sits two levels below the token cancelled later, so one firing proves the cancel
  // travelled through the middle token. The registration has to stay in scope, because dropping it
  // would remove the callback.
  auto reg = grandchild.on_cancel([&] { ++fired; });

  sibling.cancel();  // a child's cancel stays below it
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(before.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(before.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(fired, 1);

  // These tokens are made after the cancel, so no later event can reach them; they must take the
  // cancelled state from their parent when created, and hand it on to the grandchild.
  CancelToken after = parent.child();
  CancelToken after_grandchild = after.child();
  EXPECT_TRUE(after.is_cancelled());
  EXPECT_TRUE(after_grandchild.is_cancelled());
}

TEST(CancelToken, CopiesShareOneState) {
  CancelToken a;
  CancelToken b = a;
  CancelToken moved = std::move(b);  // moving copies: b stays usable
  EXPECT_FALSE(b.is_cancelled());
  moved.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
}

TEST(CancelToken, LinkFiresOnEitherParent) {
  struct Case {
    const char* name;
    bool cancel_a;
    bool cancel_b;
    bool before_link;  // cancel the parent before the link is made
  };
  const Case cases[] = {
      {"first parent", true, false, false},
      {"second parent", false, true, false},
      {"both parents", true, true, false},
      {"first parent already cancelled", true, false, true},
      {"second parent already cancelled", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken a;
    CancelToken b;
    auto cancel_parents = [&] {
      if (c.cancel_a) a.cancel();
      if (c.cancel_b) b.cancel();
    };
    // In the two "already cancelled" rows the link is created from a parent that is already
    // cancelled, and must come out cancelled without a further cancel call.
    if (c.before_link) cancel_parents();
    CancelToken linked = CancelToken::link(a, b);
    if (!c.before_link) {
      EXPECT_FALSE(linked.is_cancelled());
      cancel_parents();
    }
    EXPECT_TRUE(linked.is_cancelled());
    // A cancel must not pass through the link to the other parent: in the "first parent" row a and
    // the link read true while b still reads false.
    EXPECT_EQ(a.is_cancelled(), c.cancel_a);
    EXPECT_EQ(b.is_cancelled(), c.cancel_b);
  }
}

TEST(CancelToken, CancellingTheLinkLeavesItsParentsAlone) {
  CancelToken a;
  CancelToken b;
  CancelToken linked = CancelToken::link(a, b);
  linked.cancel();
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceInRegistrationOrder) {
  CancelToken token;
  std::vector<int> order;
  auto first = token.on_cancel([&] { order.push_back(1); });
  auto second = token.on_cancel([&] { order.push_back(2); });
  token.cancel();
  // The repeated cancel must not run the callbacks again; if it did, order would hold 1, 2, 1, 2.
  token.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CancelToken, CallbackRunsAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  token.cancel();
  std::thread::id ran_on;
  int runs = 0;
  auto reg = token.on_cancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  // The callback has finished by the time on_cancel returns, and on the same thread, which is why
  // plain variables are enough for runs and ran_on.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  token.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancelToken, DeregisteredCallbacksNeverRun) {
  CancelToken token;
  int runs = 0;
  {
    // The registration dies at the closing brace, before the cancel. The weights 100, 10 and 1
    // make the sum name the culprit: 11, for instance, would mean that the explicitly reset
    // callback still ran.
    auto dropped = token.on_cancel([&] { runs += 100; });
  }
  auto reset = token.on_cancel([&] { runs += 10; });
  reset.reset();
  auto kept = token.on_cancel([&] { runs += 1; });
  CancelRegistration moved_into;
  moved_into = std::move(kept);  // a moved registration stays registered
  // A null callback is accepted here, and the cancel below has to get past it without calling it.
  auto empty = token.on_cancel(nullptr);
  token.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancelToken, CallbackMayDropItsOwnRegistrationAndCancelAgain) {
  CancelToken token;
  // Held in an optional so that the callback can destroy the registration from inside its own run.
  std::optional<CancelRegistration> reg;
  int runs = 0;
  reg.emplace(token.on_cancel([&] {
    ++runs;
    token.cancel();  // re-entrant cancel is a no-op
    reg.reset();     // must not wait for itself
  }));
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.has_value());
}

TEST(CancelToken, DeregisteringWaitsForACallbackRunningElsewhere) {
  CancelToken token;
  // Serves as a gate: the callback stays blocked until the test cancels this second token.
  CancelToken release;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_done{false};
  CancelRegistration reg = token.on_cancel([&] {
    in_callback = true;
    release.wait_until(guard());
    callback_done = true;
  });
  std::thread canceller([&] { token.cancel(); });
  // The deregistration has to start while the callback is really running; before that point it
  // could simply remove the callback and return without waiting.
  ASSERT_TRUE(eventually([&] { return in_callback.load(); }));

  std::atomic<bool> reset_returned{false};
  bool done_when_reset_returned = false;
  std::thread deregister([&] {
    reg.reset();
    // Sampled straight after reset returns, so a true value shows that reset waited for the end of
    // the callback. The plain bool is read after the join.
    done_when_reset_returned = callback_done.load();
    reset_returned = true;
  });
  // While the callback is held, the deregistration must not return.
  EXPECT_FALSE(eventually([&] { return reset_returned.load(); }, deadline_after(50ms)));
  // Opens the gate: the callback finishes, which lets both the blocked reset and the cancel
  // return.
  release.cancel();
  deregister.join();
  canceller.join();
  EXPECT_TRUE(done_when_reset_returned);
}

// Destroying a registration while another thread cancels: the callback either ran completely
// before the destructor returned or never runs; ASan and TSan watch the memory it touches.
TEST(CancelToken, RegistrationDestructionRacesCancel) {
  constexpr int kRounds = 300;
  int ran = 0;
  for (int i = 0; i < kRounds; ++i) {
    CancelToken token;
    auto counter = std::make_unique<int>(0);
    auto reg = std::make_unique<CancelRegistration>(token.on_cancel([p = counter.get()] { ++*p; }));
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      // The spin holds the canceller at the start line, so its cancel and the reset on the main
      // thread overlap as closely as possible.
      while (!go.load()) {
      }
      token.cancel();
    });
    go = true;
    reg.reset();
    const int seen = *counter;
    counter.reset();  // the callback must never touch it from here on
    canceller.join();
    // Both 0 (removed in time) and 1 (ran before reset returned) are valid outcomes; 2 would mean
    // that the callback ran twice.
    EXPECT_LE(seen, 1);
    ran += seen;
  }
  EXPECT_LE(ran, kRounds);
}

TEST(CancelToken, ChildrenRacingParentCancelAreAllReached) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  for (int round = 0; round < 5; ++round) {
    CancelToken parent;
    std::vector<std::vector<CancelToken>> made(kThreads);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t) {
      makers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Odd indexes make plain children, even ones links with the parent in second place, so
          // both ways of attaching race with the cancel.
          made[t].push_back(i % 2 ? parent.child() : CancelToken::link(CancelToken(), parent));
          // Indexes 0, 7, 14 and so on up to 196 are dropped at once, 29 of 200, leaving 171
          // tokens per thread to check.
          if (i % 7 == 0) made[t].pop_back();  // dropped children deregister concurrently
        }
      });
    }
    // Not synchronised with the makers on purpose: some tokens attach before the cancel and some
    // after it, and both groups must end up cancelled.
    parent.cancel();
    for (auto& m : makers) m.join();
    for (const auto& list : made) {
      for (const CancelToken& c : list) ASSERT_TRUE(c.is_cancelled());
    }
  }
}

TEST(CancelToken, EitherSideMayBeDroppedFirst) {
  CancelToken orphan;
  CancelToken orphan_link;
  {
    CancelToken parent;
    CancelToken other;
    orphan = parent.child();
    orphan_link = CancelToken::link(parent, other);
  }
  // Destroying a parent is not a cancel: the child outlives it, reads as not cancelled and can
  // still be cancelled on its own.
  EXPECT_FALSE(orphan.is_cancelled());
  orphan.cancel();
  orphan_link.cancel();
  EXPECT_TRUE(orphan_link.is_cancelled());

  CancelToken parent;
  for (int i = 0; i < 1000; ++i) {
    CancelToken c = parent.child();
    // The link hears the parent twice, directly and through c. Locals die in reverse order, so the
    // link goes first and then c, both while the parent lives on.
    CancelToken l = CancelToken::link(c, parent);
    if (i % 2) l.cancel();
  }
  parent.cancel();
  EXPECT_TRUE(parent.child().is_cancelled());
}

// A link whose parent is a temporary child still hears the grandparent: the run's stop token is
// built as link(own_stop, latch_token.child()) and nobody else keeps that child.
TEST(CancelToken, ChainThroughATemporaryChildStillFires) {
  CancelToken grandparent;
  CancelToken own;
  CancelToken linked = CancelToken::link(own, grandparent.child());
  CancelToken deep = grandparent.child().child().child();
  EXPECT_FALSE(linked.is_cancelled());
  grandparent.cancel();
  EXPECT_TRUE(linked.is_cancelled());
  EXPECT_TRUE(deep.is_cancelled());
  EXPECT_FALSE(own.is_cancelled());
}

TEST(CancelToken, WaitUntilTimesOutOrSeesTheCancel) {
  CancelToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.wait_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // A deadline in the past turns the wait into a poll, which returns false for a live token.
  EXPECT_FALSE(token.wait_until(std::chrono::steady_clock::now() - 1s));

  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (token.wait_until(guard())) ++woke;
    });
  }
  token.child().cancel();  // a child's cancel wakes nobody here
  std::thread canceller([&] { token.cancel(); });
  canceller.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 4);
  // The cancelled state wins over an expired deadline: the same call returned false before the
  // cancel.
  EXPECT_TRUE(token.wait_until(std::chrono::steady_clock::now() - 1s));
  EXPECT_TRUE(token.wait_until(kNoDeadline));
}

TEST(Deadline, DeadlineAfterSaturates) {
  // Adding such a duration to the current time would overflow the clock's range, so the result is
  // pinned to kNoDeadline instead of wrapping into the past.
  EXPECT_EQ(deadline_after(std::chrono::hours::max()), kNoDeadline);
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), kNoDeadline);
  const Deadline negative = deadline_after(-5s);
  EXPECT_LE(negative, std::chrono::steady_clock::now());
  const auto d = deadline_after(1s);
  EXPECT_GT(d, std::chrono::steady_clock::now());
  EXPECT_LT(d, std::chrono::steady_clock::now() + 2s);
}

}  // namespace
}  // namespace zz::platform::runtime
