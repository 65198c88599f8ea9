#pragma once

// Why one file of a file operation failed, with the text shown for it.

#include <string>
#include <system_error>

namespace vardel {

class FileFailureReason {
public:
    enum class Kind {
        unknown, permissionDenied, fileNotFound, alreadyExists, diskFull, saveFailed, outsideProject, invalidName,
        hiddenName, packageName, colonInName, changedSinceScan, folderBusy,
    };

    FileFailureReason(Kind kind = Kind::unknown, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    static FileFailureReason unknown(std::string text) { return {Kind::unknown, std::move(text)}; }
    // EPERM and EACCES: permissionDenied; ENOENT: fileNotFound; EEXIST: alreadyExists; ENOSPC and
    // EDQUOT: diskFull; anything else: unknown with the error's message.
    static FileFailureReason fromError(const std::error_code& error);

    Kind kind() const { return kind_; }
    // The text shown to the user.
    std::string message() const;

    friend bool operator==(const FileFailureReason&, const FileFailureReason&) = default;

private:
    Kind kind_;
    std::string text_;  // only for unknown
};

struct FileOperationFailure {
    std::string fileName;
    FileFailureReason reason;
    friend bool operator==(const FileOperationFailure&, const FileOperationFailure&) = default;
};

}  // namespace vardel
