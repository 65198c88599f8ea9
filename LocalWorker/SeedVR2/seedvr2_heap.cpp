#include "LocalWorker/SeedVR2/seedvr2_heap.h"

#include "LocalWorker/model-core/tensor/tensor_runtime.h"

#include <malloc.h>

#include <mutex>

namespace lumagen {

namespace {

std::mutex heapMutex;
int holders = 0;

// glibc's defaults (mallopt(3)).
constexpr int defaultMappedBlocks = 65536;
constexpr int defaultTrimThreshold = 128 * 1024;

}  // namespace

SeedVR2HeapReuse::SeedVR2HeapReuse() {
  const std::lock_guard lock(heapMutex);
  if (holders++ > 0) return;
  mallopt(M_MMAP_MAX, 0);
  // The top of the heap goes back to the system only when a gigabyte of it is free, and grows in
  // steps of 64 MiB (untouched pages of a step cost nothing).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
}

SeedVR2HeapReuse::~SeedVR2HeapReuse() {
  const std::lock_guard lock(heapMutex);
  if (--holders > 0) return;
  mallopt(M_TOP_PAD, 0);
  // A process whose engines keep large allocations on the heap (Z-Image, klein) keeps them so.
  if (!TensorRuntime::keepsLargeAllocations()) {
    mallopt(M_MMAP_MAX, defaultMappedBlocks);
    mallopt(M_TRIM_THRESHOLD, defaultTrimThreshold);
  }
  malloc_trim(0);
}

}  // namespace lumagen
