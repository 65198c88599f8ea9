/*
 * Plays out a generation without computing an image: it sleeps for the load, the steps and the
 * decode, calls the hooks along the way, and returns the same fixed PNG. Delays and the failing
 * step come from the stored environment, and a delay that is missing or malformed falls back to
 * its default.
 */
#include "LocalWorker/worker/fake_engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

namespace lumagen {

const std::array<std::uint8_t, 68>& fakeImagePNG() {
    static const std::array<std::uint8_t, 68> png = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
        0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
        0x01, 0x7A, 0x5E, 0xAB, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return png;
}

std::uint64_t fakeDelayMicroseconds(const Environment& environment, std::string_view key, std::int64_t defaultMilliseconds) {
    std::int64_t milliseconds = defaultMilliseconds;
    auto it = environment.find(std::string(key));
    if (it != environment.end() && !it->second.empty()) {
        std::string_view text = it->second;
        // from_chars accepts a minus sign but not a plus, so one plus is stripped first; a lone
        // "+" leaves nothing and keeps the default.
        if (text.front() == '+') text.remove_prefix(1);
        std::int64_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The number must use up the whole text: "25" counts, while "25ms" keeps the default.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) milliseconds = parsed;
    }
    // One sleep is at most 4,294,967,295 microseconds; negative delays do not sleep.
    constexpr std::int64_t maxMilliseconds = 4294967;
    milliseconds = std::clamp<std::int64_t>(milliseconds, 0, maxMilliseconds);
    return static_cast<std::uint64_t>(milliseconds) * 1000;
}

void sleepMicroseconds(std::uint64_t microseconds) {
    if (microseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void FakeEngine::load(const LocalWorkerRequest&) {
    sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_LOAD_MS", 0));
}

std::vector<std::uint8_t> FakeEngine::generate(const LocalWorkerRequest& request, const GenerationHooks& hooks) {
    hooks.phase("generate");
    std::int64_t first = 1;
    // A starting image skips the early steps, and at least the first: strength 0.5 with 4 steps
    // gives 2 + 1 = 3, so steps 3 and 4 run; strength 0.1 gives max(1, 0) + 1 = 2.
    if (isKleinFamily(request.family) && request.imageStrength)
        first = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(*request.imageStrength *
                                                                                 static_cast<double>(request.steps)))) + 1;
    auto failAt = environment_.find("VARDEL_WORKER_FAKE_FAIL_AT");
    const auto& png = fakeImagePNG();
    for (std::int64_t k = first; k <= request.steps; ++k) {
        sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_STEP_MS", 10));
        // Throws after the step's sleep but before its report, so a run from step 1 that fails at
        // 3 has reported 1 and 2. The match is on text, so "03" never equals step 3.
        if (failAt != environment_.end() && failAt->second == std::to_string(k)) throw FakeFailure();
        hooks.step(k, request.steps);
        if (hooks.preview && k < request.steps) hooks.preview(png);
        if (k == request.steps) {
            hooks.phase("decode");
            sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_DECODE_MS", 0));
            return {png.begin(), png.end()};
        }
    }
    // Steps never reach the total (a first step beyond it): the image is still the simulated one.
    return {png.begin(), png.end()};
}

}  // namespace lumagen
