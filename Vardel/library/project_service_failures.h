#pragma once

// Why opening a folder as a project, or moving a project to another folder, failed. Each failure
// carries its case and the text the application shows for it.

#include <stdexcept>
#include <string>

namespace vardel {

class ProjectCreationFailure : public std::runtime_error {
public:
    enum class Case { bookmarkFailed, permissionDenied, folderInTrash, saveFailed };

    explicit ProjectCreationFailure(Case failureCase);
    Case failureCase() const { return case_; }

    // The alert's informative text for the case (its title is "Project Creation Failed").
    static std::string message(Case failureCase);

private:
    Case case_;
};

class RelinkFailure : public std::runtime_error {
public:
    enum class Case { folderAlreadyLinked, bookmarkFailed, saveFailed, folderInTrash };

    explicit RelinkFailure(Case failureCase, std::string existingProjectName = {});
    Case failureCase() const { return case_; }
    // The name of the project that already uses the folder (folderAlreadyLinked only).
    const std::string& existingProjectName() const { return existingProjectName_; }

    static std::string message(Case failureCase, const std::string& existingProjectName = {});

private:
    Case case_;
    std::string existingProjectName_;
};

}  // namespace vardel
