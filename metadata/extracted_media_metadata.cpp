/*
 * Writes a media record to JSON and reads it back strictly, and reduces picture sizes to ratio
 * text. Writing goes through to_json, which toJson and toJsonText share. Reading goes through
 * fromJson, which fromJsonText calls after parsing and the from_json hook calls directly, so both
 * entry points apply the same checks. A key added to to_json must be added to fromJson as well, or
 * it is lost on the way back. Failed checks surface as MetadataJsonError with the key in the
 * message.
 */
#include "metadata/extracted_media_metadata.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>

namespace provenix {

namespace {

using nlohmann::json;

// Returns a reference into `object`, so the result must not outlive it. A key holding null counts
// as present here and is refused later by the type check of the calling reader.
const json& requireMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw MetadataJsonError(std::string("missing key \"") + key + "\"");
    }
    return *it;
}

std::string readText(const json& object, const char* key) {
    const json& value = requireMember(object, key);
    if (!value.is_string()) {
        throw MetadataJsonError(std::string("\"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

std::int32_t readInt32(const json& object, const char* key) {
    const json& value = requireMember(object, key);
    // Integers only, within range; 20.0 written by another producer still reads as 20.
    if (value.is_number_integer()) {
        // is_number_integer is true for unsigned values too, so the two storage forms are split
        // here and each is compared in its own type. For example 3000000000 is above 2147483647,
        // skips the return and reaches the throw at the end.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return static_cast<std::int32_t>(u);
            }
        } else {
            const auto i = value.get<std::int64_t>();
            if (i >= std::numeric_limits<std::int32_t>::min() &&
                i <= std::numeric_limits<std::int32_t>::max()) {
                return static_cast<std::int32_t>(i);
            }
        }
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range tests come before the cast because converting an out-of-range double to an
        // integer is undefined; NaN fails them too. The round trip then refuses fractions: 20.5
        // casts to 20, which differs from 20.5.
        if (d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max() && static_cast<std::int32_t>(d) == d) {
            return static_cast<std::int32_t>(d);
        }
    }
    throw MetadataJsonError(std::string("\"") + key + "\" is not a 32-bit integer");
}

double readDouble(const json& object, const char* key) {
    const json& value = requireMember(object, key);
    if (!value.is_number()) {
        throw MetadataJsonError(std::string("\"") + key + "\" is not a number");
    }
    return value.get<double>();
}

}  // namespace

json ExtractedMediaMetadata::toJson() const {
    json j;
    to_json(j, *this);
    return j;
}

std::string ExtractedMediaMetadata::toJsonText() const {
    // dump() throws nlohmann's own exception on text that is not valid UTF-8, so the string fields
    // must hold UTF-8.
    return toJson().dump();
}

ExtractedMediaMetadata ExtractedMediaMetadata::fromJson(const json& object) {
    if (!object.is_object()) {
        throw MetadataJsonError("not a JSON object");
    }
    // Filled as a local value, so a throw halfway leaves no partly read record with the caller.
    // The first bad key in this order is the one reported.
    ExtractedMediaMetadata r;
    r.prompt = readText(object, "prompt");
    r.negativePrompt = readText(object, "negativePrompt");
    r.model = readText(object, "model");
    r.sampler = readText(object, "sampler");
    r.scheduler = readText(object, "scheduler");
    r.steps = readInt32(object, "steps");
    r.denoise = readDouble(object, "denoise");
    r.guidanceScale = readDouble(object, "guidanceScale");
    r.seed = readText(object, "seed");
    r.sourcePlatform = readText(object, "sourcePlatform");
    r.aspectRatio = readText(object, "aspectRatio");
    r.width = readInt32(object, "width");
    r.height = readInt32(object, "height");
    r.duration = readDouble(object, "duration");
    r.frameRate = readDouble(object, "frameRate");
    const auto codec = object.find("codec");
    // An explicit null is treated like a missing key, while an empty string still makes codec
    // present.
    if (codec != object.end() && !codec->is_null()) {
        if (!codec->is_string()) {
            throw MetadataJsonError("\"codec\" is not a string");
        }
        r.codec = codec->get<std::string>();
    }
    return r;
}

ExtractedMediaMetadata ExtractedMediaMetadata::fromJsonText(std::string_view text) {
    // With exceptions off a failed parse yields a discarded value, which is turned into
    // MetadataJsonError so callers have one error type to catch.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        throw MetadataJsonError("malformed JSON");
    }
    return fromJson(parsed);
}

void to_json(json& j, const ExtractedMediaMetadata& r) {
    // Replaces whatever `j` held before, so no stale keys survive, such as an old "codec" when the
    // record has none.
    j = json::object();
    j["prompt"] = r.prompt;
    j["negativePrompt"] = r.negativePrompt;
    j["model"] = r.model;
    j["sampler"] = r.sampler;
    j["scheduler"] = r.scheduler;
    j["steps"] = r.steps;
    j["denoise"] = r.denoise;
    j["guidanceScale"] = r.guidanceScale;
    j["seed"] = r.seed;
    j["sourcePlatform"] = r.sourcePlatform;
    j["aspectRatio"] = r.aspectRatio;
    j["width"] = r.width;
    j["height"] = r.height;
    j["duration"] = r.duration;
    j["frameRate"] = r.frameRate;
    if (r.codec) {
        j["codec"] = *r.codec;
    }
}

void from_json(const json& j, ExtractedMediaMetadata& record) {
    // The assignment happens after fromJson succeeds, so `record` keeps its old content when it
    // throws.
    record = ExtractedMediaMetadata::fromJson(j);
}

// Replaces the pair by (y, x % y) until the remainder is 0. For 1920 and 1080 the remainders are
// 840, 240, 120 and 0, so the result is 120.
std::int64_t greatestCommonDivisor(std::int64_t a, std::int64_t b) {
    // Work on unsigned magnitudes so that INT64_MIN does not overflow.
    std::uint64_t x = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    std::uint64_t y = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
    while (y != 0) {
        const std::uint64_t t = x % y;
        x = y;
        y = t;
    }
    return static_cast<std::int64_t>(x);
}

std::string aspectRatioText(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    // Both sides are positive here, so the divisor is at least 1 and the divisions below are
    // exact.
    const std::int64_t g = greatestCommonDivisor(width, height);
    return std::to_string(width / g) + ":" + std::to_string(height / g);
}

}  // namespace provenix
