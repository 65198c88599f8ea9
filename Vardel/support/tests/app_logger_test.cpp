/*
 * Checks the logger through the lines a ScopedLogCapture collects for one category, and through
 * the addresses and names of the shared loggers. The shared loggers and the debug-logging flag
 * belong to the whole process, so a test that changes the flag puts it back when it ends. The
 * capture has to exist before the first line is logged, because the tests count lines afterwards.
 */
#include "Vardel/support/app_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using vardel::AppLogger;
using vardel::LogLevel;
using vardel::ScopedLogCapture;

namespace {

// Reads the flag when it is constructed and writes it back in the destructor, so the old value
// also returns when a failed ASSERT leaves the test early.
struct DebugLoggingGuard {
    bool saved = AppLogger::debugLogging();
    ~DebugLoggingGuard() { AppLogger::setDebugLogging(saved); }
};

}  // namespace

TEST(AppLogger, SharedLoggersCarryFixedCategoriesAndDefaultSubsystem) {
    EXPECT_EQ(AppLogger::subsystem(), "com.vardel");
    const std::vector<std::pair<const AppLogger*, std::string>> cases{
        {&AppLogger::coreData(), "CoreData"}, {&AppLogger::fileSystem(), "FileSystem"},
        {&AppLogger::ui(), "UI"},             {&AppLogger::comfyUI(), "ComfyUI"},
        {&AppLogger::generation(), "Generation"}};
    for (const auto& [logger, category] : cases) {
        EXPECT_EQ(logger->category(), category);
        EXPECT_EQ(logger->loggerSubsystem(), "com.vardel");
    }
    EXPECT_EQ(&AppLogger::coreData(), &AppLogger::coreData());
    const auto scan = AppLogger::make("com.vardel.scan", "ScanPerf");
    EXPECT_EQ(scan.loggerSubsystem(), "com.vardel.scan");
    EXPECT_EQ(scan.category(), "ScanPerf");
}

TEST(AppLogger, PrivateArgumentsAreRedactedUnlessDebugLogging) {
    DebugLoggingGuard guard;
    ScopedLogCapture capture;
    AppLogger::setDebugLogging(false);
    AppLogger::coreData().error("{}: failed at {}", "Core Data", vardel::priv(std::string("/home/u/secret.png")));
    AppLogger::setDebugLogging(true);
    AppLogger::coreData().error("{}: failed at {}", "Core Data", vardel::priv(std::string("/home/u/secret.png")));
    // Both lines are read back after the flag was turned on, yet the first must still be redacted:
    // the choice is made when a line is logged, not when it is read.
    const auto lines = capture.lines("CoreData");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Core Data: failed at <private>");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[1].message, "Core Data: failed at /home/u/secret.png");
}

TEST(AppLogger, SharedLoggerIsCreatedOnceAcrossThreads) {
    ScopedLogCapture capture;
    std::vector<std::thread> threads;
    // Sized before the threads start, so thread i writes its own element and the vector never
    // reallocates under them.
    std::vector<const AppLogger*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            seen[i] = &AppLogger::ui();
            AppLogger::ui().info("line {}", i);
        });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(capture.lines("UI").size(), 8u);
}
