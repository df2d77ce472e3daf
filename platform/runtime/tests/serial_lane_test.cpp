#include "platform/runtime/serial_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zz::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Pieces from several threads, some posted while others run: each thread's pieces run in the
// order it posted them, never two at once, and none on a posting thread.
TEST(SerialLane, RunsPiecesOneAtATimeInTheOrderPosted) {
  Runtime rt;
  auto lane = SerialLane::create(rt, "lane");
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_poster{false};
  CancelToken all_done;
  std::atomic<int> left{kThreads * kEach};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      const auto me = std::this_thread::get_id();
      for (int i = 0; i < kEach; ++i) {
        lane->post([&, t, i, me] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (std::this_thread::get_id() == me) on_poster = true;
          {
            std::lock_guard lock(mu);
            seen[t].push_back(i);
          }
          inside.fetch_sub(1);
          if (left.fetch_sub(1) == 1) all_done.cancel();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all_done.wait_until(deadline_after(20s)));
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(on_poster.load());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
  EXPECT_TRUE(rt.shutdown(deadline_after(10s)).clean());
}

// A piece posted once the runtime refuses tasks never runs, and what it owns is let go.
TEST(SerialLane, DropsWhatIsPostedAfterShutdown) {
  Runtime rt;
  auto lane = SerialLane::create(rt, "lane");
  ASSERT_TRUE(rt.shutdown(deadline_after(10s)).clean());
  auto owned = std::make_shared<int>(1);
  std::atomic<bool> ran{false};
  lane->post([&ran, owned] { ran = true; });
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace zz::platform::runtime
