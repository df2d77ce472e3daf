#include "approvals/estop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zz::approvals {
namespace {

namespace rt = platform::runtime;

TEST(EstopLatch, TripLatchesBeforeCancelling) {
  EstopLatch latch;
  EXPECT_FALSE(latch.latched());
  auto run = latch.run_token();
  std::atomic<bool> latched_seen_in_callback{false};
  std::atomic<bool> called{false};
  auto reg = run.on_cancel([&] {
    latched_seen_in_callback = latch.latched();
    (void)latch.run_token();  // asking the latch from a cancellation callback does not deadlock
    called = true;
  });
  latch.trip();
  EXPECT_TRUE(called);
  EXPECT_TRUE(latched_seen_in_callback);
  EXPECT_TRUE(run.is_cancelled());
  EXPECT_TRUE(latch.latched());
  latch.trip();  // again: nothing further
  EXPECT_TRUE(latch.latched());
}

TEST(EstopLatch, ResetInstallsAFreshToken) {
  EstopLatch latch;
  EXPECT_FALSE(latch.reset());  // not latched: still a fresh token, returns false
  auto before = latch.run_token();
  latch.trip();
  auto during = latch.run_token();  // taken while latched: born cancelled
  EXPECT_TRUE(during.is_cancelled());
  EXPECT_TRUE(latch.reset());
  EXPECT_FALSE(latch.reset());
  EXPECT_FALSE(latch.latched());
  EXPECT_TRUE(before.is_cancelled());  // tokens taken before the reset stay cancelled

  auto after = latch.run_token();  // a run started after the reset is not cancelled
  EXPECT_FALSE(after.is_cancelled());
  latch.trip();
  EXPECT_TRUE(after.is_cancelled());
}

TEST(EstopLatch, RunTokensAreChildren) {
  EstopLatch latch;
  auto a = latch.run_token();
  auto b = latch.run_token();
  a.cancel();  // a run cancelling its own token stops nobody else
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_FALSE(latch.latched());
  EXPECT_FALSE(latch.run_token().is_cancelled());

  // The run's stop signal: its own token linked with the latch's.
  rt::CancelToken own, other_own;
  auto run_token = latch.run_token();
  auto linked = rt::CancelToken::link(own, run_token);
  auto signal = latch.link_run_token(other_own);
  latch.trip();
  EXPECT_TRUE(linked.is_cancelled());
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_FALSE(own.is_cancelled());
  EXPECT_FALSE(other_own.is_cancelled());
}

TEST(EstopLatch, LinkedRunSignalFollowsItsOwnStopAndOnlyTheNextTrip) {
  EstopLatch latch;
  latch.trip();
  latch.reset();
  rt::CancelToken own;
  auto signal = latch.link_run_token(own);
  EXPECT_FALSE(signal.is_cancelled());  // the trip before the reset does not reach it
  own.cancel();
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_FALSE(latch.latched());

  // A reset while not latched keeps the live token, so a running run stays under the next trip.
  auto later = latch.link_run_token(rt::CancelToken());
  auto later_child = latch.run_token();
  EXPECT_FALSE(latch.reset());
  latch.trip();
  EXPECT_TRUE(later.is_cancelled());
  EXPECT_TRUE(later_child.is_cancelled());
  auto current = latch.link_run_token(rt::CancelToken());
  EXPECT_TRUE(current.is_cancelled());  // linked while latched: born cancelled
}

// Trips, resets and new runs race; once they are done the latch is in one of its two states.
TEST(EstopLatch, ConcurrentTripAndResetStayConsistent) {
  for (int round = 0; round < 20; ++round) {
    EstopLatch latch;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          if ((t + i) % 2 == 0) {
            latch.trip();
          } else {
            (void)latch.reset();
          }
          auto token = latch.run_token();
          (void)token.is_cancelled();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    SCOPED_TRACE(round);
    EXPECT_EQ(latch.run_token().is_cancelled(), latch.latched());
    latch.trip();
    EXPECT_TRUE(latch.run_token().is_cancelled());
    EXPECT_TRUE(latch.reset());
    EXPECT_FALSE(latch.run_token().is_cancelled());
  }
}

}  // namespace
}  // namespace zz::approvals
