#pragma once

// Turns one file found by the enumeration into the library's metadata value for it: file facts,
// media type, dimensions and generation settings (through the metadata module's readers), an
// optional content hash, and a flag for a file that could not be read at all.

#include "Vardel/scanning/scan_diff.h"

#include "metadata/extracted_media_metadata.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vardel {

// The readers that open media files. Tests wrap them to count or delay reads.
struct MediaReaders {
    std::function<provenix::ExtractedMediaMetadata(const std::filesystem::path&)> image;
    std::function<provenix::ExtractedMediaMetadata(const std::filesystem::path&)> video;
    // The metadata module's image reader (with the one "vardel" marker) and video reader.
    static MediaReaders standard();
};

MediaMetadata readMetadata(const ScannedFile& file, bool computeHash, const MediaReaders& readers,
                           const std::function<bool()>& isCancelled = {});

// The work function of a scan's extraction stage: a new file gets a fresh record id.
MetadataItem extractMetadata(const MetadataWorkItem& item, const MediaReaders& readers,
                             const std::function<bool()>& isCancelled = {});

// Whether the file can be opened for reading.
bool isFileReadable(const std::filesystem::path& file);
// A file named as a picture whose first bytes are those of no picture format (JPEG, PNG, WebP, GIF,
// HEIF, TIFF): nothing of it can be shown. False for other names and for files that cannot be opened.
bool isPictureNameWithoutPicture(const std::filesystem::path& file);
// Such a file of more than this many bytes gets no content hash: a sparse file of gigabytes under a
// picture's name would cost a read of all of it, for a duplicate check of what cannot be shown.
inline constexpr std::int64_t kLargestHashedNonPicture = std::int64_t{16} << 20;
bool skipsContentHash(const std::filesystem::path& file);

}  // namespace vardel
