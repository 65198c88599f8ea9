#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalWorker/worker/event_emitter.h"

namespace lumagen {
namespace {

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    EventEmitter::Writer writer() {
        return [this](std::string_view line) {
            std::lock_guard guard(mutex);
            lines.emplace_back(line);
        };
    }
};

TEST(EventEmitter, WritesCompactSortedLinesWithPlainSlashes) {
    Captured out;
    EventEmitter emitter(out.writer());
    emitter.startJob("j1");
    EXPECT_TRUE(emitter.emit("progress", {{"total", std::int64_t(8)}, {"step", std::int64_t(3)}}));
    EXPECT_TRUE(emitter.emit("loaded", {{"loadMS", std::int64_t(1840)}, {"version", std::int64_t(9)},
                                        {"jobID", std::string("other")}}));
    EXPECT_TRUE(emitter.emit("done", {{"outputPath", std::string("/a/b é.png")},
                                      {"peakFootprint", std::uint64_t(18446744073709551615ull)},
                                      {"metal", false}}));
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0], R"({"event":"progress","jobID":"j1","step":3,"total":8,"version":2})" "\n");
    EXPECT_EQ(out.lines[1], R"({"event":"loaded","jobID":"j1","loadMS":1840,"version":2})" "\n");
    EXPECT_EQ(out.lines[2], R"({"event":"done","jobID":"j1","metal":false,"outputPath":"/a/b é.png",)"
                            R"("peakFootprint":18446744073709551615,"version":2})" "\n");
}

TEST(EventEmitter, OneTerminalEventPerJob) {
    Captured out;
    EventEmitter emitter(out.writer());
    EXPECT_FALSE(emitter.awaitsTerminalEvent());
    emitter.startJob("a");
    EXPECT_TRUE(emitter.awaitsTerminalEvent());
    EXPECT_TRUE(emitter.emit("done"));
    EXPECT_FALSE(emitter.awaitsTerminalEvent());
    EXPECT_FALSE(emitter.emit("progress"));
    EXPECT_FALSE(emitter.emit("error", {{"message", std::string("late")}}));
    emitter.startJob("b");
    EXPECT_TRUE(emitter.emit("started", {{"metal", false}}));
    EXPECT_TRUE(emitter.emit("validated"));
    EXPECT_FALSE(emitter.emit("cancelled"));
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_NE(out.lines[2].find(R"("jobID":"b")"), std::string::npos);
}

TEST(EventEmitter, RacingTerminalEventsWriteOneLine) {
    for (int round = 0; round < 50; ++round) {
        Captured out;
        EventEmitter emitter(out.writer());
        emitter.startJob("r");
        std::thread a([&] { emitter.emit("error", {{"message", std::string("Worker stopped: the host went away")}}); });
        std::thread b([&] { emitter.emit("done"); });
        a.join();
        b.join();
        EXPECT_EQ(out.lines.size(), 1u);
    }
}

TEST(EventEmitter, InvalidUTF8IsReplacedInsteadOfLosingTheEvent) {
    Captured out;
    EventEmitter emitter(out.writer());
    emitter.startJob("u");
    EXPECT_TRUE(emitter.emit("error", {{"message", std::string("Model directory contains a non-data file: a\xff")}}));
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_NE(out.lines[0].find("a\xef\xbf\xbd"), std::string::npos);
    EXPECT_FALSE(emitter.awaitsTerminalEvent());
}

}  // namespace
}  // namespace lumagen
