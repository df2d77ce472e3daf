/*
 * Exercises the runtime through its public calls on real threads: results and join errors, thread
 * reuse, shutdown, refusal and detaching. Where order matters, a CancelToken serves as a latch: a
 * task blocks in wait_until, which returns true once the test or another task cancels the token.
 * Locals that tasks capture by reference have to outlive those tasks, so tests wait on the handle
 * or shut the runtime down before such locals go away.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text/log.hpp"

namespace zz::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end much sooner: ten seconds from each call, so a hang becomes
// a failed check instead of a stuck test run.
Deadline guard() { return deadline_after(10s); }

TEST(Runtime, SpawnHandsBackTheResult) {
  Runtime rt;
  auto number = rt.spawn("number", [] { return 42; });
  auto owned = rt.spawn_blocking([] { return std::make_unique<std::string>("file"); });
  std::atomic<bool> ran{false};
  auto nothing = rt.spawn([&] { ran = true; });

  auto n = number.wait(guard(), CancelToken());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 42);
  auto o = owned.wait(guard(), CancelToken());
  ASSERT_TRUE(o);
  EXPECT_EQ(**o, "file");
  EXPECT_TRUE(nothing.wait(guard(), CancelToken()));
  EXPECT_TRUE(ran.load());
  // A handle gives its result once: waiting again after a success throws, whereas a wait that
  // timed out or was cancelled may be repeated.
  EXPECT_THROW((void)number.wait(guard(), CancelToken()), std::logic_error);
  EXPECT_TRUE(rt.shutdown(guard()).clean());
}

TEST(Runtime, ResultComesAfterTheTaskReleasedItsCaptures) {
  Runtime rt;
  auto held = std::make_shared<int>(1);
  auto h = rt.spawn([held] { return *held; });
  ASSERT_TRUE(h.wait(guard(), CancelToken()));
  // While the closure lives the count is 2, the local plus the captured copy, so 1 shows the
  // closure was destroyed before wait returned.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Runtime, JoinWaitTimesOutOrCancelsWhileTheTaskGoesOn) {
  Runtime rt;
  CancelToken release;
  auto h = rt.spawn([release] { return release.wait_until(guard()); });
  // Nothing has cancelled release yet, so the task is still blocked when these 10 ms run out.
  auto timed_out = h.wait(deadline_after(10ms), CancelToken());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), JoinError::TimedOut);
  CancelToken stop;
  stop.cancel();
  // The token is cancelled beforehand, so this ends without using up the guard. It ends only the
  // wait; the task still blocks on release.
  auto cancelled = h.wait(guard(), stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), JoinError::Cancelled);
  release.cancel();
  auto done = h.wait(guard(), CancelToken());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST(Runtime, ShutdownCancelsJoinsAndRefusesLateSpawns) {
  Runtime rt;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    rt.spawn([stop = rt.shutdown_token(), &finished] {
      // Counts only tasks woken by the shutdown; one whose own guard ran out would get false and
      // leave the total below 3.
      if (stop.wait_until(guard())) ++finished;
    });
  }
  EXPECT_FALSE(rt.is_shutting_down());
  const ShutdownReport report = rt.shutdown(guard());
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(finished.load(), 3);  // joined: every task ended before shutdown returned
  EXPECT_EQ(rt.thread_count(), 0u);
  EXPECT_TRUE(rt.is_shutting_down());
  EXPECT_TRUE(rt.shutdown_token().is_cancelled());

  auto sentinel = std::make_shared<int>(0);
  bool ran = false;
  auto late = rt.spawn([sentinel, &ran] { ran = true; });
  EXPECT_TRUE(late.refused());
  auto r = late.wait(guard(), CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JoinError::Refused);
  EXPECT_FALSE(ran);
  EXPECT_EQ(sentinel.use_count(), 1);  // the refused function was destroyed
}

TEST(Runtime, TaskOutlivingTheDeadlineIsReportedAndDetached) {
  std::mutex log_mutex;
  std::vector<std::string> warnings;
  zz::log::set_sink([&](zz::log::Level level, std::string_view, std::string_view message) {
    std::lock_guard lock(log_mutex);
    if (level == zz::log::Level::Warn) warnings.emplace_back(message);
  });
  CancelToken release;
  // Declared outside the block, so the handle outlives the runtime and can still collect the
  // task's end.
  JoinHandle<void> stuck;
  {
    Runtime rt;
    stuck = rt.spawn("stuck", [release] { release.wait_until(guard()); });
    auto quick = rt.spawn("quick", [] {});
    // With this task finished first, only "stuck" can miss the 30 ms deadline and appear in the
    // report.
    ASSERT_TRUE(quick.wait(guard(), CancelToken()));
    const ShutdownReport report = rt.shutdown(deadline_after(30ms));
    EXPECT_EQ(report.detached, (std::vector<std::string>{"stuck"}));
    EXPECT_EQ(rt.thread_count(), 0u);
  }
  // The detached task may finish after its runtime is gone.
  release.cancel();
  EXPECT_TRUE(stuck.wait(guard(), CancelToken()));
  // The sink refers to this test's locals, so it has to be removed before they go.
  zz::log::set_sink(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"stuck\""), std::string::npos);
}

TEST(Runtime, FinishedThreadsAreReaped) {
  Runtime rt;
  for (int i = 0; i < 40; ++i) {
    auto h = rt.spawn([] {});
    ASSERT_TRUE(h.wait(guard(), CancelToken()));
  }
  // One task after another: each runs on the thread of the one before.
  const Deadline deadline = guard();
  // Polls instead of checking once, so a count that drops shortly after the last result still
  // passes; if it never drops, the check below fails.
  while (rt.thread_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(rt.thread_count(), 1u);
}

// A task that ended leaves its thread for the next one; tasks that run at once each have a
// thread of their own, also when one waits for another; the names follow the tasks.
TEST(Runtime, ThreadsOfEndedTasksRunTheNextTasks) {
  Runtime rt;
  auto thread_of = [&](const char* name) {
    auto h = rt.spawn(name, [] {
      // Linux limits a thread name to 16 bytes with the terminating zero, so the long name below
      // comes back as its first 15 characters, "second-task-wit".
      char got[16] = {};
      pthread_getname_np(pthread_self(), got, sizeof got);
      return std::make_pair(std::this_thread::get_id(), std::string(got));
    });
    auto r = h.wait(guard(), CancelToken());
    // ASSERT_TRUE returns void and cannot be used in a lambda that returns a pair; a failed wait
    // gives an empty id and name instead.
    EXPECT_TRUE(r);
    return r ? *r : std::make_pair(std::thread::id(), std::string());
  };
  const auto first = thread_of("first");
  const auto second = thread_of("second-task-with-a-long-name");
  EXPECT_EQ(first.second, "first");
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(second.second, "second-task-wit");
  EXPECT_EQ(rt.thread_count(), 1u);

  // Two at once, the first waiting for the second: the waiting thread is not handed the second.
  CancelToken release;
  auto waiter = rt.spawn([&] { return release.wait_until(guard()); });
  // If this were queued behind the waiter on one thread, nothing would cancel release and the
  // waiter would return false after its guard.
  auto releaser = rt.spawn([&] { release.cancel(); });
  ASSERT_TRUE(releaser.wait(guard(), CancelToken()));
  auto waited = waiter.wait(guard(), CancelToken());
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  // The thread left over from the two named tasks takes one of these, and one more is started for
  // the other.
  EXPECT_EQ(rt.thread_count(), 2u);

  // Waiting threads end with the runtime.
  EXPECT_TRUE(rt.shutdown(guard()).clean());
  EXPECT_EQ(rt.thread_count(), 0u);
}

TEST(Runtime, ShutdownFromOwnTaskIsRefused) {
  Runtime rt;
  auto h = rt.spawn([&rt] {
    try {
      // Shutdown waits for running tasks, so from inside one it would wait for its own caller. It
      // throws instead, and the runtime stays open, as the last check shows.
      rt.shutdown(guard());
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  });
  auto r = h.wait(guard(), CancelToken());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(rt.is_shutting_down());
}

TEST(Runtime, DestructorShutsDown) {
  // Outlives the runtime in the inner block, because the task writes it while the destructor
  // waits.
  std::atomic<bool> saw_cancel{false};
  {
    Runtime rt;
    rt.spawn([stop = rt.shutdown_token(), &saw_cancel] { saw_cancel = stop.wait_until(guard()); });
  }
  EXPECT_TRUE(saw_cancel.load());
}

// Spawns from several threads race a shutdown: each task either runs and is joined, or is
// refused and never runs.
TEST(Runtime, SpawnsRacingShutdownRunOrAreRefused) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  Runtime rt;
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto h = rt.spawn([&ran] { ++ran; });
        if (!h.refused()) ++accepted;
      }
    });
  }
  // Runs while the spawners are still busy, so how many of the 160 spawns get in differs from run
  // to run; only the equality of the two counters is fixed.
  const ShutdownReport report = rt.shutdown(guard());
  // A spawner may still be between spawn and ++accepted when shutdown returns, so the counters are
  // compared only after these joins.
  for (auto& s : spawners) s.join();
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(rt.thread_count(), 0u);
}

}  // namespace
}  // namespace zz::platform::runtime
