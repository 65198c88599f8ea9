/*
 * Reads seeds and seed modes from text or stored values and works out which seed follows another.
 * A mode is an enum in the code and its raw text in a form's values, where seedModeKey names the
 * slot for the reader, seedMode, and the writer, applyNewRandomSeed. advanceSeeds and batchSeeds
 * step through the same countUp and countDown, so both kinds of batch wrap and stop alike. Nothing
 * here keeps state between calls: random draws come from the source the caller passes.
 */
#include "Vardel/genfields/seed_modes.h"

#include <QRandomGenerator>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace vardel {

namespace {

// seedModeFromRaw searches this array, so a mode left out of it could be written to a form's
// values but not read back.
constexpr std::array<SeedMode, 4> kModes{SeedMode::fixed, SeedMode::random, SeedMode::increment, SeedMode::decrement};
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The largest value is tested before adding, as signed overflow is undefined. The wrap goes to 0
// and not to the smallest value, so a seed that starts non-negative stays so.
std::int64_t countUp(std::int64_t seed) { return seed == kMax ? 0 : seed + 1; }
// A negative seed also gives 0, not a smaller negative one: 1 gives 0, 0 gives 0, -5 gives 0.
std::int64_t countDown(std::int64_t seed) { return seed <= 0 ? 0 : seed - 1; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only the view shrinks and no text is copied, so the result is valid only as long as the caller's
// text. White space alone ends as an empty view, which signedDecimal turns down.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A signed base-10 integer: an optional sign, then digits only.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign ends here, as does an empty text.
    if (text.empty()) return std::nullopt;
    // Only one sign was taken off, so "+-5" fails on its second one, and so do "1.0", "1e3" and
    // "12 ".
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Read as unsigned so that the smallest 64-bit value, which has no positive twin, reads too.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A number too large even for 64 unsigned bits is reported as an error by from_chars, so it
    // gives none and not a cut-off value.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit the signed type, so negating it after a cast
    // would not work; the result is named directly. One more than that was refused just above.
    if (magnitude == static_cast<std::uint64_t>(kMax) + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::span<const SeedMode> allSeedModes() { return kModes; }

std::string_view rawValue(SeedMode mode) {
    switch (mode) {
    case SeedMode::fixed: return "fixed";
    case SeedMode::random: return "random";
    case SeedMode::increment: return "increment";
    case SeedMode::decrement: return "decrement";
    }
    // Reached only by a value outside the four enumerators, such as a number cast to the type.
    return "random";
}

std::optional<SeedMode> seedModeFromRaw(std::string_view raw) {
    for (SeedMode mode : kModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view seedModeTitle(SeedMode mode) {
    switch (mode) {
    case SeedMode::fixed: return "Fixed";
    case SeedMode::random: return "Random";
    case SeedMode::increment: return "Increment";
    case SeedMode::decrement: return "Decrement";
    }
    return "Random";
}

std::string_view seedModeSymbol(SeedMode mode) {
    switch (mode) {
    case SeedMode::fixed: return "lock.fill";
    case SeedMode::random: return "lock.open";
    case SeedMode::increment: return "arrow.up.circle";
    case SeedMode::decrement: return "arrow.down.circle";
    }
    return "lock.open";
}

std::string seedModeHelpText(SeedMode mode) {
    std::string text;
    switch (mode) {
    case SeedMode::fixed:
        // A batch counts up from a locked seed (s, s + 1, …) and the field keeps s: saying that
        // every image uses this seed would be false for any batch of more than one image.
        text = "Seed locked: the first image uses this seed, the next ones the seeds after it.";
        break;
    case SeedMode::random: text = "Seed unlocked: every image gets a new random seed."; break;
    case SeedMode::increment: text = "Seed counts up: each image uses the next seed."; break;
    case SeedMode::decrement: text = "Seed counts down: each image uses the previous seed."; break;
    }
    text += " Click to ";
    // Only random counts as unlocked, so the text for increment and decrement offers "unlock",
    // just as for fixed.
    text += mode == SeedMode::random ? "lock" : "unlock";
    text += "; hold for Increment and Decrement.";
    return text;
}

std::string seedModeKey(std::string_view parameterID) { return std::string(parameterID) + "_mode"; }

// A missing key, a value that is not text and an unknown text all end in the fallback, so a
// damaged entry never stops the form from having a mode.
SeedMode seedMode(std::string_view parameterID, const GenerationValues& values, SeedMode fallback) {
    const auto found = values.find(seedModeKey(parameterID));
    if (found == values.end()) return fallback;
    const std::string* raw = found->second.asString();
    if (!raw) return fallback;
    return seedModeFromRaw(*raw).value_or(fallback);
}

std::optional<std::int64_t> integerValue(const comfyui::AnyCodableValue* value) {
    if (!value) return std::nullopt;
    if (const auto* i = value->asInt()) return *i;
    if (const auto* d = value->asDouble()) {
        // NaN compares false with both bounds below and would reach the cast, which is undefined
        // for it.
        if (!std::isfinite(*d)) return std::nullopt;
        // 2.5 gives 3 and -2.5 gives -3.
        const double rounded = std::round(*d);  // halves away from zero
        // 2^63 itself is out of range; every double below it converts exactly.
        if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(rounded);
    }
    if (const auto* s = value->asString()) return signedDecimal(trimmed(*s));
    return std::nullopt;
}

// Unlike integerValue this does not trim: " 42" gives none here but 42 there.
std::optional<std::int64_t> seedValue(std::string_view text) {
    const auto value = signedDecimal(text);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::string seedFieldText(const comfyui::AnyCodableValue& value) {
    // Text is shown as it stands, even when it is no number, so what was typed is not lost.
    if (const auto* s = value.asString()) return *s;
    if (const auto* i = value.asInt()) return *i < 0 ? std::string() : std::to_string(*i);
    if (const auto* d = value.asDouble()) {
        if (std::isnan(*d)) return {};
        // 2.9 gives "2". -0.5 becomes negative zero, which is not below 0, and gives "0", while
        // -1.5 gives an empty text.
        const double truncated = std::trunc(*d);
        if (truncated < 0) return {};
        // Infinity ends here too, and the clamp comes before the cast, which is undefined for
        // values out of range.
        if (truncated >= 9223372036854775808.0) return std::to_string(kMax);
        return std::to_string(static_cast<std::int64_t>(truncated));
    }
    return {};
}

SeedRandomSource systemSeedRandomSource() {
    // The mask drops the top bit of the 32-bit draw, so the result is at most 2147483647 and never
    // negative.
    return [] { return static_cast<std::int64_t>(QRandomGenerator::system()->generate() & 0x7fffffffu); };
}

std::int64_t applyNewRandomSeed(GenerationValues& values, std::string_view parameterID,
                                std::optional<std::int64_t> current, const SeedRandomSource& random) {
    std::int64_t seed = random();
    while (current && seed == *current) seed = random();
    values[std::string(parameterID)] = seed;
    values[seedModeKey(parameterID)] = std::string(rawValue(SeedMode::random));
    return seed;
}

void advanceSeeds(GenerationValues& working, const GenerationValues& sent,
                  std::span<const BatchSeedParameter> seedParameters, bool isLastImage, const SeedRandomSource& random) {
    for (const BatchSeedParameter& parameter : seedParameters) {
        // A seed that was not sent, or was sent as something other than an integer, counts as 0.
        std::int64_t base = 0;
        if (const auto found = sent.find(parameter.id); found != sent.end())
            if (const auto* i = found->second.asInt()) base = *i;
        std::int64_t next = 0;
        switch (parameter.mode) {
        case SeedMode::fixed:
            // Skips the write as well, so working keeps the value it already holds for this
            // parameter.
            if (isLastImage) continue;
            next = countUp(base);
            break;
        case SeedMode::random: next = random(); break;
        case SeedMode::increment: next = countUp(base); break;
        case SeedMode::decrement: next = countDown(base); break;
        }
        working[parameter.id] = next;
    }
}

BatchSeeds batchSeeds(SeedMode mode, std::int64_t start, int count, const SeedRandomSource& random) {
    BatchSeeds result;
    std::int64_t seed = start < 0 ? 0 : start;
    result.seeds.push_back(seed);
    // The starting seed is already in the list, so a count of 1, 0 or less still gives exactly one
    // seed.
    for (int i = 1; i < count; ++i) {
        switch (mode) {
        case SeedMode::fixed:
        case SeedMode::increment: seed = countUp(seed); break;
        case SeedMode::random: seed = random(); break;
        case SeedMode::decrement: seed = countDown(seed); break;
        }
        result.seeds.push_back(seed);
    }
    // The next value goes on from the last seed used: increment from 5 with three images gives 5,
    // 6, 7 and next 8; decrement from 1 gives 1, 0, 0 and next 0. Random takes one draw more than
    // the loop did.
    switch (mode) {
    case SeedMode::fixed: break;
    case SeedMode::random: result.next = random(); break;
    case SeedMode::increment: result.next = countUp(seed); break;
    case SeedMode::decrement: result.next = countDown(seed); break;
    }
    return result;
}

}  // namespace vardel
