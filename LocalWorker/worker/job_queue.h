#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "LocalWorker/worker/json_value.h"

namespace lumagen {

// Hands items from the standard-input reader to the job thread, first in, first out.
class JobQueue {
public:
    struct Item {
        enum class Kind { request, endOfInput };
        Kind kind = Kind::endOfInput;
        std::optional<JSONValue> request;  // the "request" of a "next" line; nothing when absent

        static Item requestItem(std::optional<JSONValue> r) { return {Kind::request, std::move(r)}; }
        static Item endOfInput() { return {Kind::endOfInput, std::nullopt}; }
    };

    void push(Item item);

    // The first item, waiting at most `timeoutSeconds` (negative: no wait; infinite or NaN: no limit).
    std::optional<Item> next(double timeoutSeconds);

    // Every item queued now, without waiting.
    std::vector<Item> drain();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<Item> items_;
};

}  // namespace lumagen
