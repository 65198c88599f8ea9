#include "Vardel/generation/generation_error.h"

#include <cerrno>

namespace vardel {

GenerationError::GenerationError(Kind kind) : kind_(kind) {
    switch (kind) {
    case Kind::projectFolderUnavailable: description_ = "Project folder not accessible"; break;
    case Kind::outputEscapesProject: description_ = "Output directory escapes project folder"; break;
    default: break;
    }
}

GenerationError GenerationError::partiallySaved(std::vector<std::string> savedPaths, int total, std::string reason) {
    GenerationError error(Kind::partiallySaved);
    error.description_ =
        "Saved " + std::to_string(savedPaths.size()) + " of " + std::to_string(total) + " images: " + reason;
    error.savedPaths_ = std::move(savedPaths);
    return error;
}

GenerationError GenerationError::saveFailed(std::string filename, std::string destination, std::string reason,
                                            std::string technicalDetail) {
    GenerationError error(Kind::saveFailed);
    error.description_ = "Could not save '" + filename + "' to '" + destination + "': " + reason;
    error.technicalDetail_ = std::move(technicalDetail);
    return error;
}

std::string saveFailureReason(const std::error_code& error) {
    const bool posix = error.category() == std::generic_category() || error.category() == std::system_category();
    const int code = posix ? error.value() : 0;
    if (code == ENOSPC || code == EDQUOT)
        return "the volume is full. Free up space or choose another folder, then generate again.";
    if (code == EPERM || code == EACCES || code == EROFS)
        return "the destination is read-only. Make the folder writable or choose another folder, then generate "
               "again.";
    return "the image could not be written. Check that the folder is available, then generate again; the log has "
           "details.";
}

}  // namespace vardel
