#include "platform/os/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace zz::platform::os {
namespace {

// The bytes the allocator holds in mappings of their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// A block as large as a long session's history is freed, then one of the same size is taken on
// another thread: without the setting the allocator would have raised its bound past that size
// at the first free and served the second from a heap, where it stays once freed.
TEST(Allocator, LargeBlocksStayInMappingsOfTheirOwnAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  keep_large_blocks_returnable();
  constexpr std::size_t kHistory = 4 * 1024 * 1024;
  for (int round = 0; round < 2; ++round) {
    std::size_t mapped_while_held = 0;
    std::size_t before = 0;
    std::thread worker([&] {
      before = mapped_bytes();
      void* block = std::malloc(kHistory);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, kHistory);
      mapped_while_held = mapped_bytes();
      std::free(block);
    });
    worker.join();
    EXPECT_GE(mapped_while_held, before + kHistory) << "round " << round;
  }
}

}  // namespace
}  // namespace zz::platform::os
