// The allocator's settings for a program that lives through long sessions.
#pragma once

#include <cstddef>

namespace zz::platform::os {

// Blocks of at least this size are mapped on their own and go back to the system when freed.
inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;

// Keeps large blocks (a session's history, a request body, an answer) in mappings of their own
// instead of letting the allocator raise that bound to the largest block freed so far, after
// which every later history and answer of the session stays in the heaps of the threads that
// built it. Call once at start, before other threads run.
void keep_large_blocks_returnable();

}  // namespace zz::platform::os
