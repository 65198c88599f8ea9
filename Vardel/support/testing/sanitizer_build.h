// What the tests adjust in a sanitizer build (scripts/sanitize.sh), which CMake marks with
// VARDEL_SANITIZER_BUILD, VARDEL_THREAD_SANITIZER_BUILD and VARDEL_TEST_WAIT_SCALE.
#pragma once

#include <QtGlobal>

#include <sys/syscall.h>
#include <unistd.h>

namespace vardel::test {

// How many times longer a wait for work may take in this build: the thread sanitizer slows the
// worker's arithmetic about tenfold, so a test's limits are written for the ordinary build and
// scaled here.
#ifdef VARDEL_TEST_WAIT_SCALE
inline constexpr int testWaitScale = VARDEL_TEST_WAIT_SCALE;
#else
inline constexpr int testWaitScale = 1;
#endif

// A limit in milliseconds for waiting on work, scaled for this build.
constexpr qint64 scaledWait(qint64 ms) { return ms * testWaitScale; }

// The status a program of this build ends with when the sanitizer reported in it (scripts/sanitize.sh
// sets it for the thread sanitizer; 0 where no status is set apart).
#ifdef VARDEL_THREAD_SANITIZER_BUILD
inline constexpr int testSanitizerExitCode = 66;
#else
inline constexpr int testSanitizerExitCode = 0;
#endif

// The threads the tests give the real worker: one under the thread sanitizer, whose runtime does not
// see the ordering libgomp's uninstrumented fork and join give its parallel regions.
#ifdef VARDEL_THREAD_SANITIZER_BUILD
inline constexpr const char* testWorkerThreads = "1";
#else
inline constexpr const char* testWorkerThreads = "2";
#endif

// Ends a test's forked child at once with status. Under the thread sanitizer an exit through _exit
// runs the sanitizer's end-of-program checks in the child, which take the threads that the parent's
// earlier tests started and that are joined only at the parent's end (the worker's library check)
// for leaks of the child's own, and end it with testSanitizerExitCode whatever it found.
[[noreturn]] inline void endForkedChild(int status) {
#ifdef VARDEL_THREAD_SANITIZER_BUILD
    ::syscall(SYS_exit_group, status);
#endif
    ::_exit(status);
}

}  // namespace vardel::test
