#pragma once

// How many heaps the allocator keeps for this process's threads. glibc gives every thread that
// meets a locked heap one of its own, up to eight per processor of the machine; libvips runs a
// worker per processor for each picture, so the thumbnail jobs alone touch a hundred heaps, each
// keeping the pages its pictures left behind (gigabytes over a large back-fill, with little of it
// in use). Two heaps per processor this process may run on keep that bounded at little contention.

namespace vardel {

// Sets the bound; call it first thing in main, before any thread starts. No effect off glibc.
void limitAllocatorArenas();
// The bound it sets: twice the processors this process may run on, at least 4.
int allocatorArenaLimit();
// Gives the pages the allocator holds free, in every heap, back to the system (malloc_trim): after
// a burst of work that freed much, so that the resident size settles at what is still in use
// rather than at the burst's peak. Costs a walk of the heaps; no effect off glibc.
void releaseFreeMemory();

}  // namespace vardel
