// A test program that dies of a signal (a bad pointer, a bus error, an abort) first writes to standard
// error the test it was running and the stack of the thread the signal hit, then ends as it would have
// without the report (the same signal, its default action). ctest prints a failed test's output, so a
// crash seen once on a build machine names its place; the frames of the program itself are printed as
// offsets into its file, for addr2line on the same build. Sanitizer builds keep the sanitizers' reports.
#pragma once

namespace vardel::test {

// Installs the report for the whole run; called by the test mains after GoogleTest has started.
void installCrashReport();

}  // namespace vardel::test
