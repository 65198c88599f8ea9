#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

// Header properties of the first image of a file, read through libvips without decoding pixels.
// The property map is a JSON object with these keys (absent when the file does not give them):
//   "PixelWidth", "PixelHeight": the stored pixel size (integers),
//   "Orientation": the EXIF orientation 1-8 (integer),
//   "{Exif}": an object of EXIF values; "UserComment" in it is the user comment when known.
namespace provenix {

using ImagePropertyMap = nlohmann::json;

inline constexpr const char* kImagePropertyPixelWidth = "PixelWidth";
inline constexpr const char* kImagePropertyPixelHeight = "PixelHeight";
inline constexpr const char* kImagePropertyOrientation = "Orientation";
inline constexpr const char* kImagePropertyExifDictionary = "{Exif}";
inline constexpr const char* kImagePropertyExifUserComment = "UserComment";

// The properties of a regular file that libvips can open; nothing otherwise. Only the header is
// read, and the load is not entered in libvips' operation cache (a changed file is read afresh).
// `loader` names the libvips loader to use when the caller already knows the format from the
// content (such as "jpegload"); without it libvips picks one.
std::optional<ImagePropertyMap> readImageProperties(const std::filesystem::path& path, const char* loader = nullptr);

}  // namespace provenix
