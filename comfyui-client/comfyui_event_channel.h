#pragma once

#include "comfyui-client/comfyui_wire_records.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace comfyui {

// The bounded queue between an event stream's reading loop and its one consumer. Pushing never
// waits for the consumer: repeated progress and queue-length reports are coalesced, only the latest
// preview picture is kept, ordinary events beyond 256 queued entries are dropped, and past 1,024
// entries the stream ends with an explanation. All state is guarded by one mutex.
class ComfyUIEventChannel {
public:
    static constexpr std::size_t kOrdinaryLimit = 256;
    static constexpr std::size_t kHardLimit = 1024;
    static constexpr const char* kOverflowReason = "ComfyUI sent more events than the app could queue";

    void push(ComfyUIProgressEvent event);
    // The next event, or nothing when the stream has ended. Blocks while the queue is empty; also
    // returns nothing when `stop` is requested while it waits. One consumer, one call at a time.
    std::optional<ComfyUIProgressEvent> next(std::stop_token stop = {});
    void finish();

    bool finished() const;
    std::int64_t droppedCount() const;
    std::size_t queuedCount() const;
    // Whether the consumer waits in next() for an event.
    bool isConsumerWaiting() const;

private:
    struct Entry {
        bool isPreviewMarker = false;
        ComfyUIProgressEvent event;
    };

    void deliver(Entry entry);
    ComfyUIProgressEvent resolve(Entry entry);
    void overflow();
    void finishLocked();

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Entry> queue_;
    std::optional<std::string> latestPreview_;
    bool finished_ = false;
    bool waiting_ = false;
    // What the waiting consumer is handed: an event, or the end (nullopt inside).
    std::optional<std::optional<ComfyUIProgressEvent>> handoff_;
    std::int64_t droppedCount_ = 0;
};

}  // namespace comfyui
