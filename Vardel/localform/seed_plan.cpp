/*
 * Builds one seed per image by stepping from the seed before it, then takes one more step for the
 * form's next seed. Start 5 with three images gives 5, 6, 7 and next 8 for increment; fixed gives
 * the same seeds but no next.
 */
#include "Vardel/localform/seed_plan.h"

#include <QRandomGenerator>

#include <limits>

namespace vardel::local_form {

namespace {

std::int64_t plusOne(std::int64_t seed) {
    return seed == std::numeric_limits<std::int64_t>::max() ? 0 : seed + 1;
}

std::int64_t minusOne(std::int64_t seed) {
    // Stops at 0 instead of going negative: 2 gives 1, while 1 and 0 both give 0.
    return seed - 1 > 0 ? seed - 1 : 0;
}

}  // namespace

std::int64_t randomSeed() {
    return static_cast<std::int64_t>(QRandomGenerator::system()->bounded(quint64(1) << 31));
}

SeedPlan seedPlan(std::int64_t start, int count, SeedMode mode) {
    SeedPlan plan;
    plan.seeds.push_back(start);
    for (int i = 1; i < count; ++i) {
        const std::int64_t previous = plan.seeds.back();
        switch (mode) {
        case SeedMode::fixed:
        case SeedMode::increment: plan.seeds.push_back(plusOne(previous)); break;
        case SeedMode::decrement: plan.seeds.push_back(minusOne(previous)); break;
        case SeedMode::random:
            // Dropping 33 of 64 bits leaves 31, the same range as randomSeed().
            plan.seeds.push_back(static_cast<std::int64_t>(QRandomGenerator::system()->generate64() >> 33));
            break;
        }
    }
    const std::int64_t last = plan.seeds.back();
    switch (mode) {
    case SeedMode::fixed: break;
    case SeedMode::increment: plan.next = plusOne(last); break;
    case SeedMode::decrement: plan.next = minusOne(last); break;
    case SeedMode::random: plan.next = randomSeed(); break;
    }
    return plan;
}

}  // namespace vardel::local_form
