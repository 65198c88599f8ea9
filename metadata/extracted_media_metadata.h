#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace provenix {

// The flat record of what is read from one media file: the generation settings a generator
// stored in it, the generator's name and the basic media facts. An empty text or a zero number
// means the file did not hold the value; only `codec` has a separate "absent" state.
struct ExtractedMediaMetadata {
    std::string prompt;
    std::string negativePrompt;
    std::string model;
    std::string sampler;
    std::string scheduler;
    std::int32_t steps = 0;
    double denoise = 0;
    double guidanceScale = 0;
    std::string seed;
    std::string sourcePlatform;
    std::string aspectRatio;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double duration = 0;
    double frameRate = 0;
    std::optional<std::string> codec;

    // All sixteen fields; doubles compare with ==, so a record holding NaN is not equal to itself.
    friend bool operator==(const ExtractedMediaMetadata&, const ExtractedMediaMetadata&) = default;

    // JSON object keyed by the field names; "codec" is left out when absent.
    nlohmann::json toJson() const;
    std::string toJsonText() const;

    // Every key except "codec" is required with a value of the right type; a missing or null
    // "codec" reads as absent; other keys are ignored. Throws MetadataJsonError otherwise.
    static ExtractedMediaMetadata fromJson(const nlohmann::json& object);
    // Parses the text first; throws MetadataJsonError on malformed JSON as well.
    static ExtractedMediaMetadata fromJsonText(std::string_view text);
};

// Raised when a JSON form of ExtractedMediaMetadata cannot be read back.
class MetadataJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Euclid's algorithm on the absolute values; gcd(0, n) is |n|.
std::int64_t greatestCommonDivisor(std::int64_t a, std::int64_t b);

// "width/g:height/g" in lowest terms, e.g. 1920x1080 gives "16:9". Callers form it only when both
// sides are greater than 0; for other input the result is "".
std::string aspectRatioText(std::int64_t width, std::int64_t height);

// nlohmann/json conversion hooks, so that `json j = record;` and `j.get<ExtractedMediaMetadata>()` work.
void to_json(nlohmann::json& j, const ExtractedMediaMetadata& record);
void from_json(const nlohmann::json& j, ExtractedMediaMetadata& record);

}  // namespace provenix
