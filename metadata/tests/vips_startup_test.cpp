// libvips started on a thread of its own while the starting thread goes on: the start must write
// nothing into the environment, which the starting thread reads meanwhile (a variable added from
// another thread moves the environment's table from under a reader, which then crashes); what it
// would write is there before main. Checked in a process of its own, started without VIPSHOME,
// whose libvips has not started yet.
#include "metadata/vips_startup.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* childMark = "PROVENIX_VIPS_START_CHILD";
// What the child ends with when it ran the checks and they passed (0 would also be the status of a
// child that ran no test at all).
constexpr int childPassed = 42;

std::vector<std::string> environmentNow() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The checks, in the child.
void startInTheBackgroundAndCompare() {
    // The child got no VIPSHOME: the program's start (before main, on its only thread) set it.
    EXPECT_NE(std::getenv("VIPSHOME"), nullptr) << "the prefix was not set before the program's threads";
    // A program that sets a variable before its threads (the media backend) has a table of its own
    // that the next variable added moves.
    ASSERT_EQ(::setenv("PROVENIX_VIPS_START_EARLIER", "1", 1), 0);
    provenix::startVipsInBackground();
    char** const table = environ;
    const std::vector<std::string> before = environmentNow();
    ASSERT_TRUE(provenix::startVips());
    EXPECT_EQ(environ, table) << "the environment's table was moved from the background thread";
    std::string changed;
    for (const auto& entry : environmentNow())
        if (std::find(before.begin(), before.end(), entry) == before.end()) changed += " +" + entry;
    const auto after = environmentNow();
    for (const auto& entry : before)
        if (std::find(after.begin(), after.end(), entry) == after.end()) changed += " -" + entry;
    EXPECT_TRUE(changed.empty()) << "the background start changed the environment:" << changed;
}

TEST(VipsStartup, TheBackgroundStartWritesNothingIntoTheEnvironment) {
    if (std::getenv(childMark)) {
        startInTheBackgroundAndCompare();
        std::fflush(stdout);
        std::_Exit(testing::Test::HasFailure() ? 1 : childPassed);
    }

    // This process may have started libvips already (and with it set VIPSHOME): the check runs in
    // a new one, which gets neither that variable nor the sharding of the test run.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        if (startsWith(*entry, "VIPSHOME=") || startsWith(*entry, "GTEST_SHARD") || startsWith(*entry, "GTEST_TOTAL_SHARDS=") ||
            startsWith(*entry, "GTEST_OUTPUT=") || startsWith(*entry, childMark))
            continue;
        entries.emplace_back(*entry);
    }
    entries.push_back(std::string(childMark) + "=1");
    std::vector<char*> env;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);

    const std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=VipsStartup.TheBackgroundStartWritesNothingIntoTheEnvironment";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env.data()), 0) << std::strerror(errno);
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(waited, pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), childPassed) << "the child's checks failed (its output is above)";
}

}  // namespace
