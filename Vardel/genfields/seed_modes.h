#pragma once

// Seed modes: what happens to a seed from one image to the next (stay, draw anew, count up, count
// down). A mode is stored beside its seed in a form's values, under the seed's id followed by
// "_mode", so it is saved, restored and reused with the other values. Also here: the seed of a
// text as a library record holds it, the "new random seed" action, the advance between the
// images of a ComfyUI batch and the seed sequence of a local batch.

#include "Vardel/generation/generation_job.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

enum class SeedMode { fixed, random, increment, decrement };

// The four modes in menu order.
std::span<const SeedMode> allSeedModes();
// "fixed", "random", "increment", "decrement".
std::string_view rawValue(SeedMode mode);
// Exactly one of the four raw values; none for anything else ("Fixed" included).
std::optional<SeedMode> seedModeFromRaw(std::string_view raw);
// "Fixed", "Random", "Increment", "Decrement".
std::string_view seedModeTitle(SeedMode mode);
// "lock.fill", "lock.open", "arrow.up.circle", "arrow.down.circle".
std::string_view seedModeSymbol(SeedMode mode);
// The mode's sentence, then what a click and a hold of the mode button do.
std::string seedModeHelpText(SeedMode mode);

// Where a seed's mode is stored: the seed parameter's id followed by "_mode".
std::string seedModeKey(std::string_view parameterID);
// The stored mode when it is a text holding one of the raw values; the default otherwise.
SeedMode seedMode(std::string_view parameterID, const GenerationValues& values, SeedMode fallback = SeedMode::random);

// An integer unchanged; a double rounded half away from zero (none outside the 64-bit range or
// not finite); a text trimmed and read as a base-10 integer with an optional sign; none otherwise.
std::optional<std::int64_t> integerValue(const comfyui::AnyCodableValue* value);

// The seed a library record's seed text stands for: base 10 with an optional leading "+" or "-",
// nothing else (no white space anywhere), no overflow, not negative ("-0" is 0).
std::optional<std::int64_t> seedValue(std::string_view text);

// The text of the seed field: a text unchanged, an integer in decimal (empty when negative), a
// double truncated toward zero (clamped to the 64-bit range; empty for NaN and when negative),
// anything else empty.
std::string seedFieldText(const comfyui::AnyCodableValue& value);

// Uniform values in 0 … 2^31 − 1. The default draws from the system's secure random source; tests
// give their own.
using SeedRandomSource = std::function<std::int64_t()>;
SeedRandomSource systemSeedRandomSource();

// Draws a random seed that differs from current (when given), stores it under the parameter's id
// and "random" under its mode key, and returns it.
std::int64_t applyNewRandomSeed(GenerationValues& values, std::string_view parameterID,
                                std::optional<std::int64_t> current,
                                const SeedRandomSource& random = systemSeedRandomSource());

// One seed parameter of a batch with the mode it had when the batch started.
struct BatchSeedParameter {
    std::string id;
    SeedMode mode = SeedMode::random;
};

// After one image of a ComfyUI batch was submitted with sent (its resolved values): the seeds of
// the next image, written into working. A fixed seed counts up within the batch and stays after
// its last image; the other modes advance after every image.
void advanceSeeds(GenerationValues& working, const GenerationValues& sent,
                  std::span<const BatchSeedParameter> seedParameters, bool isLastImage,
                  const SeedRandomSource& random = systemSeedRandomSource());

struct BatchSeeds {
    std::vector<std::int64_t> seeds;    // one per image, the starting seed first (at least one)
    std::optional<std::int64_t> next;   // the seed field's next value; none for fixed
    friend bool operator==(const BatchSeeds&, const BatchSeeds&) = default;
};

// The seeds of a local batch of count images from start (a negative start counts as 0). Counting
// up wraps from the largest 64-bit value to 0; counting down stops at 0.
BatchSeeds batchSeeds(SeedMode mode, std::int64_t start, int count,
                      const SeedRandomSource& random = systemSeedRandomSource());

}  // namespace vardel
