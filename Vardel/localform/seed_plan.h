#pragma once

// How the seed of the local form changes between the images of one press and after it: the plan
// of one seed per image with the form's next seed. The seed mode and its stored form are the
// generation form fields' own.

#include "Vardel/generation/generation_job.h"
#include "Vardel/genfields/seed_modes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::local_form {

using vardel::rawValue;
using vardel::SeedMode;
using vardel::seedMode;
using vardel::seedModeFromRaw;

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

}  // namespace vardel::local_form
