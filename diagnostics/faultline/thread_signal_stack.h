#pragma once

// Every thread of the program runs its fatal-signal handler on a stack of its own: a thread whose
// stack overflowed has no room left on it for the handler, which then could not write the crash
// record. The thread that installs the handler gets one from the crash client; every thread started
// later through pthread_create (Qt's pools, std::thread, the libraries' own threads) gets one as it
// starts, kept until it ends.

#include <cstddef>

namespace vardel {

// The size of each thread's alternate signal stack.
std::size_t threadSignalStackSize();

// Gives the calling thread an alternate signal stack unless it has one already (a sanitizer's
// runtime, say), kept until the thread ends. Returns whether the thread has one afterwards.
bool ensureThreadSignalStack();

}  // namespace vardel
