// The test mains' crash report: a test program that meets a bad pointer or an abort names the test it
// was in and prints its stack before it ends by that same signal.
#include "Vardel/support/testing/crash_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace vardel::test {
namespace {

// A null pointer the compiler cannot see is null: read through it, the program meets a real fault.
int* volatile nowhere = nullptr;
int readNowhere() { return *static_cast<volatile int*>(nowhere); }

TEST(CrashReport, ABadPointerNamesTheTestAndEndsTheProgramByItsSignal) {
#ifdef VARDEL_SANITIZER_BUILD
    GTEST_SKIP() << "sanitizer builds keep the sanitizers' own reports";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is this program started again, with its main
    EXPECT_EXIT(readNowhere(), ::testing::KilledBySignal(SIGSEGV),
                "\\*\\*\\* SIGSEGV in CrashReport\\.ABadPointerNamesTheTestAndEndsTheProgramByItsSignal; the stack "
                "of the thread it hit:\n.*vardel_support_tests");
    EXPECT_EXIT(std::abort(), ::testing::KilledBySignal(SIGABRT),
                "\\*\\*\\* SIGABRT in CrashReport\\.ABadPointerNamesTheTestAndEndsTheProgramByItsSignal");
}

}  // namespace
}  // namespace vardel::test
