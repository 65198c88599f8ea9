#pragma once

// What a project does when its resolved folder path differs from the path it stored: follow the
// folder to its new path, and let the project's name follow the folder's name unless the user gave
// the project a name of their own. One folder belongs to one project: a move onto the path that
// another project already uses is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

struct ProjectFolderMove {
    bool refused = false;                 // another project uses the new path; change nothing
    std::optional<std::string> folderPath; // the path to store, absent when nothing changes
    std::optional<std::string> name;       // the name to store, absent when the name stays

    friend bool operator==(const ProjectFolderMove&, const ProjectFolderMove&) = default;
};

// Whether path (a canonical folder path) is the folder of one of the other projects; compared as
// exact text.
bool folderPathBelongsToAnotherProject(std::string_view path, const std::vector<std::string>& otherProjectFolderPaths);

// The change for a project whose stored path is currentFolderPath (absent when it has none) and
// whose name is currentName, now that its folder resolved to newPath. otherProjectFolderPaths are
// the stored paths of every other project. A refused move is logged at error level.
ProjectFolderMove planProjectFolderMove(const std::optional<std::string>& currentFolderPath,
                                        std::string_view currentName, std::string_view newPath,
                                        const std::vector<std::string>& otherProjectFolderPaths);

}  // namespace vardel
