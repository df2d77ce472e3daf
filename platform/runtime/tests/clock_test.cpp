/*
 * Checks the clocks and sleepers, both the real ones and the test doubles. The doubles work as a
 * pair: a TestSleeper given a ManualClock advances it by each pause that completes, while a
 * cancelled pause leaves it alone. Sleeping returns true when it was cut short by a cancel and
 * false when it ran its course.
 */
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace zz::platform::runtime {
namespace {

using namespace std::chrono_literals;

Deadline guard() { return deadline_after(10s); }

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  const UtcTime utc0 = clock.utc_now();
  const MonoTime mono0 = clock.monotonic_now();
  EXPECT_EQ(utc0, ManualClock::kDefaultUtcStart);
  clock.advance(1500ms);
  EXPECT_EQ(clock.utc_now() - utc0, 1500ms);
  EXPECT_EQ(clock.monotonic_now() - mono0, 1500ms);
  clock.set_utc(utc0 - 24h);  // a wall-clock jump back leaves the monotonic clock alone
  EXPECT_EQ(clock.utc_now(), utc0 - 24h);
  EXPECT_EQ(clock.monotonic_now() - mono0, 1500ms);
}

TEST(SystemClock, FollowsTheRealClocks) {
  SystemClock clock;
  const auto sys = std::chrono::system_clock::now();
  const auto utc = clock.utc_now();
  // The two clocks are read one after the other, so they can differ slightly; five seconds leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::abs(utc - std::chrono::time_point_cast<std::chrono::nanoseconds>(sys)),
            5s);
  const MonoTime a = clock.monotonic_now();
  EXPECT_LE(a, clock.monotonic_now());
}

TEST(RealSleeper, SleepsTheWholeDurationOrUntilCancelled) {
  RealSleeper sleeper;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleeper.sleep_for(20ms, CancelToken()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  CancelToken token;
  std::thread canceller([&] { token.cancel(); });
  const auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleeper.sleep_for(1h, token));
  // The bound is far below the requested hour, so it proves that the cancel ended the pause, yet
  // generous enough for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 30s);
  canceller.join();
}

TEST(TestSleeper, ImmediateRecordsAndAdvancesTheClock) {
  ManualClock clock;
  TestSleeper sleeper(TestSleeper::Mode::Immediate, &clock);
  const MonoTime mono0 = clock.monotonic_now();
  EXPECT_FALSE(sleeper.sleep_for(2s, CancelToken()));
  EXPECT_FALSE(sleeper.sleep_for(500ms, CancelToken()));
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(sleeper.sleep_for(1h, cancelled));  // recorded, but the clock does not move
  EXPECT_EQ(sleeper.requests(), (std::vector<std::chrono::nanoseconds>{2s, 500ms, 1h}));
  // The two completed pauses add up: 2 s + 500 ms = 2500 ms.
  EXPECT_EQ(clock.monotonic_now() - mono0, 2500ms);
}

TEST(TestSleeper, OnDemandBlocksUntilReleasedOrCancelled) {
  ManualClock clock;
  TestSleeper sleeper(TestSleeper::Mode::OnDemand, &clock);
  const MonoTime mono0 = clock.monotonic_now();
  EXPECT_FALSE(sleeper.release_one());  // nothing to release

  CancelToken second_token;
  bool first_cancelled = true;
  bool second_cancelled = false;
  std::thread first([&] { first_cancelled = sleeper.sleep_for(3s, CancelToken()); });
  // Waiting for the first pause to block before starting the second fixes which one is the oldest,
  // and so which one release_one frees.
  ASSERT_TRUE(sleeper.wait_for_sleeping(1, guard()));
  std::thread second([&] { second_cancelled = sleeper.sleep_for(7s, second_token); });
  ASSERT_TRUE(sleeper.wait_for_sleeping(2, guard()));

  EXPECT_TRUE(sleeper.release_one());  // the oldest: the 3 s pause
  first.join();
  EXPECT_FALSE(first_cancelled);
  EXPECT_EQ(clock.monotonic_now() - mono0, 3s);

  second_token.cancel();
  second.join();
  EXPECT_TRUE(second_cancelled);
  // Still 3 s: the cancelled 7 s pause adds nothing.
  EXPECT_EQ(clock.monotonic_now() - mono0, 3s);
  EXPECT_EQ(sleeper.sleeping(), 0u);
  // Requests count every pause asked for, so both still show although nothing is sleeping any
  // more.
  EXPECT_TRUE(sleeper.wait_for_requests(2, guard()));
  EXPECT_FALSE(sleeper.wait_for_requests(3, deadline_after(10ms)));
}

TEST(TestSleeper, ReleaseAllAndDestructionFreeBlockedPauses) {
  auto sleeper = std::make_unique<TestSleeper>(TestSleeper::Mode::OnDemand);
  std::vector<std::thread> threads;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { cancelled += sleeper->sleep_for(1s, CancelToken()) ? 1 : 0; });
  }
  ASSERT_TRUE(sleeper->wait_for_sleeping(3, guard()));
  EXPECT_EQ(sleeper->release_all(), 3u);
  for (auto& t : threads) t.join();
  threads.clear();

  // The thread gets the plain pointer because reset changes the unique_ptr itself while that
  // thread may be using it.
  TestSleeper* raw = sleeper.get();
  threads.emplace_back([raw] { (void)raw->sleep_for(1s, CancelToken()); });
  ASSERT_TRUE(sleeper->wait_for_sleeping(1, guard()));
  sleeper.reset();  // releases the blocked pause and waits for it to leave
  for (auto& t : threads) t.join();
  // Pauses freed by release_all report false, as if they had run to their end.
  EXPECT_EQ(cancelled.load(), 0);
}

}  // namespace
}  // namespace zz::platform::runtime
