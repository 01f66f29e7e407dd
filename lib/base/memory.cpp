/*
 * Applies the allocator settings through glibc's mallopt and malloc_trim.
 */
#include "lib/base/memory.h"

#include <malloc.h>

namespace vel {

void LimitAllocatorArenas() {
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

void ReturnFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace vel
