#include "Vardel/library/project_service_failures.h"

namespace vardel {

ProjectCreationFailure::ProjectCreationFailure(Case failureCase)
    : std::runtime_error(message(failureCase)), case_(failureCase) {}

std::string ProjectCreationFailure::message(Case failureCase) {
    switch (failureCase) {
    case Case::bookmarkFailed: return "Could not create a secure bookmark for the folder. Try selecting the folder again.";
    case Case::permissionDenied:
        return "Vardel doesn't have permission to read this folder. Check the folder's permissions in File Manager "
               "(Get Info > Sharing & Permissions) or Vardel's access in system settings > Privacy & Security, then "
               "open it again.";
    case Case::folderInTrash: return "This folder is in the Trash. Put it back in File Manager first.";
    case Case::saveFailed: return "The project could not be saved to the database.";
    }
    return {};
}

RelinkFailure::RelinkFailure(Case failureCase, std::string existingProjectName)
    : std::runtime_error(message(failureCase, existingProjectName)), case_(failureCase),
      existingProjectName_(std::move(existingProjectName)) {}

std::string RelinkFailure::message(Case failureCase, const std::string& existingProjectName) {
    switch (failureCase) {
    case Case::folderAlreadyLinked:
        return "This folder is already linked to the project \"" + existingProjectName + "\". Choose a different folder.";
    case Case::bookmarkFailed: return "Could not create a secure bookmark for the new folder. Try selecting the folder again.";
    case Case::saveFailed: return "The updated folder could not be saved to the database.";
    case Case::folderInTrash: return "This folder is in the Trash. Put it back in File Manager first.";
    }
    return {};
}

}  // namespace vardel
