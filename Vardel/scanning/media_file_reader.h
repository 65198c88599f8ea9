#pragma once

// Turns one file found by the enumeration into the library's metadata value for it: file facts,
// media type, dimensions and generation settings (through the metadata module's readers), an
// optional content hash, and a flag for a file that could not be read at all.

#include "Vardel/scanning/scan_diff.h"

#include "metadata/extracted_media_metadata.h"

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

}  // namespace vardel
