/*
 * Exercises the logging facade through its one process-wide sink: entries go to whatever callable
 * set_sink installed last and are dropped when there is none. The fixture supplies a recording
 * sink and removes the installed sink after each test, so the tests that expect silence start
 * without one. Further tests replace the sink, change it from within a running call and change it
 * while other threads write.
 */
#include "platform/text/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zz::log {
namespace {

// Owns its strings because the sink is handed string_views, which need not outlive the call.
struct Entry {
  Level level;
  std::string target;
  std::string message;
};

class LogTest : public ::testing::Test {
 protected:
  // An empty Sink uninstalls the current one. It must go before the fixture is destroyed, since
  // recorder() captures this and other tests capture locals by reference.
  void TearDown() override { set_sink({}); }

  // A sink that records every entry.
  Sink recorder() {
    return [this](Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      entries_.push_back({level, std::string(target), std::string(message)});
    };
  }
  // Returns a copy taken under the lock, so the caller can read it while a sink goes on appending.
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

TEST_F(LogTest, WritesNothingWithoutASink) {
  EXPECT_FALSE(enabled());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  error("storage", "usage record failed: disk full");
  warn("fallback", "w");
  info("app", "i");
  debug("providers", "d");
  write(Level::Trace, "x", "t");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogTest, SinkReceivesLevelTargetAndMessage) {
  set_sink(recorder());
  EXPECT_TRUE(enabled());
  ::testing::internal::CaptureStderr();
  error("storage", "usage record failed: disk full");
  warn("zuvid_core", "usage reconcile failed: timeout");
  info("app", "started");
  debug("providers", "\xC3\xA9t\xC3\xA9");
  write(Level::Trace, "x", "");
  // The sink decides where entries go; the facade itself prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  struct Expected {
    Level level;
    const char* target;
    const char* message;
  };
  const Expected expected[] = {
      {Level::Error, "storage", "usage record failed: disk full"},
      {Level::Warn, "zuvid_core", "usage reconcile failed: timeout"},
      {Level::Info, "app", "started"},
      {Level::Debug, "providers", "\xC3\xA9t\xC3\xA9"},
      {Level::Trace, "x", ""},
  };
  // The size is asserted first because the loop indexes expected by the positions of got; order of
  // delivery is checked too.
  const std::vector<Entry> got = entries();
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].level, expected[i].level);
    EXPECT_EQ(got[i].target, expected[i].target);
    EXPECT_EQ(got[i].message, expected[i].message);
  }
}

TEST_F(LogTest, RemovingTheSinkStopsDelivery) {
  set_sink(recorder());
  warn("a", "before");
  set_sink({});
  EXPECT_FALSE(enabled());
  warn("a", "after");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].message, "before");

  // A new sink replaces the old one; the old one hears nothing more.
  int other_calls = 0;
  // This recorder appends to the same entries_ as the first, so a count still at 1 below shows
  // that it was replaced before "third" was written.
  set_sink(recorder());
  set_sink([&](Level, std::string_view, std::string_view) { ++other_calls; });
  warn("a", "third");
  EXPECT_EQ(other_calls, 1);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(LogTest, SinkMayRemoveItselfAndLog) {
  // The sink runs outside the facade's lock: removing the sink or logging from inside a sink
  // must not deadlock.
  int calls = 0;
  set_sink([&](Level, std::string_view, std::string_view message) {
    ++calls;
    if (message == "first") {
      // The nested entry has to be written before the sink is removed, or it would find none. It
      // re-enters this lambda with "nested", fails the comparison and so recurses only once.
      write(Level::Debug, "inner", "nested");
      set_sink({});
    }
  });
  warn("t", "first");
  warn("t", "second");
  EXPECT_EQ(calls, 2);  // "first" and the nested entry; "second" found no sink
  EXPECT_FALSE(enabled());
}

TEST_F(LogTest, ConcurrentWritersAndSinkChanges) {
  std::atomic<int> delivered{0};
  // The counter is atomic because several writers can be inside the sink at the same time.
  const Sink counting = [&](Level, std::string_view, std::string_view) { ++delivered; };
  set_sink(counting);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) warn("w", "entry");
    });
  }
  // Half of these calls leave no sink, so an unknown number of the 4 * 2000 = 8000 entries is
  // dropped; only the upper bound can be checked.
  for (int i = 0; i < 200; ++i) set_sink(i % 2 == 0 ? Sink{} : counting);
  // All writers must have ended before the counter is read, otherwise their entries would disturb
  // the exact before + 1 comparison.
  for (std::thread& w : writers) w.join();
  set_sink(counting);
  const int before = delivered.load();
  warn("w", "last");
  EXPECT_EQ(delivered.load(), before + 1);
  EXPECT_LE(before, 8000);
}

TEST(LogLevelTest, Names) {
  struct Case {
    Level level;
    const char* name;
  };
  const Case cases[] = {{Level::Error, "error"},
                        {Level::Warn, "warn"},
                        {Level::Info, "info"},
                        {Level::Debug, "debug"},
                        {Level::Trace, "trace"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(level_name(c.level), c.name);
  }
}

}  // namespace
}  // namespace zz::log
