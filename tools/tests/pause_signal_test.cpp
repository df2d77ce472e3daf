/*
 * Exercises a pause signal whose copies share one state: a reason that is either absent or set,
 * and a version that waiters compare with. A waiter calls subscribe first and passes the version
 * it saw to wait_changed, so a change between the two calls is not lost. The tests cover who may
 * set the reason, what wakes a waiter, and how a wait ends by deadline or by stop.
 */
#include "tools/pause_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zz::tools {
namespace {

using platform::runtime::CancelToken;
using platform::runtime::deadline_after;
using platform::runtime::WaitOutcome;
using namespace std::chrono_literals;

TEST(PauseSignal, FirstReasonWinsAndClearRunsAgain) {
  PauseSignal s = new_pause_signal();
  EXPECT_EQ(s.pause_reason(), std::nullopt);
  PauseSignal other = s;  // the application's handle of the same signal
  EXPECT_TRUE(s.request_pause("Paused by the user"));
  const auto v1 = s.subscribe().version;
  EXPECT_FALSE(other.request_pause("You moved the mouse \xE2\x80\x94 agent paused."));
  EXPECT_EQ(other.pause_reason(), "Paused by the user");
  EXPECT_EQ(s.subscribe().version, v1);  // the refused request notified nobody
  other.clear_pause();
  EXPECT_EQ(s.pause_reason(), std::nullopt);
  EXPECT_TRUE(s.request_pause("second"));
  EXPECT_EQ(other.pause_reason(), "second");
}

TEST(PauseSignal, RefusedRequestWakesNobody) {
  PauseSignal s;
  ASSERT_TRUE(s.request_pause("first"));
  // Taken before the refused request. If that request raised the version, the wait below would
  // return Ready at once instead of running into its 20 ms.
  const auto seen = s.subscribe();
  EXPECT_FALSE(s.request_pause("second"));
  EXPECT_EQ(s.wait_changed(seen.version, deadline_after(20ms), CancelToken()),
            WaitOutcome::TimedOut);
}

TEST(PauseSignal, ClearWakesEveryWaiterAlsoWhenRunning) {
  // With no pause set, clearing changes no reason, yet the waiters must still wake. In that round
  // the reason is absent from the start, so the count of woken threads is the one that tells.
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    PauseSignal s;
    if (paused) s.request_pause("Paused by the user");
    std::atomic<int> woke{0};
    std::atomic<int> saw_absent{0};
    std::atomic<int> subscribed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        const auto seen = s.subscribe();
        // Counted after subscribing, so once the count is 3 each waiter holds a version older than
        // the clear. It then wakes even if its wait has not begun yet.
        subscribed++;
        if (s.wait_changed(seen.version, deadline_after(10s), CancelToken()) ==
            WaitOutcome::Ready) {
          woke++;
          if (!s.pause_reason()) saw_absent++;
        }
      });
    }
    // The time limit keeps a thread that never subscribes from hanging the test in this loop.
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (subscribed < 3 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    s.clear_pause();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 3);
    EXPECT_EQ(saw_absent, 3);
  }
}

TEST(PauseSignal, WaitEndsOnStop) {
  PauseSignal s;
  s.request_pause("Paused by the user");
  CancelToken stop;
  const auto seen = s.subscribe();
  std::thread t([&] {
    // Once the wait has begun (guarded), so the stop must wake it rather than be seen at once.
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (s.waiting() == 0 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(1ms);
    }
    stop.cancel();
  });
  // Nothing changes the signal here and the deadline is far off, so Cancelled can come only from
  // the stop.
  EXPECT_EQ(s.wait_changed(seen.version, deadline_after(10s), stop), WaitOutcome::Cancelled);
  t.join();
}

TEST(PauseSignal, ConcurrentRequestsLeaveExactlyOneReason) {
  PauseSignal s;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Setting the reason and testing that none is set must be one step. If they were apart, two
      // threads could both find it absent and both count as winners.
      if (s.request_pause("reason " + std::to_string(i))) won++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  ASSERT_TRUE(s.pause_reason());
}

}  // namespace
}  // namespace zz::tools
