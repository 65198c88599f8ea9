#pragma once

#include "metadata/extracted_media_metadata.h"
#include "metadata/image_properties.h"
#include "metadata/png_text_chunk_reader.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace provenix {

// A PNG text-chunk keyword whose presence (beside a "parameters" chunk) names the platform that
// wrote the file. The application passes keyword "vardel", platform "Vardel".
struct PNGProvenanceMarker {
    std::string keyword;
    std::string platform;

    bool operator==(const PNGProvenanceMarker&) const = default;
};

// Container kinds told apart by the first bytes of a file.
enum class ImageFileKind { png, jpeg, webp, other };

// Returns the raw EXIF user comment of a JPEG or WebP file.
using CommentReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The reduced pixel size of an image.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string aspectRatio;

    bool operator==(const PixelSize&) const = default;
};

// The entry point for still images: generation settings, source platform and pixel size of one
// file. Stateless; every operation is synchronous, never throws and may run on any thread.
namespace MediaMetadataExtractor {

// Subsystem "com.quorvane.Provenix", category "Extraction".
const std::shared_ptr<spdlog::logger>& logger();

// With the raw EXIF user-comment reader as comment reader.
ExtractedMediaMetadata extract(const std::filesystem::path& path, const std::vector<PNGProvenanceMarker>& markers);
ExtractedMediaMetadata extract(const std::filesystem::path& path, const std::vector<PNGProvenanceMarker>& markers,
                               const CommentReader& commentReader);

// The same over a file already open (see BoundedFile::open) and standing at its start: it is read
// once, through that descriptor; `path` names it to the readers that open it themselves (libvips
// for a file whose size the chunks do not give, the comment reader).
ExtractedMediaMetadata extract(BoundedFile& file, const std::filesystem::path& path,
                               const std::vector<PNGProvenanceMarker>& markers);
ExtractedMediaMetadata extract(BoundedFile& file, const std::filesystem::path& path,
                               const std::vector<PNGProvenanceMarker>& markers, const CommentReader& commentReader);

// From at most 12 bytes; anything unreadable (or not a regular file) is `other`.
ImageFileKind sniffImageKind(const std::filesystem::path& path);
// The same from the reader's current offset.
ImageFileKind sniffImageKind(BoundedFile& file);

// Applies exactly one generator interpretation, chosen by keyword, then the provenance markers.
void applyTextChunks(const std::map<std::string, std::string, std::less<>>& chunks,
                     const std::vector<PNGProvenanceMarker>& markers, ExtractedMediaMetadata& record);

// SwarmUI or Fooocus JSON. Returns whether the text was a JSON object (and so was consumed).
bool applyParametersJSON(std::string_view text, ExtractedMediaMetadata& record);

// The header properties of the first image (see image_properties.h), or nothing.
std::optional<ImagePropertyMap> imageProperties(const std::filesystem::path& path);

// Pixel size with the EXIF orientation applied (5-8 swap the sides); zero and "" when unknown.
PixelSize pixelSize(const std::optional<ImagePropertyMap>& properties);

// Reads the EXIF user comment (from the properties, else through the comment reader) and applies
// the generator interpretation that it holds.
void applyExifUserComment(const std::filesystem::path& path, const std::optional<ImagePropertyMap>& properties,
                          const CommentReader& commentReader, ExtractedMediaMetadata& record);

}  // namespace MediaMetadataExtractor

}  // namespace provenix

template <>
struct std::hash<provenix::PNGProvenanceMarker> {
    std::size_t operator()(const provenix::PNGProvenanceMarker& marker) const noexcept {
        const std::size_t a = std::hash<std::string>{}(marker.keyword);
        const std::size_t b = std::hash<std::string>{}(marker.platform);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
