/*
 * Checks which lines a RepeatedLineLimiter lets through when texts recur: the first few in full,
 * then one with a count at each power of ten. The tests feed texts through written() and compare
 * what comes back, for separate texts, forgotten ones and several threads.
 */
#include "Vardel/support/repeated_line_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vardel {
namespace {

// What a run of texts writes, line by line.
std::vector<std::string> written(RepeatedLineLimiter& limiter, const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts)
        if (auto line = limiter.admit(text)) out.push_back(*line);
    return out;
}

TEST(RepeatedLineLimiter, RunsOfATextAreCutToAFewLinesAndTheirCounts) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> thousand(1000, "not enough data");
    std::vector<std::string> turns;  // two warnings taking turns, 500 times each
    for (int i = 0; i < 500; ++i) {
        turns.push_back("not enough data");
        turns.push_back("error in tile 0 x 208");
    }
    // Each alternating text has its own count up to 500, so it gives three full lines and the
    // counts at 10 and 100, but not 1000.
    const Case cases[] = {
        {"different texts", {"a", "b", "c", "a"}, {"a", "b", "c", "a"}},
        {"three in full", {"x", "x", "x", "x", "x"}, {"x", "x", "x"}},
        {"a thousand",
         thousand,
         {"not enough data", "not enough data", "not enough data", "not enough data (repeated 10 times)",
          "not enough data (repeated 100 times)", "not enough data (repeated 1000 times)"}},
        {"taking turns",
         turns,
         {"not enough data", "error in tile 0 x 208", "not enough data", "error in tile 0 x 208", "not enough data",
          "error in tile 0 x 208", "not enough data (repeated 10 times)", "error in tile 0 x 208 (repeated 10 times)",
          "not enough data (repeated 100 times)", "error in tile 0 x 208 (repeated 100 times)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepeatedLineLimiter limiter;
        EXPECT_EQ(written(limiter, c.texts), c.lines);
    }
}

TEST(RepeatedLineLimiter, ATextForgottenBehindOthersIsWrittenAgain) {
    // The second "a" is dropped; "b" and "c" then push "a" out, so the next one is written as a
    // first occurrence and the last is dropped.
    RepeatedLineLimiter limiter(1, 2);
    EXPECT_EQ(written(limiter, {"a", "a", "b", "c", "a", "a"}), (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(RepeatedLineLimiter, CountsEveryOccurrenceFromManyThreads) {
    RepeatedLineLimiter limiter;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each assigns its own element and nothing reallocates
    // meanwhile.
    std::vector<std::vector<std::string>> lines(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { lines[t] = written(limiter, std::vector<std::string>(2500, "warning")); });
    for (auto& thread : threads) thread.join();
    std::size_t total = 0;
    bool sawTenThousand = false;
    // Which thread receives which line varies, so only the total and the last count are checked; 4
    // x 2500 calls reach 10000 only if none is lost.
    for (const auto& some : lines) {
        total += some.size();
        for (const auto& line : some) sawTenThousand |= line == "warning (repeated 10000 times)";
    }
    EXPECT_EQ(total, 7u);  // three in full, then 10, 100, 1000 and 10000
    EXPECT_TRUE(sawTenThousand);
}

}  // namespace
}  // namespace vardel
