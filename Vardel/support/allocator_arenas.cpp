/*
 * Applies the heap bound and the trim through glibc's malloc controls.
 */
#include "Vardel/support/allocator_arenas.h"

#include "Vardel/support/usable_processors.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vardel {

// 1 processor gives 4, 8 processors give 16.
int allocatorArenaLimit() { return std::max(4, 2 * usableProcessorCount()); }

void limitAllocatorArenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, allocatorArenaLimit());
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vardel
