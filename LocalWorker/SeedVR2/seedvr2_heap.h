#pragma once
// Keeps the C heap's freed blocks for reuse while an upscale runs. glibc maps every block above 32 MiB
// afresh and unmaps it on free, so each of the run's large feature maps and products costs a page
// fault and a cleared page per 4 KiB on first touch, with the threads of a parallel loop queueing on
// the page-table lock; those faults took about a third of the run. While a SeedVR2HeapReuse lives,
// blocks come from the heap and freed ones stay there; the last one to end hands the free pages back
// to the system and restores glibc's defaults. Blocks allocated off the main thread above the size of
// a thread heap (64 MiB) are still mapped: glibc has no other place for them.

namespace lumagen {

class SeedVR2HeapReuse {
public:
  SeedVR2HeapReuse();
  ~SeedVR2HeapReuse();
  SeedVR2HeapReuse(const SeedVR2HeapReuse&) = delete;
  SeedVR2HeapReuse& operator=(const SeedVR2HeapReuse&) = delete;
};

}  // namespace lumagen
