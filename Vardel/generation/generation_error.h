#pragma once

// Why saving a job's outputs failed, with the message the job ends with.

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vardel {

class GenerationError : public std::exception {
public:
    enum class Kind { partiallySaved, saveFailed, projectFolderUnavailable, outputEscapesProject };

    static GenerationError partiallySaved(std::vector<std::string> savedPaths, int total, std::string reason);
    static GenerationError saveFailed(std::string filename, std::string destination, std::string reason,
                                      std::string technicalDetail);
    static GenerationError projectFolderUnavailable() { return GenerationError(Kind::projectFolderUnavailable); }
    static GenerationError outputEscapesProject() { return GenerationError(Kind::outputEscapesProject); }

    Kind kind() const { return kind_; }
    // The user-facing message.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // partiallySaved: the files saved before the failure.
    const std::vector<std::string>& savedPaths() const { return savedPaths_; }
    // saveFailed: the write error's own description (not part of the message).
    const std::string& technicalDetail() const { return technicalDetail_; }

    friend bool operator==(const GenerationError& a, const GenerationError& b) {
        return a.kind_ == b.kind_ && a.description_ == b.description_ && a.savedPaths_ == b.savedPaths_ &&
               a.technicalDetail_ == b.technicalDetail_;
    }

private:
    explicit GenerationError(Kind kind);
    Kind kind_;
    std::string description_;
    std::vector<std::string> savedPaths_;
    std::string technicalDetail_;
};

// The reason of a failed write, by the error's POSIX code: ENOSPC and EDQUOT a full volume, EPERM,
// EACCES and EROFS a read-only destination, anything else a generic failure.
std::string saveFailureReason(const std::error_code& error);

}  // namespace vardel
