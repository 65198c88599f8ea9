#include "Vardel/support/testing/crash_report.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vardel::test {

#ifndef VARDEL_SANITIZER_BUILD
namespace {

constexpr char betweenTests[] = "(no test: between tests)";

// Written on the main thread as tests start and end; read by the handler, which must not allocate.
// Empty until a test has started through the listeners: a death test's child runs its statement
// without them, and the handler asks GoogleTest then.
char currentTest[512] = "";

class CurrentTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::snprintf(currentTest, sizeof currentTest, "%s.%s", info.test_suite_name(), info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::snprintf(currentTest, sizeof currentTest, "%s", betweenTests);
    }
};

void say(const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written <= 0) return;
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

void report(int signal) {
    say("\n*** SIG");
    const char* name = sigabbrev_np(signal);
    say(name ? name : "?");
    say(" in ");
    if (currentTest[0] != '\0') {
        say(currentTest);
    } else if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        say(info->test_suite_name());
        say(".");
        say(info->name());
    } else {
        say("(no test)");
    }
    say("; the stack of the thread it hit:\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    // SA_RESETHAND has put the default action back: the program ends by the signal it met.
    ::raise(signal);
}

}  // namespace
#endif

void installCrashReport() {
#ifndef VARDEL_SANITIZER_BUILD
    ::testing::UnitTest::GetInstance()->listeners().Append(new CurrentTest);
    // The first backtrace loads the unwinder, which allocates: done here rather than in the handler.
    void* warm[2];
    backtrace(warm, 2);
    // A stack of its own, so that a stack overflow is reported too (on the main thread).
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = report;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace vardel::test
