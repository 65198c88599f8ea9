#pragma once

#include "metadata/bounded_file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

// Raw readers of the EXIF user comment (tag 0x9286) of JPEG and WebP files: they find the EXIF
// block in the JPEG APP1 segment or the WebP "EXIF" chunk, walk its TIFF structure to the comment
// and decode it. All reading is bounded; anything unexpected gives no text.
namespace provenix {

inline constexpr std::size_t kMaxJPEGPrefixBytes = 262'144;
inline constexpr int kMaxRIFFChunks = 64;
inline constexpr std::uint32_t kMaxRIFFExifBytes = 1'048'576;
inline constexpr std::uint16_t kMaxIFDEntries = 512;
inline constexpr std::uint32_t kMaxUserCommentBytes = 1'048'576;
inline constexpr std::uint16_t kUserCommentTag = 37510;    // 0x9286
inline constexpr std::uint16_t kExifIFDPointerTag = 34665;  // 0x8769

// The 8-byte character-code prefixes that are dropped from a comment: "ASCII\0\0\0", "JIS\0\0\0\0\0"
// and eight NUL bytes. "UNICODE\0" is handled apart.
const std::set<std::array<std::uint8_t, 8>>& userCommentCharsetPrefixes();

// One IFD entry found by tag.
struct IFDEntry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::int64_t valuePosition = -1;  // from the start of the TIFF block; -1 when it cannot be read
};

// The default comment reader of the image extractor.
std::optional<std::string> readRawUserComment(const std::filesystem::path& path);
// The same over an open reader positioned at offset 0 (used for fuzzing).
std::optional<std::string> readRawUserComment(BoundedFile& file);

// The TIFF block of the EXIF APP1 segment in the first bytes of a JPEG file.
std::optional<std::span<const std::uint8_t>> exifPayloadFromJPEG(std::span<const std::uint8_t> bytes);
// The TIFF block of the "EXIF" chunk of a WebP file.
std::optional<std::vector<std::uint8_t>> exifPayloadFromRIFF(BoundedFile& file);
// The user comment of a TIFF block, from IFD0 or else from the EXIF IFD.
std::optional<std::string> userCommentFromTIFF(std::span<const std::uint8_t> tiff);
std::optional<IFDEntry> findIFDEntry(std::uint16_t tag, std::uint32_t ifdOffset, std::span<const std::uint8_t> tiff,
                                     bool littleEndian);
std::optional<std::string> decodeUserComment(std::uint16_t type, std::uint32_t count, std::int64_t offset,
                                             std::span<const std::uint8_t> tiff, bool littleEndian);

}  // namespace provenix
