#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/webhost/main_loop_gtk.hpp"

namespace zz::platform::webhost {
namespace {

// Iterates `ctx` until done() or the deadline.
bool pump(GMainContext* ctx, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(ctx, FALSE);
    std::this_thread::yield();
  }
  return done();
}

TEST(GtkMainLoopPoster, WorkFromManyThreadsRunsOnTheLoopInPostOrder) {
  GMainContext* ctx = g_main_context_new();
  {
    GtkMainLoopPoster poster(ctx);
    std::mutex order_mu;
    int next = 0;
    std::vector<int> ran;
    std::atomic<bool> wrong_thread = false;
    auto loop_thread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          std::lock_guard lock(order_mu);
          if (next == 1000) return;
          int n = next++;
          poster.post([&, n] {
            if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
            ran.push_back(n);
          });
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(pump(ctx, [&] { return ran.size() == 1000; }));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_FALSE(wrong_thread);
  }
  g_main_context_unref(ctx);
}

// Work posted first runs ahead of everything queued, also of work queued while a dispatch is
// running (the stop pressed while a long flood drains), in the order it was posted itself.
TEST(GtkMainLoopPoster, WorkPostedFirstRunsAheadOfQueuedWork) {
  GMainContext* ctx = g_main_context_new();
  {
    GtkMainLoopPoster poster(ctx);
    std::vector<std::string> ran;
    poster.post([&] {
      ran.push_back("a");
      // Posted while "a" runs: "b" and "c" wait, so the urgent two go before them.
      poster.post_first([&] { ran.push_back("urgent 2"); });
    });
    poster.post([&] { ran.push_back("b"); });
    poster.post([&] { ran.push_back("c"); });
    poster.post_first([&] { ran.push_back("urgent 1"); });
    ASSERT_TRUE(pump(ctx, [&] { return ran.size() == 5; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"urgent 1", "a", "urgent 2", "b", "c"}));
    // The queue keeps its order once the urgent ones are gone.
    poster.post([&] { ran.push_back("d"); });
    poster.post_first([&] { ran.push_back("urgent 3"); });
    poster.post([&] { ran.push_back("e"); });
    ASSERT_TRUE(pump(ctx, [&] { return ran.size() == 8; }));
    EXPECT_EQ(std::vector<std::string>(ran.begin() + 5, ran.end()),
              (std::vector<std::string>{"urgent 3", "d", "e"}));
  }
  g_main_context_unref(ctx);
}

TEST(GtkMainLoopPoster, ClosedPosterDropsQueuedAndLaterWork) {
  GMainContext* ctx = g_main_context_new();
  {
    GtkMainLoopPoster poster(ctx);
    int ran = 0;
    auto token = std::make_shared<int>(0);
    poster.post([&ran, token] { ++ran; });
    poster.close();
    poster.post([&ran, token] { ++ran; });
    EXPECT_EQ(token.use_count(), 1);  // refused work is destroyed, not kept
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    EXPECT_EQ(ran, 0);
  }
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace zz::platform::webhost
