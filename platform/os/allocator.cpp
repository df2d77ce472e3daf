#include "platform/os/allocator.hpp"

#include <malloc.h>

namespace zz::platform::os {

void keep_large_blocks_returnable() {
  // Setting the bound also ends glibc's own raising of it (and of the heap trim bound).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
}

}  // namespace zz::platform::os
