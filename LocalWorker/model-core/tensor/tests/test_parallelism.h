#pragma once
// The OpenMP threads the tests run the tensor code on (in the test programs and in the lumagen
// children they start). A few serve the tiny models best. Under the thread sanitizer one: libgomp is
// not built with it, so the ordering its fork and join give every parallel region is invisible and
// each region would read as races that bury a real one; the program's own threads are still checked.

namespace lumagen::testing {

#ifdef VARDEL_THREAD_SANITIZER_BUILD
inline constexpr int parallelThreads = 1;
inline constexpr const char* parallelThreadsText = "1";
#else
inline constexpr int parallelThreads = 2;
inline constexpr const char* parallelThreadsText = "2";
#endif

}  // namespace lumagen::testing
