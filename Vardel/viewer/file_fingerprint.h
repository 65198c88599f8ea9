#pragma once

// What the library stores about the file behind a record (content digest, date, size): the viewer
// compares it to notice that the file it shows changed on disk, without touching the file.

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>

namespace vardel {

class MediaEntity;

struct FileFingerprint {
    std::optional<std::string> hash;
    std::optional<QDateTime> date;
    std::int64_t size = 0;

    static FileFingerprint of(const MediaEntity& media);

    // Dates first (one missing, or both present and unequal, differ), then sizes, then the hashes
    // when both are known; a missing hash never makes two fingerprints differ. Symmetric.
    bool differs(const FileFingerprint& other) const;
};

}  // namespace vardel
