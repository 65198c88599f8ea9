#pragma once

// How the seed of a form changes between the images of one press and after it: the seed mode kept
// beside the seed ("<seed id>_mode"), and the plan of one seed per image with the form's next seed.

#include "Vardel/generation/generation_job.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

enum class SeedMode { fixed, random, increment, decrement };

// "fixed", "random", "increment", "decrement".
std::string_view rawValue(SeedMode mode);
std::optional<SeedMode> seedModeFromRaw(std::string_view raw);

// The mode stored under seedID + "_mode" when it is one of the four raw values; otherwise fallback.
SeedMode seedMode(const std::string& seedID, const GenerationValues& values, SeedMode fallback);

// A uniformly random seed in 0 ..< 2^31.
std::int64_t randomSeed();

struct SeedPlan {
    std::vector<std::int64_t> seeds;
    // The form's seed after the press; none when it stays.
    std::optional<std::int64_t> next;
};

// One seed per image, the first the start: fixed and increment add 1 (the largest integer goes to
// 0), decrement subtracts 1 down to 0, random draws 31 random bits. Fewer than two images give the
// start alone.
SeedPlan seedPlan(std::int64_t start, int count, SeedMode mode);

}  // namespace vardel
