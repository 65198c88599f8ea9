#pragma once

#include "metadata/extracted_media_metadata.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

// Duration, frame rate, displayed size, codec and generator texts of a video file, read with
// FFmpeg's libavformat. Only QuickTime-family containers (mov, mp4, m4a, 3gp, 3g2, mj2) are opened,
// from the file itself: the demuxer can open no other file and no URL. Never fails: what cannot be
// read stays empty.
namespace provenix::VideoMetadataExtractor {

// Longer, negative or non-finite durations are not recorded.
inline constexpr double kMaxPlausibleDuration = 100'000'000;
// Cap on the bytes read to recognise the container.
inline constexpr int kProbeSizeBytes = 1 << 20;
// Reading one file is abandoned after this long.
inline constexpr int kReadTimeLimitSeconds = 20;

ExtractedMediaMetadata extract(const std::filesystem::path& path);
// The same on a thread of its own.
std::future<ExtractedMediaMetadata> extractAsync(std::filesystem::path path);

// The four bytes of the code, most significant first, as ASCII ("avc1"); the decimal value when a
// byte is 0x80 or more.
std::string fourCharCodeString(std::uint32_t code);

// The generation fields (prompt to sourcePlatform) of the first text a rule recognises: a JSON
// object holding a ComfyUI graph under "prompt", a Runway object with a text "prompt", a bare
// ComfyUI graph, or Automatic1111 text.
ExtractedMediaMetadata interpretMetadataStrings(const std::vector<std::string>& texts);

}  // namespace provenix::VideoMetadataExtractor
