#pragma once

// Why one file of a file operation failed, with the text shown for it.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vardel {

struct SaveFailure;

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
    // The same for a thrown error: the code of a std::system_error (std::filesystem's errors
    // included), else unknown with the error's text. Only this error is looked at, not the ones
    // nested in it.
    static FileFailureReason fromException(const std::exception& error);
    // A failed save of the library: diskFull, permissionDenied for a library that cannot be
    // written, else saveFailed.
    static FileFailureReason fromSaveFailure(const SaveFailure& failure);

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

// Whether the error, or one nested in it (std::throw_with_nested), is a permission error (EPERM or
// EACCES). At most five errors are looked at: the error and four nested ones.
bool isPermissionDeniedError(const std::exception_ptr& error);

// The message to show for a name the user typed for a file (without its extension, which is
// given apart when it will be added), or none when the name can be used. The name is looked at
// with white space trimmed from both ends: empty, a "/", an unusable name ("." or "..", a NUL,
// invalid UTF-8), a name longer than the 255 bytes a file name may have (with the extension),
// a leading dot and a colon each have their own message.
std::optional<std::string> fileNameValidationMessage(std::string_view name, std::string_view extension = {});

}  // namespace vardel
