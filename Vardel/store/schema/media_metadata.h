#pragma once

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>

namespace vardel {

// What folder indexing hands to the library for one file: generation settings and file facts.
// The texts are never absent: a setting the file does not carry is empty text.
struct MediaMetadata {
    std::string aspectRatio;
    std::string relativePath;
    std::optional<QDateTime> fileDate;
    std::int64_t fileSize = 0;
    double guidanceScale = 0;
    std::string model;
    std::string negativePrompt;
    std::string prompt;
    std::string sampler;
    std::string scheduler;
    std::string seed;
    std::int32_t steps = 0;
    double denoise = 0;
    std::string sourcePlatform;
    std::optional<std::string> mediaType;
    double duration = 0;
    double frameRate = 0;
    std::optional<std::string> codec;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<std::string> fileHash;
    std::optional<double> upscaleScale;
    bool readFailed = false;
    // The modification time in nanoseconds since 1970, when known.
    std::optional<std::int64_t> fileDateNanoseconds;
};

}  // namespace vardel
