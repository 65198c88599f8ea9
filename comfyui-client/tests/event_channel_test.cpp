/*
 * Exercises the queue between a producer that pushes progress events and a consumer that takes
 * them with next. Events are merged where a newer one replaces an older one, dropped above an
 * ordinary limit, and cut off with a final Disconnected at a hard limit. next blocks while the
 * queue is empty and returns nothing once the channel is finished and drained, or when the
 * consumer's stop token fires.
 */
#include "comfyui-client/comfyui_event_channel.h"
#include "comfyui-client/comfyui_log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace comfyui {
namespace {

using E = ComfyUIProgressEvent;

E progress(const char* prompt, std::optional<std::string> node, std::int64_t step) {
    return {E::Progress{prompt, std::move(node), step, 10}};
}
E executing(const char* node) { return {E::Executing{node, "p"}}; }
E executed(const char* prompt) { return {E::Executed{prompt}}; }
E preview(const char* bytes) { return {E::Preview{bytes}}; }

// Finishing first makes the loop end: events already queued are still delivered, and then next
// returns nothing instead of blocking.
std::vector<E> drain(ComfyUIEventChannel& channel) {
    channel.finish();
    std::vector<E> events;
    while (auto event = channel.next()) {
        events.push_back(std::move(*event));
    }
    return events;
}

// Progress merges when the last entry has the same prompt and node, with two missing nodes
// counting as equal. Previews differ: "b" and then "c" overwrite the queued "a" in place, so "c"
// comes out ahead of executing("4").
TEST(ComfyUIEventChannelTest, CoalescesOnlyWithTheLastEntry) {
    struct Case {
        std::vector<E> pushed;
        std::vector<E> received;
    };
    const Case cases[] = {
        {{progress("p", "3", 1), progress("p", "3", 2), progress("p", "3", 10)}, {progress("p", "3", 10)}},
        {{progress("p", "3", 1), executing("4"), progress("p", "3", 2)},
         {progress("p", "3", 1), executing("4"), progress("p", "3", 2)}},
        {{progress("p", "3", 1), progress("p", "4", 2)}, {progress("p", "3", 1), progress("p", "4", 2)}},
        {{progress("p", std::nullopt, 1), progress("p", std::nullopt, 2)}, {progress("p", std::nullopt, 2)}},
        {{progress("p", "3", 1), progress("q", "3", 2)}, {progress("p", "3", 1), progress("q", "3", 2)}},
        {{E{E::QueueRemaining{3}}, E{E::QueueRemaining{2}}, executed("p"), E{E::QueueRemaining{1}}},
         {E{E::QueueRemaining{2}}, executed("p"), E{E::QueueRemaining{1}}}},
        {{preview("a"), executing("4"), preview("b"), preview("c")}, {preview("c"), executing("4")}},
    };
    for (const auto& c : cases) {
        ComfyUIEventChannel channel;
        for (const auto& event : c.pushed) {
            channel.push(event);
        }
        EXPECT_EQ(drain(channel), c.received);
    }
}

TEST(ComfyUIEventChannelTest, OrdinaryLimitDropsAndHardLimitEndsTheStream) {
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    log::comfyUI()->sinks().push_back(sink);

    ComfyUIEventChannel channel;
    for (int i = 0; i < 256; ++i) {
        channel.push(executing(std::to_string(i).c_str()));
    }
    // With 256 entries queued, executing and progress events are discarded, while the preview and
    // executed events below are still accepted.
    channel.push(executing("dropped"));
    channel.push(progress("p", "x", 1));
    EXPECT_EQ(channel.droppedCount(), 2);
    channel.push(preview("never dropped"));
    // The count stands at 257 here, so 767 executed events bring it to 1024.
    for (int i = 0; channel.queuedCount() < 1024; ++i) {
        channel.push(executed(std::to_string(i).c_str()));
    }
    EXPECT_FALSE(channel.finished());
    channel.push({E::Error{"p", "late"}});
    EXPECT_TRUE(channel.finished());
    channel.push(executed("after the end"));

    std::vector<E> events;
    while (auto event = channel.next()) {
        events.push_back(std::move(*event));
    }
    // The 1024 queued events survive the overflow, and the Disconnected entry is added after them.
    ASSERT_EQ(events.size(), 1025u);
    EXPECT_EQ(events[256], preview("never dropped"));
    EXPECT_EQ(events.back(), (E{E::Disconnected{ComfyUIEventChannel::kOverflowReason}}));
    EXPECT_EQ(channel.next(), std::nullopt);
    // Two drops at the ordinary limit plus one more, so the late error and the push after the end
    // are not both counted.
    EXPECT_EQ(channel.droppedCount(), 3);
    // The sink writes to the local stream by reference, so it is removed before that stream goes
    // away.
    log::comfyUI()->sinks().pop_back();
    EXPECT_NE(logged.str().find("WebSocket event queue overflowed; closing the connection to recover"), std::string::npos);
    EXPECT_NE(logged.str().find("Dropped 3 WebSocket events while the queue was full"), std::string::npos);
}

TEST(ComfyUIEventChannelTest, WaitingConsumerIsHandedEventsAtOnce) {
    ComfyUIEventChannel channel;
    auto first = std::async(std::launch::async, [&] { return channel.next(); });
    // Without this wait both previews could be queued first, and "two" would overwrite "one".
    while (!channel.isConsumerWaiting()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Handed over at once, not queued: the second preview right behind it is not merged into it.
    channel.push(preview("one"));
    channel.push(preview("two"));
    EXPECT_EQ(first.get(), preview("one"));
    EXPECT_EQ(channel.queuedCount(), 1u);
    EXPECT_EQ(channel.next(), preview("two"));

    auto waiting = std::async(std::launch::async, [&] { return channel.next(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel.finish();
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_EQ(channel.next(), std::nullopt);
}

TEST(ComfyUIEventChannelTest, ConsumerStopEndsTheWait) {
    ComfyUIEventChannel channel;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return channel.next(stop.get_token()); });
    stop.request_stop();
    // Waiting for the result also ensures this consumer is gone before the push, so it cannot take
    // the event. The stop ends one wait and leaves the channel open.
    EXPECT_EQ(waiting.get(), std::nullopt);
    channel.push(executed("p"));
    EXPECT_EQ(channel.next(), executed("p"));
}

}  // namespace
}  // namespace comfyui
