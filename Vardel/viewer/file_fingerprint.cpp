#include "Vardel/viewer/file_fingerprint.h"

#include "Vardel/store/schema/media_entity.h"

namespace vardel {

FileFingerprint FileFingerprint::of(const MediaEntity& media) {
    return FileFingerprint{media.fileHash(), media.fileDate(), media.fileSize()};
}

bool FileFingerprint::differs(const FileFingerprint& other) const {
    if (date.has_value() != other.date.has_value()) return true;
    if (date && *date != *other.date) return true;
    if (size != other.size) return true;
    if (hash && other.hash && *hash != *other.hash) return true;
    return false;
}

}  // namespace vardel
