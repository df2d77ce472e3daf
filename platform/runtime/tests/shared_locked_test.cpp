#include "platform/runtime/shared_locked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zz::platform::runtime {
namespace {

// Changes made from many threads at once are all kept, and every reader sees a whole value:
// the two halves of the pair are only ever changed together.
TEST(SharedLockedTest, ConcurrentChangesAreAllKeptAndReadersSeeWholeValues) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  SharedLocked<Pair> cell;
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        cell.update([](Pair& p) {
          ++p.a;
          ++p.b;
        });
      }
    });
  }
  bool torn = false;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const Pair copy = cell.snapshot();
      const bool same = cell.read([](const Pair& p) { return p.a == p.b; });
      torn = torn || copy.a != copy.b || !same;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(cell.snapshot().a, kWriters * kRounds);
  cell.set({1, 2});
  EXPECT_EQ(cell.read([](const Pair& p) { return p.b; }), 2);
}

}  // namespace
}  // namespace zz::platform::runtime
