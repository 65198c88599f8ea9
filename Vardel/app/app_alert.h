#pragma once

// The error alerts a project window publishes for its main view to show, as values: the case and
// what the alert names. How each one reads on screen is the main view's business.

#include "Vardel/fileops/file_failure_reason.h"
#include "Vardel/scanning/scan_failure.h"
#include "Vardel/library/project_service_failures.h"

#include <string>
#include <variant>
#include <vector>

namespace vardel {

struct AppAlert {
    struct ScanFailed {
        std::string projectName;
        ScanFailure failure = ScanFailure::folderNotFound;
        friend bool operator==(const ScanFailed&, const ScanFailed&) = default;
    };
    struct FolderAccessFailed {
        std::string projectName;
        friend bool operator==(const FolderAccessFailed&, const FolderAccessFailed&) = default;
    };
    struct CreateFolderFailed {
        FileFailureReason reason;
        friend bool operator==(const CreateFolderFailed&, const CreateFolderFailed&) = default;
    };
    struct MoveFolderFailed {
        std::string folderName;
        FileFailureReason reason;
        friend bool operator==(const MoveFolderFailed&, const MoveFolderFailed&) = default;
    };
    struct RenameFolderFailed {
        std::string folderName;
        FileFailureReason reason;
        friend bool operator==(const RenameFolderFailed&, const RenameFolderFailed&) = default;
    };
    struct RenameFileFailed {
        std::string fileName;
        FileFailureReason reason;
        friend bool operator==(const RenameFileFailed&, const RenameFileFailed&) = default;
    };
    struct MoveFailed {
        std::vector<FileOperationFailure> failures;
        friend bool operator==(const MoveFailed&, const MoveFailed&) = default;
    };
    struct ImportImagesFailed {
        std::vector<FileOperationFailure> failures;
        friend bool operator==(const ImportImagesFailed&, const ImportImagesFailed&) = default;
    };
    struct TrashFailed {
        std::vector<FileOperationFailure> failures;
        friend bool operator==(const TrashFailed&, const TrashFailed&) = default;
    };
    struct ProjectCreationFailed {
        std::string folderName;
        ProjectCreationFailure::Case failure = ProjectCreationFailure::Case::saveFailed;
        friend bool operator==(const ProjectCreationFailed&, const ProjectCreationFailed&) = default;
    };
    struct RelinkFailed {
        std::string projectName;
        RelinkFailure::Case failure = RelinkFailure::Case::saveFailed;
        std::string existingProjectName;  // folderAlreadyLinked only
        friend bool operator==(const RelinkFailed&, const RelinkFailed&) = default;
    };

    // Edits of records (ratings, colour labels) that the library could not store; shown once per
    // window, the edits themselves undone on screen.
    struct ChangesNotSaved {
        FileFailureReason reason;
        std::string cause;  // the sentence that names why, when it is known (a full or read-only disk)
        friend bool operator==(const ChangesNotSaved&, const ChangesNotSaved&) = default;
    };

    using Case = std::variant<ScanFailed, FolderAccessFailed, CreateFolderFailed, MoveFolderFailed, RenameFolderFailed,
                              RenameFileFailed, MoveFailed, ImportImagesFailed, TrashFailed, ProjectCreationFailed, RelinkFailed,
                              ChangesNotSaved>;
    Case value;

    template <typename T>
    const T* as() const { return std::get_if<T>(&value); }

    friend bool operator==(const AppAlert&, const AppAlert&) = default;
};

}  // namespace vardel
