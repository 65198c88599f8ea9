#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "LocalWorker/worker/local_worker_request.h"

namespace lumagen {

// Raised by the worker's cancellation checks; engines and backends pass it on unchanged.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
};

// The worker's callbacks into a running generation.
struct GenerationHooks {
    std::function<void(std::int64_t step, std::int64_t total)> step;  // emits "progress", may throw Cancelled
    std::function<void()> checkCancel;                                // may throw Cancelled
    std::function<void(std::span<const std::uint8_t>)> preview;       // empty when previews are off
    std::function<void(std::string_view)> phase;                      // "phase: <name>" on stderr
};

// Turns one validated generation request into the PNG bytes of the finished image.
class WorkerEngine {
public:
    virtual ~WorkerEngine() = default;
    // Runs before every job; the result is reported as "metal".
    virtual bool prepare(const LocalWorkerRequest& request) = 0;
    // Loads the model; called while no model is loaded.
    virtual void load(const LocalWorkerRequest& request) = 0;
    virtual std::vector<std::uint8_t> generate(const LocalWorkerRequest& request, const GenerationHooks& hooks) = 0;
};

}  // namespace lumagen
