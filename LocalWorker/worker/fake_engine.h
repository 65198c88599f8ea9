#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "LocalWorker/worker/worker_configuration.h"
#include "LocalWorker/worker/worker_engine.h"

namespace lumagen {

// A complete PNG of one fully transparent black pixel (8-bit RGBA), 68 bytes.
const std::array<std::uint8_t, 68>& fakeImagePNG();

// The value of `key` as a whole number of milliseconds (optional sign, digits, nothing else,
// within 64 bits), else `defaultMilliseconds`; in microseconds, clamped to 0 ... 4,294,967,295.
std::uint64_t fakeDelayMicroseconds(const Environment& environment, std::string_view key, std::int64_t defaultMilliseconds);

// Sleeps a number of microseconds.
void sleepMicroseconds(std::uint64_t microseconds);

// Simulates a generation with timings and a failure step taken from VARDEL_WORKER_FAKE_* variables.
class FakeEngine : public WorkerEngine {
public:
    struct FakeFailure : std::runtime_error {
        FakeFailure() : std::runtime_error("fake engine failure") {}
    };

    explicit FakeEngine(Environment environment) : environment_(std::move(environment)) {}

    bool prepare(const LocalWorkerRequest&) override { return false; }
    void load(const LocalWorkerRequest& request) override;
    std::vector<std::uint8_t> generate(const LocalWorkerRequest& request, const GenerationHooks& hooks) override;

private:
    Environment environment_;
};

}  // namespace lumagen
